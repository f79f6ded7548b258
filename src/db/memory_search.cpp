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

}  // namespace

Result<std::vector<Memory>> Database::search_memories_in_conversation(const std::string& conversation_id,
                                                                      std::span<const float> query,
                                                                      std::size_t limit) {
  auto conn = acquire();
  if (!conn.ok()) return conn.error();
  sqlite3* handle = (*conn.value()).handle();

  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(handle, kSelectCandidates, -1, &raw, nullptr);
  std::unique_ptr<sqlite3_stmt, FinalizeStatement> stmt(raw);
  if (rc != SQLITE_OK) return sqlite_error(handle, rc);
  rc = sqlite3_bind_text64(stmt.get(), 1, conversation_id.data(), conversation_id.size(), SQLITE_STATIC, SQLITE_UTF8);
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
    if (best.size() == limit) {
      // A later row wins only with a strictly higher score.
      if (!(rank_key(score) > rank_key(best.front().score))) continue;
      std::pop_heap(best.begin(), best.end(), ranks_before);
      best.pop_back();
    }
    Row row(stmt.get());
    Memory memory = read_memory(row);
    if (!row.ok()) return row.error();
    best.push_back(Ranked{score, order, std::move(memory)});
    std::push_heap(best.begin(), best.end(), ranks_before);
  }

  std::sort_heap(best.begin(), best.end(), ranks_before);
  std::vector<Memory> recalled;
  recalled.reserve(best.size());
  for (auto& ranked : best) recalled.push_back(std::move(ranked.memory));
  return recalled;
}

}  // namespace quillo::db
