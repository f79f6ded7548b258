// Recall for a streamed turn: the conversation's memories closest to the
// user's message, written into the system prompt.
//
// Threads: blocks on the embedding request and reads the database; call it
// on a runtime worker while holding the database lock.
#pragma once

#include <cstddef>
#include <string>

#include "common/result.h"
#include "db/database.h"
#include "openai/openai_client.h"

namespace quillo::chat {

inline constexpr std::size_t kRecalledMemories = 3;

// Embeds `message`, searches the conversation's active memories and returns
// the system prompt with the best ones. Fails with "Failed to generate
// embedding: ..." or the search's own error text; nothing is tolerated
// silently, so a failed recall stops the turn.
Result<std::string> recall_system_prompt(db::Database& db, const openai::OpenAIClient& client,
                                         const std::string& conversation_id, const std::string& message);

}  // namespace quillo::chat
