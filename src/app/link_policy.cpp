#include "app/link_policy.h"

#include <regex>
#include <string>

namespace quillo::app {

bool may_open_externally(std::string_view address) {
  static const std::regex kAllowed(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
  // '.' must also match line breaks here: an address is one value.
  std::string text(address);
  if (text.find_first_of("\r\n") != std::string::npos) return false;
  return std::regex_search(text, kAllowed);
}

}  // namespace quillo::app
