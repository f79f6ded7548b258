// UTF-8 helpers for text from the page and from servers. Nothing here
// throws; malformed bytes are reported, never guessed at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillo {

struct Utf8Char {
  std::uint32_t code;
  std::size_t length;  // bytes, 1 to 4
};

// The well-formed character starting at byte `at`, or nothing (overlong
// forms, surrogates, values above U+10FFFF and cut sequences are refused).
std::optional<Utf8Char> decode_utf8_char(std::string_view text, std::size_t at);

bool is_valid_utf8(std::string_view text);

// The Unicode White_Space property.
bool is_unicode_white_space(std::uint32_t code);

// `text` without leading and trailing Unicode white space; inner white space
// and malformed bytes stay.
std::string trim_unicode_whitespace(std::string_view text);

// The longest prefix of at most `max_bytes` bytes that does not end inside a
// character (for previews cut by bytes).
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

}  // namespace quillo
