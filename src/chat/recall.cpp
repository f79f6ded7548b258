/*
 * Implements the two recall steps: embedding the user's message, then searching the stored
 * memories and building the turn's system prompt from the results.
 */
#include "chat/recall.h"

#include <span>

#include "common/log.h"
#include "memory/system_prompt.h"

namespace quillo::chat {

Result<openai::Embedding> embed_for_recall(const openai::OpenAIClient& client, const std::string& message) {
  auto query = client.generate_embedding(message);
  if (!query) return make_error("Failed to generate embedding: " + query.message());
  write_log_line("[MEMORY-RAG] Generated embedding for user message (" + std::to_string(query.value().size()) +
                 " dimensions)");
  return query;
}

Result<TurnRecall> recall_for_turn(db::Database& db, const std::string& conversation_id,
                                   const openai::Embedding& query, const instructions::Effective& chosen) {
  // One search returns the conversation's own matches and the pinned ones together. from_elsewhere
  // marks those from other conversations, which is how the two logged counts are split; for
  // example, 5 results with 2 from elsewhere log 3 relevant and 2 pinned.
  auto recalled = db.recall_memories(conversation_id, std::span<const float>(query), kRecalledMemories,
                                     kRecalledPinned, kPinnedRecallFloor);
  if (!recalled) return recalled.error();
  std::size_t pinned = 0;
  for (const auto& scored : recalled.value()) pinned += scored.from_elsewhere ? 1 : 0;
  write_log_line("[MEMORY-RAG] Found " + std::to_string(recalled.value().size() - pinned) + " relevant memories");
  if (pinned > 0) {
    write_log_line("[MEMORY-RAG] Found " + std::to_string(pinned) + " pinned memories from other conversations");
  }
  TurnRecall turn;
  turn.instructions = chosen;
  // The instructions wrap the base prompt first, then build_system_prompt adds the memory texts in
  // recalled order. The base prompt is also kept alone in the result.
  turn.base_prompt = std::string(memory::kBaseSystemPrompt);
  std::vector<std::string> texts;
  texts.reserve(recalled.value().size());
  for (const auto& scored : recalled.value()) texts.push_back(scored.memory.content);
  turn.system_prompt =
      memory::build_system_prompt(instructions::with_instructions(chosen.instructions, turn.base_prompt), texts);
  // `recalled` is moved only after the texts have been copied out of it.
  turn.recalled = std::move(recalled).value();
  return turn;
}

}  // namespace quillo::chat
