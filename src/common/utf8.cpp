/*
 * Decodes UTF-8 one character at a time and refuses malformed sequences. Validation, white-space
 * trimming and byte-bounded prefixes are all built on that decoder. Trimming stops at the first
 * character that is not white space or cannot be decoded.
 */
#include "common/utf8.h"

namespace quillo {

std::optional<Utf8Char> decode_utf8_char(std::string_view text, std::size_t at) {
  if (at >= text.size()) return std::nullopt;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return Utf8Char{lead, 1};
  std::size_t length;
  std::uint32_t code;
  // The lead byte's high bits give the length: 110xxxxx means two bytes, 1110xxxx three and
  // 11110xxx four. A stray continuation byte, or a lead byte of 0xF8 and above, is refused.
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
    return std::nullopt;
  }
  if (at + length > text.size()) return std::nullopt;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(at + k) & 0xC0) != 0x80) return std::nullopt;
    code = (code << 6) | (byte(at + k) & 0x3F);
  }
  // kSmallest refuses overlong forms: C0 80 decodes to 0, which is below 0x80, so this two-byte
  // form of NUL is refused.
  static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
  return Utf8Char{code, length};
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto c = decode_utf8_char(text, i);
    if (!c) return false;
    i += c->length;
  }
  return true;
}

bool is_unicode_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (auto c = decode_utf8_char(text, begin)) {
    if (!is_unicode_white_space(c->code)) break;
    begin += c->length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back over continuation bytes to the start of the last character.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    // The start is searched for only within the last four bytes. If those bytes do not decode to
    // exactly one character ending at `end`, trimming stops and they stay.
    auto c = decode_utf8_char(text, start);
    if (!c || start + c->length != end || !is_unicode_white_space(c->code)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t cut = max_bytes;
  // Never end on a lead byte's continuation: back up to a character start.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  // text[cut] is the first byte left out, so backing up while it is a continuation byte cuts
  // before its character. For "aé" (61 C3 A9) with max 2, text[2] is A9, cut becomes 1 and the
  // prefix is "a".
  return text.substr(0, cut);
}

}  // namespace quillo
