// Which addresses the window may hand to the system's default application.
#pragma once

#include <string_view>

namespace quillo::app {

// Links opened in a new window are passed to the system when they match
// ^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+ (case-sensitive, \w is ASCII
// letters, digits and '_'); anything else is ignored. Runs in time linear in
// the address and uses no stack per character, whatever its length.
bool may_open_externally(std::string_view address);

}  // namespace quillo::app
