// Streams cut the way JavaScript servers cut them: by UTF-16 code units, so
// a piece may end between the two halves of a surrogate pair, and each piece
// JSON-encoded on its own, which writes a half as a "\uXXXX" escape.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace quillo::testing {

inline std::vector<std::uint16_t> to_utf16(const std::string& utf8) {
  std::vector<std::uint16_t> units;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    std::uint32_t code;
    std::size_t length;
    if (lead < 0x80) {
      code = lead, length = 1;
    } else if (lead < 0xE0) {
      code = lead & 0x1F, length = 2;
    } else if (lead < 0xF0) {
      code = lead & 0x0F, length = 3;
    } else {
      code = lead & 0x07, length = 4;
    }
    for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    i += length;
    if (code >= 0x10000) {
      code -= 0x10000;
      units.push_back(static_cast<std::uint16_t>(0xD800 + (code >> 10)));
      units.push_back(static_cast<std::uint16_t>(0xDC00 + (code & 0x3FF)));
    } else {
      units.push_back(static_cast<std::uint16_t>(code));
    }
  }
  return units;
}

inline void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

enum class EscapeStyle {
  Raw,       // JSON.stringify: whole characters as UTF-8, halves as lower-case escapes
  AllAscii,  // ensure_ascii encoders: every non-ASCII unit escaped, upper case
};

// The JSON string literal (without quotes) of some code units.
inline std::string json_literal(const std::vector<std::uint16_t>& units, EscapeStyle style) {
  std::string out;
  char escape[8];
  for (std::size_t i = 0; i < units.size(); ++i) {
    const std::uint16_t unit = units[i];
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    const bool paired_high = high && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF;
    if (unit == '"' || unit == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(unit));
    } else if (unit < 0x20 || (style == EscapeStyle::AllAscii && unit >= 0x80) || ((high || low) && !paired_high)) {
      std::snprintf(escape, sizeof escape, style == EscapeStyle::AllAscii ? "\\u%04X" : "\\u%04x", unit);
      out += escape;
    } else if (paired_high) {
      append_utf8(out, 0x10000 + ((static_cast<std::uint32_t>(unit) - 0xD800) << 10) + (units[i + 1] - 0xDC00u));
      ++i;
    } else {
      append_utf8(out, unit);
    }
  }
  return out;
}

// `text` cut every `units_per_piece` code units, each piece as a JSON string
// literal without its quotes.
inline std::vector<std::string> utf16_pieces(const std::string& text, std::size_t units_per_piece, EscapeStyle style) {
  const auto units = to_utf16(text);
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < units.size(); at += units_per_piece) {
    std::vector<std::uint16_t> piece(units.begin() + static_cast<std::ptrdiff_t>(at),
                                     units.begin() + static_cast<std::ptrdiff_t>(std::min(units.size(), at + units_per_piece)));
    pieces.push_back(json_literal(piece, style));
  }
  return pieces;
}

// One chat completion chunk event whose delta content is `literal`, already
// a JSON string literal without quotes.
inline std::string sse_content_event(const std::string& literal) {
  return "data: {\"id\":\"c\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" + literal +
         "\"},\"finish_reason\":null}]}\n\n";
}

}  // namespace quillo::testing
