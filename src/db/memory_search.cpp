// Recall: the active memories of a conversation closest to a query embedding.
//
// Runs on every streamed turn over every active memory of the conversation,
// so the scan touches each row once: the blob is scored straight from
// SQLite's buffer (through one reused float buffer), and a full `Memory`
// record is built only for rows that enter the current best `limit`.
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

#include "db/database.h"
#include "db/embedding_blob.h"
#include "db/row_mapping.h"
#include "db/similarity.h"

namespace quillo::db {

namespace {

// The candidate query, line breaks and indentation included (statement
// traces show this text).
constexpr const char* kSelectCandidates =
    "SELECT id, content, embedding, conversation_id, source_message_id, created_at, last_message_index, is_active \n"
    "             FROM memories \n"
    "             WHERE conversation_id = ? AND embedding IS NOT NULL AND is_active = 1";
// Pinned memories of every other conversation (or of none).
constexpr const char* kSelectPinnedElsewhere =
    "SELECT id, content, embedding, conversation_id, source_message_id, created_at, last_message_index, is_active, "
    "is_pinned FROM memories "
    "WHERE is_pinned = 1 AND is_active = 1 AND embedding IS NOT NULL AND conversation_id IS NOT ?";
constexpr int kEmbeddingColumn = 2;


struct Ranked {
  float score;
  std::uint64_t order;  // position in the database's reading order
  Memory memory;
};

// Higher scores first, reading order among equals: the order a stable sort
// by score gives. A NaN score (possible only from non-finite components)
// ranks after every number, so the order stays total.
float rank_key(float score) { return std::isnan(score) ? -std::numeric_limits<float>::infinity() : score; }

bool ranks_before(const Ranked& a, const Ranked& b) {
  const float ka = rank_key(a.score);
  const float kb = rank_key(b.score);
  if (ka != kb) return ka > kb;
  return a.order < b.order;
}

struct FinalizeStatement {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};

// The best `limit` rows of `sql` (one text parameter) by similarity to
// `query`, best first; rows scoring below `floor` never enter. The
// conversation's own candidates are read without the pin flag (the query
// text is fixed: statement traces show it), so they read as unpinned.
Result<std::vector<ScoredMemory>> best_matches(sqlite3* handle, const char* sql, const std::string& parameter,
                                               std::span<const float> query, std::size_t limit, float floor,
                                               bool pin_column) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(handle, sql, -1, &raw, nullptr);
  std::unique_ptr<sqlite3_stmt, FinalizeStatement> stmt(raw);
  if (rc != SQLITE_OK) return sqlite_error(handle, rc);
  rc = sqlite3_bind_text64(stmt.get(), 1, parameter.data(), parameter.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK) return sqlite_error(handle, rc);

  const CosineScorer scorer(query);
  std::vector<float> decoded;
  decoded.reserve(query.size());
  // A heap whose front is the worst of the best `limit` rows seen so far.
  std::vector<Ranked> best;
  std::uint64_t order = 0;
  for (;; ++order) {
    rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return sqlite_error(handle, rc);

    if (sqlite3_column_type(stmt.get(), kEmbeddingColumn) != SQLITE_BLOB) {
      // Not bytes (the query excludes NULL): the column is unreadable as a
      // record, and the row mapping says why.
      Row row(stmt.get());
      (void)row.optional_blob("embedding");
      return row.error();
    }
    const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt.get(), kEmbeddingColumn));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), kEmbeddingColumn));
    auto ok = decode_embedding_into(std::span<const std::uint8_t>(bytes, bytes ? size : 0), decoded);
    if (!ok) return make_error("Failed to deserialize embedding: " + ok.message());
    const float score = scorer.score(decoded);

    if (limit == 0) continue;  // every candidate must still decode
    if (!(rank_key(score) >= floor)) continue;
    if (best.size() == limit) {
      // A later row wins only with a strictly higher score.
      if (!(rank_key(score) > rank_key(best.front().score))) continue;
      std::pop_heap(best.begin(), best.end(), ranks_before);
      best.pop_back();
    }
    Row row(stmt.get());
    Memory memory = pin_column ? read_memory(row) : read_memory_without_pin(row);
    if (!row.ok()) return row.error();
    best.push_back(Ranked{score, order, std::move(memory)});
    std::push_heap(best.begin(), best.end(), ranks_before);
  }

  std::sort_heap(best.begin(), best.end(), ranks_before);
  std::vector<ScoredMemory> found;
  found.reserve(best.size());
  for (auto& ranked : best) found.push_back(ScoredMemory{std::move(ranked.memory), ranked.score, false});
  return found;
}

}  // namespace

Result<std::vector<Memory>> Database::search_memories_in_conversation(const std::string& conversation_id,
                                                                      std::span<const float> query,
                                                                      std::size_t limit) {
  auto conn = acquire();
  if (!conn.ok()) return conn.error();
  auto found = best_matches((*conn.value()).handle(), kSelectCandidates, conversation_id, query, limit,
                            -std::numeric_limits<float>::infinity(), false);
  if (!found.ok()) return found.error();
  std::vector<Memory> recalled;
  recalled.reserve(found.value().size());
  for (auto& scored : found.value()) recalled.push_back(std::move(scored.memory));
  return recalled;
}

Result<std::vector<ScoredMemory>> Database::recall_memories(const std::string& conversation_id,
                                                            std::span<const float> query, std::size_t own_limit,
                                                            std::size_t pinned_limit, float pinned_floor) {
  auto conn = acquire();
  if (!conn.ok()) return conn.error();
  sqlite3* handle = (*conn.value()).handle();
  auto own = best_matches(handle, kSelectCandidates, conversation_id, query, own_limit,
                          -std::numeric_limits<float>::infinity(), false);
  if (!own.ok()) return own.error();
  auto elsewhere =
      best_matches(handle, kSelectPinnedElsewhere, conversation_id, query, pinned_limit, pinned_floor, true);
  if (!elsewhere.ok()) return elsewhere.error();
  std::vector<ScoredMemory> recalled = std::move(own).value();
  for (auto& scored : elsewhere.value()) {
    scored.from_elsewhere = true;
    recalled.push_back(std::move(scored));
  }
  return recalled;
}

}  // namespace quillo::db
