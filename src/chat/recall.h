// Recall for a streamed turn: the memories closest to the user's message,
// written into the system prompt.
//
// The rule: the conversation's own best kRecalledMemories active memories
// (as always), then up to kRecalledPinned active pinned memories of other
// conversations whose cosine similarity to the message is at least
// kPinnedRecallFloor, each group best first. The floor keeps a pinned memory
// about something else out of every conversation; how it was chosen is
// written in docs/memory-recall.md.
//
// Two steps, so that no lock is held across the embedding request:
// `embed_for_recall` asks the provider (call it without the database lock),
// `recall_for_turn` searches the stored memories (call it under the lock).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/result.h"
#include "db/database.h"
#include "instructions/instructions.h"
#include "openai/openai_client.h"

namespace quillo::chat {

inline constexpr std::size_t kRecalledMemories = 3;
inline constexpr std::size_t kRecalledPinned = 3;
inline constexpr float kPinnedRecallFloor = 0.40f;

// What a turn recalled and the system prompt made of it: the custom
// instructions first, then the base prompt, then the memories.
struct TurnRecall {
  instructions::Effective instructions;
  std::string base_prompt;
  std::vector<db::ScoredMemory> recalled;  // in prompt order
  std::string system_prompt;
};

// The embedding of the user's message. Fails with "Failed to generate
// embedding: ..."; nothing is tolerated silently, so a failed recall stops
// the turn.
Result<openai::Embedding> embed_for_recall(const openai::OpenAIClient& client, const std::string& message);

// Searches the stored memories by the rule above, or fails with the search's
// own error text. `chosen` are the instructions the turn is sent with.
Result<TurnRecall> recall_for_turn(db::Database& db, const std::string& conversation_id,
                                   const openai::Embedding& query, const instructions::Effective& chosen = {});

}  // namespace quillo::chat
