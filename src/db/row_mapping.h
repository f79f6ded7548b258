// Row → record mapping shared by the store operations (internal to src/db).
#pragma once

#include "db/database.h"
#include "db/sqlite.h"

namespace quillo::db {

Conversation read_conversation(Row& row);
Message read_message(Row& row);
// `thumbnail_data` may be selected as NULL where the thumbnails are not wanted.
Attachment read_attachment(Row& row);

// Reads the memory columns by name; a wrong type in any column is reported
// through the row's error state, as for every other record.
Memory read_memory(Row& row);
// The same for a row without the is_pinned column: it reads as unpinned.
Memory read_memory_without_pin(Row& row);

// Stores what a reply's system prompt was built from (recalls.cpp); the
// caller holds the transaction that stores the reply.
Result<void> insert_reply_prompt(Connection& c, const std::string& message_id, const std::string& base_prompt,
                                 const std::vector<ScoredMemory>& recalled, const SentInstructions& instructions);

// Every reply's recall record, in reading order (for the export).
Result<std::vector<ReplyPrompt>> read_all_reply_prompts(Connection& conn);

}  // namespace quillo::db
