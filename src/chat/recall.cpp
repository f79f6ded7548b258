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

Result<std::string> recall_system_prompt(db::Database& db, const std::string& conversation_id,
                                         const openai::Embedding& query) {
  auto recalled =
      db.search_memories_in_conversation(conversation_id, std::span<const float>(query), kRecalledMemories);
  if (!recalled) return recalled.error();
  write_log_line("[MEMORY-RAG] Found " + std::to_string(recalled.value().size()) + " relevant memories");
  return memory::build_system_prompt(recalled.value());
}

}  // namespace quillo::chat
