// Small text helpers for what comes from the page and from servers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/utf8.h"

namespace quillo::openai {

// Strict standard Base64: the alphabet with '+' and '/', padding required,
// no white space, no data-URL prefix, unused trailing bits zero. The error
// text names the first offending byte and its offset, e.g.
// "Invalid symbol 58, offset 4.", "Invalid padding" or
// "Invalid last symbol 66, offset 3.".
Result<std::string> decode_base64(std::string_view text);

// Trimming lives with the other UTF-8 helpers.
using quillo::trim_unicode_whitespace;

// The body of an answer as text in the charset its Content-Type declares:
// ISO-8859-1 (latin1) and US-ASCII are converted; UTF-8, an absent charset
// and any other charset are read as UTF-8. Bytes that are not valid UTF-8
// become U+FFFD, so the result is always valid UTF-8.
std::string body_as_text(std::string_view body, std::string_view content_type);

// Failure texts are shown in the page and written to the log; one that
// quotes a whole answer must not become megabytes of either.
inline constexpr std::size_t kMaxFailureTextBytes = 2048;

// `text` when it fits in `max_bytes`; otherwise its longest prefix that ends
// on a character boundary and leaves room for a closing "…", plus that "…"
// (at most `max_bytes` bytes in all).
std::string shorten_failure_text(std::string_view text, std::size_t max_bytes = kMaxFailureTextBytes);

}  // namespace quillo::openai
