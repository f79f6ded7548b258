// Operations over the whole history: deleting a conversation with the list
// of its attachment files, deleting everything, and reading everything for an
// export.
#include <string>
#include <vector>

#include "db/database.h"
#include "db/row_mapping.h"

namespace quillo::db {

namespace {

std::string read_text_column(Row& row) { return row.text("file_path"); }

// The files of the conversation's attachment rows that no row of another
// conversation names too (a damaged file could share a path; such a file
// stays for the rows that remain).
constexpr const char* kFilesOfConversation =
    "SELECT DISTINCT a.file_path AS file_path FROM message_attachments a JOIN messages m ON m.id = a.message_id "
    "WHERE m.conversation_id = ?1 AND a.file_path NOT IN ("
    "SELECT b.file_path FROM message_attachments b JOIN messages n ON n.id = b.message_id "
    "WHERE n.conversation_id <> ?1) "
    "ORDER BY a.rowid";

constexpr const char* kAllFiles =
    "SELECT file_path FROM message_attachments GROUP BY file_path ORDER BY MIN(rowid)";

}  // namespace

Result<std::vector<std::string>> Database::delete_conversation_returning_files(const std::string& id) {
  auto conn = acquire();
  if (!conn.ok()) return conn.error();
  // The database cannot enforce memories.conversation_id, so its memories go
  // here, in the same transaction as the row itself: neither may outlive a
  // failure of the other.
  auto transaction = Transaction::begin(*conn.value());
  if (!transaction.ok()) return transaction.error();
  auto files = query_all<std::string>(*conn.value(), kFilesOfConversation, read_text_column, id);
  if (!files.ok()) return files.error();
  // Its memories are forgotten everywhere, pinned ones included: texts
  // other conversations' replies recalled from them are cleared too.
  auto recalled = conn.value()->execute(
      "UPDATE reply_recalls SET content = NULL WHERE memory_id IN (SELECT id FROM memories WHERE conversation_id = ?)",
      id);
  if (!recalled.ok()) return recalled.error();
  auto memories = conn.value()->execute("DELETE FROM memories WHERE conversation_id = ?", id);
  if (!memories.ok()) return memories.error();
  auto conversation = conn.value()->execute("DELETE FROM conversations WHERE id = ?", id);
  if (!conversation.ok()) return conversation.error();
  auto committed = transaction.value().commit();
  if (!committed.ok()) return committed.error();
  return files;
}

Result<std::vector<std::string>> Database::delete_all_conversations() {
  auto conn = acquire();
  if (!conn.ok()) return conn.error();
  Connection& c = *conn.value();
  auto transaction = Transaction::begin(c);
  if (!transaction.ok()) return transaction.error();
  auto files = query_all<std::string>(c, kAllFiles, read_text_column);
  if (!files.ok()) return files.error();
  // Children first, so no cascade or foreign key has to run row by row.
  for (const char* statement : {"DELETE FROM memories", "DELETE FROM message_attachments", "DELETE FROM messages",
                                "DELETE FROM conversations"}) {
    auto deleted = c.execute(statement);
    if (!deleted.ok()) return deleted.error();
  }
  auto committed = transaction.value().commit();
  if (!committed.ok()) return committed.error();
  return files;
}

Result<ExportSnapshot> Database::read_export_snapshot() {
  auto conn = acquire();
  if (!conn.ok()) return conn.error();
  Connection& c = *conn.value();
  // One read transaction: the four lists describe the same moment.
  auto transaction = Transaction::begin(c);
  if (!transaction.ok()) return transaction.error();

  ExportSnapshot snapshot;
  auto conversations = query_all<Conversation>(
      c, "SELECT id, title, created_at, updated_at FROM conversations ORDER BY updated_at DESC, rowid ASC",
      read_conversation);
  if (!conversations.ok()) return conversations.error();
  snapshot.conversations = std::move(conversations).value();

  auto messages = query_all<Message>(
      c, "SELECT id, conversation_id, role, content, timestamp, stopped FROM messages ORDER BY timestamp ASC, rowid ASC",
      read_message);
  if (!messages.ok()) return messages.error();
  snapshot.messages = std::move(messages).value();

  // The embedding is left out of the query: an export never carries it.
  auto memories = query_all<Memory>(
      c,
      "SELECT id, content, NULL AS embedding, conversation_id, source_message_id, created_at, last_message_index, "
      "is_active, is_pinned FROM memories WHERE conversation_id IS NOT NULL ORDER BY created_at ASC, rowid ASC",
      read_memory);
  if (!memories.ok()) return memories.error();
  snapshot.memories = std::move(memories).value();

  auto prompts = read_all_reply_prompts(c);
  if (!prompts.ok()) return prompts.error();
  snapshot.reply_prompts = std::move(prompts).value();

  auto attachments = query_all<Attachment>(
      c,
      "SELECT id, message_id, file_path, file_name, mime_type, file_size, NULL AS thumbnail_data, created_at "
      "FROM message_attachments ORDER BY created_at ASC, rowid ASC",
      read_attachment);
  if (!attachments.ok()) return attachments.error();
  snapshot.attachments = std::move(attachments).value();

  auto committed = transaction.value().commit();
  if (!committed.ok()) return committed.error();
  return snapshot;
}

}  // namespace quillo::db
