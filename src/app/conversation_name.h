// The rule for a name the user gives a conversation by hand.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quillo::app {

inline constexpr std::size_t kLongestConversationName = 120;  // characters (code points)

inline constexpr std::string_view kBlankNameText = "A conversation's name cannot be blank";

// The name as it is stored: outer white space trimmed, every line break, tab
// or other control character inside made one space (a title is one line).
// Refused with a clear text: a blank name, a name longer than
// kLongestConversationName characters, text that is not UTF-8.
Result<std::string> checked_conversation_name(std::string_view name);

}  // namespace quillo::app
