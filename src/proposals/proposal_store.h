// The rows behind memory proposals, read and written under the database lock:
// the queue of imported conversations to propose memories from
// (`memory_proposals`), and the memories waiting for review (`to_review`).
//
// A queue row is pending until the run has gone through its conversation,
// then done (every stretch proposed, or too short to propose), failed (the
// provider refused; the next request tries again) or cancelled. Pending rows
// are what a restart resumes; a conversation counts as proposed once its row
// is done.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "db/database.h"

namespace quillo::proposals {

// The latest request's counts, by conversation.
struct ProposalCounts {
  std::int64_t total = 0;
  std::int64_t done = 0;
  std::int64_t failed = 0;
  std::int64_t pending = 0;
  std::int64_t cancelled = 0;
  // Memories proposed in the latest request.
  std::int64_t proposed = 0;
};

// Queues every imported conversation not yet proposed (failed and cancelled
// ones again) as a new request, and answers its counts.
Result<ProposalCounts> queue_unproposed(db::Database& db);
Result<ProposalCounts> read_counts(db::Database& db);
// Imported conversations with no done row: what "Propose memories" would queue.
Result<std::int64_t> count_unproposed(db::Database& db);
// The next pending conversation, the most recently updated first.
Result<std::optional<std::string>> next_pending(db::Database& db);
Result<void> finish_conversation(db::Database& db, const std::string& conversation_id, bool failed,
                                 const std::optional<std::string>& error = std::nullopt);
Result<void> count_proposed(db::Database& db, const std::string& conversation_id);
// Every pending row becomes cancelled; answers how many.
Result<std::int64_t> cancel_pending(db::Database& db);

// ---- Review ----
Result<std::int64_t> count_to_review(db::Database& db);
// Keeping switches the memory on and clears the mark; discarding deletes it.
// Only memories still to review are touched: a memory the user has kept or
// edited meanwhile is not deleted by a late "Discard". Answers how many.
Result<std::int64_t> keep_memory(db::Database& db, const std::string& memory_id);
Result<std::int64_t> discard_memory(db::Database& db, const std::string& memory_id);
// Every memory to review of the conversation, or of every conversation when
// `conversation_id` is empty.
Result<std::int64_t> keep_all(db::Database& db, const std::string& conversation_id);
Result<std::int64_t> discard_all(db::Database& db, const std::string& conversation_id);

}  // namespace quillo::proposals
