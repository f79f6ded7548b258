// The system prompt of a streamed reply, with the recalled memories.
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"

namespace quillo::memory {

inline constexpr std::string_view kBaseSystemPrompt =
    "You are Quillo AI, an intelligent assistant with perfect memory. You remember everything from past "
    "conversations.";

// The base prompt alone when nothing was recalled; otherwise the base prompt
// and a block listing the memories in the given order (best first),
// numbered from 1, contents unchanged. No final line feed.
std::string build_system_prompt(const std::vector<db::Memory>& recalled);

// The same from its parts: the base prompt the reply was built on and the
// recalled texts in order. A reply's stored parts rebuild its prompt exactly.
std::string build_system_prompt(std::string_view base_prompt, const std::vector<std::string>& recalled_texts);

}  // namespace quillo::memory
