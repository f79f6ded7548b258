#include "openai/text.h"

#include <array>
#include <cstdint>

namespace quillo::openai {

namespace {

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

// Byte length of the white-space character at the start of `text`, or 0.
std::size_t leading_space(std::string_view text) {
  if (text.empty()) return 0;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (text.size() >= 2 && c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (text.size() >= 3) {
    if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
    if (c == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) {
      return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
    }
    if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  }
  return 0;
}

// Byte length of the white-space character at the end of `text`, or 0.
std::size_t trailing_space(std::string_view text) {
  for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
    if (leading_space(text.substr(text.size() - length)) == length) return length;
  }
  return 0;
}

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

// Length of the well-formed UTF-8 character at `i`, or 0.
std::size_t utf8_char_length(std::string_view text, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = b(i);
  if (lead < 0x80) return 1;
  std::size_t length;
  std::uint32_t code;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    code = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    code = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    code = lead & 0x07;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (b(i + k) & 0x3F);
  }
  static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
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
  std::string lower = lowercase(content_type);
  auto at = lower.find("charset=");
  if (at == std::string::npos) return "";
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
  if (data_length % 4 == 1) return make_error("Invalid input length");
  if (padding != (4 - data_length % 4) % 4) return make_error("Invalid padding");

  std::size_t remainder = data_length % 4;
  if (remainder != 0) {
    auto last = static_cast<unsigned char>(text[data_length - 1]);
    int unused_mask = remainder == 2 ? 0x0F : 0x03;
    if (kBase64[last] & unused_mask) return make_error(symbol_error("Invalid last symbol", last, data_length - 1));
  }

  std::string out;
  out.reserve(data_length / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (std::size_t i = 0; i < data_length; ++i) {
    bits = (bits << 6) | static_cast<std::uint32_t>(kBase64[static_cast<unsigned char>(text[i])]);
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      out.push_back(static_cast<char>((bits >> bit_count) & 0xFF));
    }
  }
  return out;
}

std::string trim_unicode_whitespace(std::string_view text) {
  while (std::size_t length = leading_space(text)) text.remove_prefix(length);
  while (std::size_t length = trailing_space(text)) text.remove_suffix(length);
  return std::string(text);
}

std::string body_as_text(std::string_view body, std::string_view content_type) {
  std::string charset = declared_charset(content_type);
  std::string out;
  out.reserve(body.size());
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "us-ascii") {
    for (unsigned char c : body) append_code_point(out, c);
    return out;
  }
  for (std::size_t i = 0; i < body.size();) {
    std::size_t length = utf8_char_length(body, i);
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

}  // namespace quillo::openai
