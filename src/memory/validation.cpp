/*
 * Checks a memory's text and embedding before they are stored. Both embedding checks get the
 * expected value count from `stored_dimension`. It reads the first eight bytes of one other
 * memory's blob in SQL, so no whole blob is loaded. `check_shape` then refuses embeddings that are
 * empty, over the provider's bound, or of a different size. A storage failure is reported with the
 * same "Failed to generate embedding: " prefix.
 */
#include "memory/validation.h"

#include <cstdint>
#include <optional>

#include "common/utf8.h"
#include "db/sqlite.h"
#include "openai/openai_client.h"

namespace quillo::memory {

namespace {

constexpr std::string_view kEmbeddingFailure = "Failed to generate embedding: ";

// The first 8 bytes of the blob (its little-endian value count), read in
// SQL so that no whole blob is loaded for the comparison.
constexpr const char* kDimensionInConversation =
    "SELECT substr(embedding, 1, 8) AS head FROM memories "
    "WHERE conversation_id = ?1 AND embedding IS NOT NULL AND length(embedding) >= 8 "
    "ORDER BY created_at DESC, rowid DESC LIMIT 1";
// Joins the memory to the others in its conversation, excluding itself. A memory with no other
// memories yields no row and no expected size.
constexpr const char* kDimensionBesideMemory =
    "SELECT substr(other.embedding, 1, 8) AS head FROM memories AS self "
    "JOIN memories AS other ON other.conversation_id = self.conversation_id AND other.id <> self.id "
    "WHERE self.id = ?1 AND other.embedding IS NOT NULL AND length(other.embedding) >= 8 "
    "ORDER BY other.created_at DESC, other.rowid DESC LIMIT 1";

// No row, or a head shorter than eight bytes, gives no expected size. Any non-empty embedding
// within the bound then passes.
Result<std::optional<std::uint64_t>> stored_dimension(db::Database& db, const char* sql, const std::string& key) {
  auto conn = db.acquire();
  if (!conn.ok()) return conn.error();
  auto statement = conn.value()->prepare(sql);
  if (!statement.ok()) return statement.error();
  statement.value().bind(1, key);
  auto has_row = statement.value().step();
  if (!has_row.ok()) return has_row.error();
  if (!has_row.value()) return std::optional<std::uint64_t>();
  const db::Blob head = statement.value().row().blob("head");
  if (head.size() < 8) return std::optional<std::uint64_t>();
  std::uint64_t count = 0;
  // Little-endian: byte 7 is shifted in first. For example, a head of 03 followed by seven zero
  // bytes gives 3.
  for (int i = 7; i >= 0; --i) count = (count << 8) | head[static_cast<std::size_t>(i)];
  return std::optional<std::uint64_t>(count);
}

// Checks run in order: empty, then over the bound, then the size mismatch, so an empty embedding
// always reports "no values".
Result<void> check_shape(std::span<const float> embedding, std::optional<std::uint64_t> expected) {
  if (embedding.empty()) return make_error(std::string(kEmbeddingFailure) + "the embedding has no values");
  if (embedding.size() > openai::kMaxEmbeddingDimensions) {
    return make_error(std::string(kEmbeddingFailure) + "the embedding has " + std::to_string(embedding.size()) +
                      " values, more than the " + std::to_string(openai::kMaxEmbeddingDimensions) +
                      " any model gives");
  }
  if (expected && *expected != embedding.size()) {
    return make_error(std::string(kEmbeddingFailure) + "the embedding has " + std::to_string(embedding.size()) +
                      " values, but this conversation's other memories have " + std::to_string(*expected));
  }
  return {};
}

}  // namespace

Result<void> check_memory_text(std::string_view content) {
  // Only the trimmed view is tested; the text itself is not changed here.
  if (trim_unicode_whitespace(content).empty()) return make_error(std::string(kBlankMemoryText));
  return {};
}

Result<void> check_new_memory_embedding(db::Database& db, const std::string& conversation_id,
                                        std::span<const float> embedding) {
  auto expected = stored_dimension(db, kDimensionInConversation, conversation_id);
  if (!expected.ok()) return make_error(std::string(kEmbeddingFailure) + expected.message());
  return check_shape(embedding, expected.value());
}

Result<void> check_replacement_embedding(db::Database& db, const std::string& memory_id,
                                         std::span<const float> embedding) {
  auto expected = stored_dimension(db, kDimensionBesideMemory, memory_id);
  if (!expected.ok()) return make_error(std::string(kEmbeddingFailure) + expected.message());
  return check_shape(embedding, expected.value());
}

}  // namespace quillo::memory
