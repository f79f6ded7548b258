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

}  // namespace quillo::openai
