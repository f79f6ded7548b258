/*
 * Turns raw bytes from the page and from servers into text: strict Base64 decoding, charset-aware
 * conversion of a response body into valid UTF-8, and shortening of failure texts to a byte limit.
 * A table built at compile time maps each Base64 symbol byte to its 6-bit value and every other
 * byte to -1. decode_base64 checks the whole input against that table before it decodes anything.
 * body_as_text reads the Content-Type charset through declared_charset, then either widens single
 * bytes with append_code_point or copies valid UTF-8 sequences.
 */
#include "openai/text.h"

#include <array>
#include <cstdint>

namespace quillo::openai {

namespace {

// Every byte starts at -1, so one signed lookup both validates a symbol and gives its value, e.g.
// 'A' maps to 0 and '/' to 63.
constexpr std::array<signed char, 256> make_base64_table() {
  std::array<signed char, 256> table{};
  for (auto& entry : table) entry = -1;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  }
  return table;
}

constexpr auto kBase64 = make_base64_table();

std::string symbol_error(std::string_view kind, unsigned char byte, std::size_t offset) {
  return std::string(kind) + " " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

// Encodes a code point as UTF-8 in one, two or three bytes; here it only receives single bytes, so
// e.g. 0xE9 takes the two-byte branch and becomes 0xC3 0xA9.
void append_code_point(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

std::string lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The charset parameter of a Content-Type value, lower-cased, or "".
std::string declared_charset(std::string_view content_type) {
  // The whole value is lower-cased first, so "Charset=UTF-8" is found too and the result is always
  // lower case.
  std::string lower = lowercase(content_type);
  auto at = lower.find("charset=");
  if (at == std::string::npos) return "";
  // Skips the eight characters of "charset="; a quoted value runs to the next quote, an unquoted
  // one to the next ';', space or tab, e.g. 'text/plain; charset="UTF-8"' gives "utf-8".
  std::string_view value = std::string_view(lower).substr(at + 8);
  if (!value.empty() && value.front() == '"') {
    value.remove_prefix(1);
    value = value.substr(0, value.find('"'));
  } else {
    value = value.substr(0, value.find_first_of("; \t"));
  }
  return std::string(value);
}

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
  // Everything before the first '=' is data; everything from it on must be padding.
  std::size_t padding_start = text.find('=');
  if (padding_start == std::string_view::npos) padding_start = text.size();
  for (std::size_t i = 0; i < padding_start; ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (kBase64[byte] < 0) return make_error(symbol_error("Invalid symbol", byte, i));
  }
  for (std::size_t i = padding_start; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    // Padding may only close the text; '=' followed by data is misplaced.
    if (byte != '=') return make_error(symbol_error("Invalid symbol", static_cast<unsigned char>('='), padding_start));
  }
  std::size_t data_length = padding_start;
  std::size_t padding = text.size() - padding_start;
  // A lone trailing symbol carries only 6 bits, less than a byte, so a data length of 5 or 9 can
  // never be valid.
  if (data_length % 4 == 1) return make_error("Invalid input length");
  // Padding must fill the last group to four symbols: 2 data symbols need "==", 3 need "=", and a
  // multiple of 4 needs none.
  if (padding != (4 - data_length % 4) % 4) return make_error("Invalid padding");

  std::size_t remainder = data_length % 4;
  if (remainder != 0) {
    auto last = static_cast<unsigned char>(text[data_length - 1]);
    // With 2 symbols left, 12 bits make one byte and the low 4 are unused; with 3, 18 bits make
    // two bytes and the low 2 are unused. "QQ==" passes ('Q' is 16, 16 & 0x0F is 0), while "QR=="
    // fails.
    int unused_mask = remainder == 2 ? 0x0F : 0x03;
    if (kBase64[last] & unused_mask) return make_error(symbol_error("Invalid last symbol", last, data_length - 1));
  }

  std::string out;
  out.reserve(data_length / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (std::size_t i = 0; i < data_length; ++i) {
    // Accumulates 6 bits per symbol and emits a byte whenever 8 are held; older high bits shift
    // out, but only the low bits are read. For "QQ": 16, then 16<<6|16 = 1040 with 12 bits,
    // emitting (1040>>4)&0xFF = 65.
    bits = (bits << 6) | static_cast<std::uint32_t>(kBase64[static_cast<unsigned char>(text[i])]);
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      out.push_back(static_cast<char>((bits >> bit_count) & 0xFF));
    }
  }
  return out;
}

std::string body_as_text(std::string_view body, std::string_view content_type) {
  std::string charset = declared_charset(content_type);
  std::string out;
  out.reserve(body.size());
  // These charsets map each byte to the code point of the same value, so each byte is re-encoded
  // on its own as UTF-8.
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "us-ascii") {
    for (unsigned char c : body) append_code_point(out, c);
    return out;
  }
  for (std::size_t i = 0; i < body.size();) {
    auto c = decode_utf8_char(body, i);
    std::size_t length = c ? c->length : 0;
    // A byte that does not start a valid sequence is replaced and skipped alone, so decoding picks
    // up again at the very next byte.
    if (length == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(body.substr(i, length));
      i += length;
    }
  }
  return out;
}

std::string shorten_failure_text(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
  // When even the ellipsis does not fit, only a cut prefix is returned, so the result stays within
  // max_bytes.
  if (max_bytes < kEllipsis.size()) return std::string(utf8_prefix(text, max_bytes));
  std::string out(utf8_prefix(text, max_bytes - kEllipsis.size()));
  out += kEllipsis;
  return out;
}

}  // namespace quillo::openai
