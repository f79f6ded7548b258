/*
 * Keeps the memory_proposals queue and the review state of proposed memories in SQLite.
 * queue_unproposed puts conversations into a new batch, and next_pending hands them out one at a
 * time. finish_conversation and count_proposed record each result, and read_counts reports on the
 * latest batch only. The review functions keep or forget memories still marked to_review and
 * answer how many rows changed, which lets the commands tell a refused request from a done one.
 * Each function acquires its own connection and releases it before any later step acquires
 * another.
 */
#include "proposals/proposal_store.h"

#include <sqlite3.h>

#include "db/forgetting.h"
#include "db/sqlite.h"

namespace quillo::proposals {

namespace {

// The query must name its column n and answer exactly one row; anything else is an error.
Result<std::int64_t> single_integer(db::Connection& conn, const char* sql) {
  auto rows = db::query_all<std::int64_t>(conn, sql, [](db::Row& row) { return row.integer("n"); });
  if (!rows) return rows.error();
  if (rows.value().size() != 1) return make_error("A count answered no row");
  return rows.value().front();
}

// Runs one statement and answers how many rows it changed.
template <class... Args>
Result<std::int64_t> changed_rows(db::Database& db, const char* sql, const Args&... args) {
  // sqlite3_changes is read on the same connection straight after execute, so the count belongs to
  // this statement.
  auto conn = db.acquire();
  if (!conn) return conn.error();
  if (auto done = conn.value()->execute(sql, args...); !done) return done.error();
  return static_cast<std::int64_t>(sqlite3_changes(conn.value()->handle()));
}

}  // namespace

Result<ProposalCounts> read_counts(db::Database& db) {
  auto conn = db.acquire();
  if (!conn) return conn.error();
  // A sum over no rows is NULL, so coalesce turns an empty batch into all zeros; each comparison
  // such as state = 'done' adds 1 or 0.
  auto rows = db::query_all<ProposalCounts>(
      *conn.value(),
      "SELECT count(*) AS total, "
      "coalesce(sum(state = 'done'), 0) AS done, coalesce(sum(state = 'failed'), 0) AS failed, "
      "coalesce(sum(state = 'pending'), 0) AS pending, coalesce(sum(state = 'cancelled'), 0) AS cancelled, "
      "coalesce(sum(proposed), 0) AS proposed "
      "FROM memory_proposals WHERE batch = (SELECT max(batch) FROM memory_proposals)",
      [](db::Row& row) {
        ProposalCounts counts;
        counts.total = row.integer("total");
        counts.done = row.integer("done");
        counts.failed = row.integer("failed");
        counts.pending = row.integer("pending");
        counts.cancelled = row.integer("cancelled");
        counts.proposed = row.integer("proposed");
        return counts;
      });
  if (!rows) return rows.error();
  if (rows.value().size() != 1) return make_error("The proposal counts answered no row");
  return rows.value().front();
}

Result<ProposalCounts> queue_unproposed(db::Database& db) {
  {
    auto conn = db.acquire();
    if (!conn) return conn.error();
    // The batch is max(batch)+1, so 1 on an empty table and 4 after batch 3. A conversation
    // already holding a failed, cancelled or pending row is moved into that batch with proposed
    // reset to 0, and DISTINCT queues each conversation once.
    auto transaction = db::Transaction::begin(*conn.value());
    if (!transaction) return transaction.error();
    // One statement: a conversation already done keeps its row and its
    // batch; every other imported conversation joins the new request.
    auto queued = conn.value()->execute(
        "INSERT INTO memory_proposals (conversation_id, batch, state, proposed, error) "
        "SELECT DISTINCT i.conversation_id, (SELECT coalesce(max(batch), 0) + 1 FROM memory_proposals), "
        "'pending', 0, NULL FROM imported_conversations i "
        "WHERE NOT EXISTS (SELECT 1 FROM memory_proposals p WHERE p.conversation_id = i.conversation_id "
        "AND p.state = 'done') "
        "ON CONFLICT (conversation_id) DO UPDATE SET batch = excluded.batch, state = 'pending', proposed = 0, "
        "error = NULL");
    if (!queued) return queued.error();
    if (auto committed = transaction.value().commit(); !committed) return committed.error();
  }
  return read_counts(db);
}

// Uses the same condition as queue_unproposed, so it gives how many conversations a new request
// would queue.
Result<std::int64_t> count_unproposed(db::Database& db) {
  auto conn = db.acquire();
  if (!conn) return conn.error();
  return single_integer(*conn.value(),
                        "SELECT count(DISTINCT i.conversation_id) AS n FROM imported_conversations i "
                        "WHERE NOT EXISTS (SELECT 1 FROM memory_proposals p WHERE p.conversation_id = "
                        "i.conversation_id AND p.state = 'done')");
}

// Returns the most recently updated conversation first, with rowid breaking ties. The join means a
// pending row with no matching conversations row is never returned. With no pending row, the
// result is an empty optional, not an error.
Result<std::optional<std::string>> next_pending(db::Database& db) {
  auto conn = db.acquire();
  if (!conn) return conn.error();
  auto rows = db::query_all<std::string>(
      *conn.value(),
      "SELECT p.conversation_id AS id FROM memory_proposals p JOIN conversations c ON c.id = p.conversation_id "
      "WHERE p.state = 'pending' ORDER BY c.updated_at DESC, c.rowid ASC LIMIT 1",
      [](db::Row& row) { return row.text("id"); });
  if (!rows) return rows.error();
  if (rows.value().empty()) return std::optional<std::string>();
  return std::optional<std::string>(rows.value().front());
}

Result<void> finish_conversation(db::Database& db, const std::string& conversation_id, bool failed,
                                 const std::optional<std::string>& error) {
  // Only a pending row changes, so a conversation cancelled in the meantime stays cancelled;
  // finding no row is not an error.
  auto changed = changed_rows(db,
                              "UPDATE memory_proposals SET state = ?, error = ? "
                              "WHERE conversation_id = ? AND state = 'pending'",
                              failed ? "failed" : "done", error, conversation_id);
  if (!changed) return changed.error();
  return {};
}

Result<void> count_proposed(db::Database& db, const std::string& conversation_id) {
  // Adds one proposed memory to the conversation's row whatever its state.
  auto changed = changed_rows(db, "UPDATE memory_proposals SET proposed = proposed + 1 WHERE conversation_id = ?",
                              conversation_id);
  if (!changed) return changed.error();
  return {};
}

Result<std::int64_t> cancel_pending(db::Database& db) {
  // Answers how many pending rows were cancelled, which is 0 when nothing was queued.
  return changed_rows(db, "UPDATE memory_proposals SET state = 'cancelled' WHERE state = 'pending'");
}

Result<std::int64_t> count_to_review(db::Database& db) {
  auto conn = db.acquire();
  if (!conn) return conn.error();
  return single_integer(*conn.value(), "SELECT count(*) AS n FROM memories WHERE to_review = 1");
}

Result<std::int64_t> keep_memory(db::Database& db, const std::string& memory_id) {
  // Only memories marked for review change, so the count is 1 for a kept memory and 0 otherwise.
  return changed_rows(db, "UPDATE memories SET is_active = 1, to_review = 0 WHERE id = ? AND to_review = 1",
                      memory_id);
}

// A discarded proposal is forgotten like a deleted memory: its text is gone
// from the file and its stretch stays covered, so it is not proposed again.
Result<std::int64_t> forget_to_review(db::Database& db, const char* sql, const std::string& argument) {
  // The ids are read and the connection released before forget_memories, which is given the
  // database rather than this connection.
  std::vector<std::string> ids;
  {
    auto conn = db.acquire();
    if (!conn) return conn.error();
    auto rows = db::query_all<std::string>(*conn.value(), sql, [](db::Row& row) { return row.text("id"); }, argument);
    if (!rows) return rows.error();
    ids = std::move(rows).value();
  }
  // When no memory matches, the answer is 0 and forget_memories is not called.
  if (ids.empty()) return std::int64_t{0};
  return db::forget_memories(db, ids);
}

Result<std::int64_t> discard_memory(db::Database& db, const std::string& memory_id) {
  return forget_to_review(db, "SELECT id FROM memories WHERE id = ? AND to_review = 1", memory_id);
}

Result<std::int64_t> keep_all(db::Database& db, const std::string& conversation_id) {
  // ?1 appears twice but binds one argument; an empty id matches every conversation.
  return changed_rows(db,
                      "UPDATE memories SET is_active = 1, to_review = 0 WHERE to_review = 1 "
                      "AND (?1 = '' OR conversation_id = ?1)",
                      conversation_id);
}

Result<std::int64_t> discard_all(db::Database& db, const std::string& conversation_id) {
  // Selects the same memories keep_all would change, then forgets them instead of keeping them.
  return forget_to_review(db, "SELECT id FROM memories WHERE to_review = 1 AND (?1 = '' OR conversation_id = ?1)",
                          conversation_id);
}

}  // namespace quillo::proposals
