/*
 * Normalizes a hand-given conversation name. After a UTF-8 check it walks the text code point by
 * code point and turns C0, DEL, C1 and the line and paragraph separators into spaces. It trims
 * outer white space, then counts what remains against the limit.
 */
#include "app/conversation_name.h"

#include "common/utf8.h"

namespace quillo::app {

Result<std::string> checked_conversation_name(std::string_view name) {
  if (!is_valid_utf8(name)) return make_error("A conversation's name must be UTF-8 text");
  std::string one_line;
  one_line.reserve(name.size());
  std::size_t characters = 0;
  for (std::size_t at = 0; at < name.size();) {
    const auto character = decode_utf8_char(name, at);  // well-formed: checked above
    const std::uint32_t code = character->code;
    const bool control = code < 0x20 || (code >= 0x7F && code < 0xA0) || code == 0x2028 || code == 0x2029;
    if (control) {
      one_line += ' ';
    } else {
      one_line.append(name.substr(at, character->length));
    }
    at += character->length;
  }
  std::string trimmed = trim_unicode_whitespace(one_line);
  if (trimmed.empty()) return make_error(std::string(kBlankNameText));
  // Counted after trimming, so outer white space never pushes a name over the limit; "é" is two
  // bytes but counts once.
  for (std::size_t at = 0; at < trimmed.size(); at += decode_utf8_char(trimmed, at)->length) ++characters;
  if (characters > kLongestConversationName) {
    return make_error("A conversation's name can be at most " + std::to_string(kLongestConversationName) +
                      " characters (this one has " + std::to_string(characters) + ")");
  }
  return trimmed;
}

}  // namespace quillo::app
