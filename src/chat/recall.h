// Recall for a streamed turn: the conversation's memories closest to the
// user's message, written into the system prompt.
//
// Two steps, so that no lock is held across the embedding request:
// `embed_for_recall` asks the provider (call it without the database lock),
// `recall_system_prompt` searches the stored memories (call it under the
// lock).
#pragma once

#include <cstddef>
#include <string>

#include "common/result.h"
#include "db/database.h"
#include "openai/openai_client.h"

namespace quillo::chat {

inline constexpr std::size_t kRecalledMemories = 3;

// The embedding of the user's message. Fails with "Failed to generate
// embedding: ..."; nothing is tolerated silently, so a failed recall stops
// the turn.
Result<openai::Embedding> embed_for_recall(const openai::OpenAIClient& client, const std::string& message);

// Searches the conversation's active memories and returns the system prompt
// with the best ones, or the search's own error text.
Result<std::string> recall_system_prompt(db::Database& db, const std::string& conversation_id,
                                         const openai::Embedding& query);

}  // namespace quillo::chat
