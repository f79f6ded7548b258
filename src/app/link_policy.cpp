#include "app/link_policy.h"

#include <array>

namespace quillo::app {

namespace {

// ASCII letters, digits and '_': what \w means in the rule.
bool is_word_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

// The rule ^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+ holds exactly when the
// address starts with one of the prefixes, a word character follows, and at
// least one more character comes after it (\w+ can give back all but its
// first character to .+). '.' matches anything but a line break, so an
// address containing one never matches in full. Checked by hand in one pass:
// a regular expression engine recurses per character on `.+` and overflows
// the UI thread's stack on links of a few tens of kilobytes.
bool may_open_externally(std::string_view address) {
  static constexpr std::array<std::string_view, 4> kPrefixes = {"mailto:", "tel:", "http://", "https://"};
  if (address.find_first_of("\r\n") != std::string_view::npos) return false;
  for (std::string_view prefix : kPrefixes) {
    if (!address.starts_with(prefix)) continue;
    std::string_view rest = address.substr(prefix.size());
    return rest.size() >= 2 && is_word_character(rest[0]);
  }
  return false;
}

}  // namespace quillo::app
