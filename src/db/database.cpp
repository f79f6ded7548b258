/*
 * Maps the core's records to their JSON form and to and from SQLite rows, and carries out most of
 * Database's operations. Each operation takes a pooled connection with acquire(), runs its
 * statements with bound parameters, maps the rows through a read_* function via query_all, and
 * returns the first error it meets. open builds the Database, chooses the credential store, checks
 * that the SQLite library has FTS5 and runs the built-in migrations before handing the object out.
 * The select strings and the row readers are tied by column name: a reader asks for each column by
 * name, so a select must name every column its reader reads.
 */
#include "db/database.h"
#include "db/row_mapping.h"

#include "common/ids.h"
#include "db/credential_store.h"
#include "db/migrations.h"

namespace quillo::db {

using nlohmann::ordered_json;

// ---- JSON forms ----

namespace {

// An engaged optional becomes its value's JSON form and an empty one becomes JSON null, so the
// member is still written when the field is absent.
template <class T>
ordered_json or_null(const std::optional<T>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

}  // namespace

// ordered_json keeps insertion order, so the members come out in exactly the order they are
// assigned here: id, title, created_at, updated_at.
ordered_json to_json(const Conversation& c) {
  ordered_json j = ordered_json::object();
  j["id"] = c.id;
  j["title"] = c.title;
  j["created_at"] = c.created_at;
  j["updated_at"] = c.updated_at;
  return j;
}

ordered_json to_json(const Message& m) {
  ordered_json j = ordered_json::object();
  j["id"] = m.id;
  j["conversation_id"] = m.conversation_id;
  j["role"] = m.role;
  j["content"] = m.content;
  j["timestamp"] = m.timestamp;
  if (m.stopped) j["stopped"] = true;
  return j;
}

ordered_json to_json(const Memory& m) {
  ordered_json j = ordered_json::object();
  j["id"] = m.id;
  j["content"] = m.content;
  if (m.embedding) {
    // One binary node, written out as an array of byte numbers when the
    // record is answered (see common/json_text.h).
    j["embedding"] = ordered_json::binary(*m.embedding);
  } else {
    j["embedding"] = nullptr;
  }
  j["source_message_id"] = or_null(m.source_message_id);
  j["conversation_id"] = or_null(m.conversation_id);
  j["created_at"] = m.created_at;
  // Like source_message_id and conversation_id, an unset index is written as null rather than left
  // out.
  j["last_message_index"] = or_null(m.last_message_index);
  j["is_active"] = m.is_active;
  // Only on a pinned memory, so every other memory keeps the form earlier
  // releases wrote.
  if (m.is_pinned) j["is_pinned"] = true;
  // Written on every memory, true or false, unlike is_pinned just above.
  j["to_review"] = m.to_review;
  return j;
}

ordered_json to_json(const Attachment& a) {
  ordered_json j = ordered_json::object();
  j["id"] = a.id;
  j["message_id"] = a.message_id;
  j["file_path"] = a.file_path;
  j["file_name"] = a.file_name;
  j["mime_type"] = a.mime_type;
  j["file_size"] = a.file_size;
  j["thumbnail_data"] = or_null(a.thumbnail_data);
  j["created_at"] = a.created_at;
  return j;
}

// Each overload delegates to the returning form of the same record, so implicit conversions and
// explicit to_json calls always produce identical JSON.
void to_json(ordered_json& json, const Conversation& conversation) { json = to_json(conversation); }
void to_json(ordered_json& json, const Message& message) { json = to_json(message); }
void to_json(ordered_json& json, const Memory& memory) { json = to_json(memory); }
void to_json(ordered_json& json, const Attachment& attachment) { json = to_json(attachment); }

std::string connection_address(const std::string& path) { return "sqlite://" + path + "?mode=rwc"; }

// ---- Row mapping ----

namespace {

// The list queries break ties on rowid, i.e. insertion order: a user message
// and the reply to it often share the same second.
constexpr const char* kSelectConversations =
    "SELECT id, title, created_at, updated_at FROM conversations ORDER BY updated_at DESC, rowid ASC";
// The conversation id is the only bound parameter; stopped is selected because read_message reads
// it by name.
constexpr const char* kSelectMessages =
    "SELECT id, conversation_id, role, content, timestamp, stopped FROM messages WHERE conversation_id = ? "
    "ORDER BY timestamp ASC, rowid ASC";
// Both is_pinned and to_review are named because read_memory reads both columns.
constexpr const char* kSelectMemories =
    "SELECT id, content, embedding, conversation_id, source_message_id, created_at, last_message_index, is_active, "
    "is_pinned, to_review FROM memories WHERE conversation_id = ? ORDER BY created_at ASC, rowid ASC";
// The same columns as kSelectMemories with both orderings reversed and LIMIT 1, so among memories
// sharing a created_at second, the one inserted last is returned.
constexpr const char* kSelectLastMemory =
    "SELECT id, content, embedding, conversation_id, source_message_id, created_at, last_message_index, is_active, "
    "is_pinned, to_review FROM memories WHERE conversation_id = ? ORDER BY created_at DESC, rowid DESC LIMIT 1";
// The message id is the only bound parameter, and every column read_attachment reads is named.
constexpr const char* kSelectAttachments =
    "SELECT id, message_id, file_path, file_name, mime_type, file_size, thumbnail_data, created_at "
    "FROM message_attachments WHERE message_id = ? ORDER BY created_at ASC, rowid ASC";

}  // namespace

// Columns are looked up by name, so the same reader serves any select that names these four
// columns, whatever their order.
Conversation read_conversation(Row& row) {
  Conversation c;
  c.id = row.text("id");
  c.title = row.text("title");
  c.created_at = row.integer("created_at");
  c.updated_at = row.integer("updated_at");
  return c;
}

Message read_message(Row& row) {
  Message m;
  m.id = row.text("id");
  m.conversation_id = row.text("conversation_id");
  m.role = row.text("role");
  m.content = row.text("content");
  m.timestamp = row.integer("timestamp");
  // Any non-zero stored value counts as stopped.
  m.stopped = row.integer("stopped") != 0;
  return m;
}

Attachment read_attachment(Row& row) {
  Attachment a;
  a.id = row.text("id");
  a.message_id = row.text("message_id");
  a.file_path = row.text("file_path");
  a.file_name = row.text("file_name");
  a.mime_type = row.text("mime_type");
  a.file_size = row.integer("file_size");
  a.thumbnail_data = row.optional_text("thumbnail_data");
  a.created_at = row.integer("created_at");
  return a;
}

// Only a stored 1 marks a memory as pinned. read_memory_without_pin never reads is_pinned, so it
// can serve selects that leave that column out.
Memory read_memory(Row& row) {
  Memory m = read_memory_without_pin(row);
  m.is_pinned = row.integer("is_pinned") == 1;
  return m;
}

Memory read_memory_without_pin(Row& row) {
  Memory m;
  m.id = row.text("id");
  m.content = row.text("content");
  m.embedding = row.optional_blob("embedding");
  m.conversation_id = row.optional_text("conversation_id");
  m.source_message_id = row.optional_text("source_message_id");
  m.created_at = row.integer("created_at");
  m.last_message_index = row.optional_integer("last_message_index");
  // Only a stored 1 counts as active; every other value reads as inactive.
  m.is_active = row.integer("is_active") == 1;
  // Queries that only ever read memories in use (recall, the export) leave
  // the column out; such a memory is never one to review.
  m.to_review = row.has("to_review") && row.integer("to_review") != 0;
  return m;
}

// ---- Database ----

Database::Database(std::string path, PoolSettings settings)
    : address_(connection_address(path)), pool_(std::move(path), settings) {}

// The connection lives in the inner block, so it goes back to the pool before db is returned. On
// any early error return, the unique_ptr destroys the half-built Database.
Result<std::unique_ptr<Database>> Database::open(const std::string& path, PoolSettings settings,
                                                 std::shared_ptr<CredentialStore> credentials) {
  std::unique_ptr<Database> db(new Database(path, settings));
  // A null argument falls back to a freshly constructed SecretServiceStore.
  db->credentials_ = credentials ? std::move(credentials) : std::make_shared<SecretServiceStore>();
  {
    auto conn = db->acquire();
    if (!conn.ok()) return conn.error();
    // The schema's search tables need FTS5; say so plainly rather than let a
    // migration fail with "no such module".
    auto full_text = conn.value()->prepare("SELECT fts5(NULL)");
    if (!full_text.ok()) {
      return make_error("this SQLite library lacks FTS5 full-text search, which Quillo needs (" +
                        full_text.message() + ")");
    }
    // Migrations run on the same connection, and only after the FTS5 check has passed.
    auto migrated = run_migrations(*conn.value(), builtin_migrations());
    if (!migrated.ok()) return migrated.error();
  }
  return db;
}

// Both timestamps take the same instant. The id is generated before the insert, so the record
// returned matches the stored row.
Result<Conversation> Database::create_conversation(const std::string& title) {
  auto conn = acquire();
  if (!conn.ok()) return conn.error();
  const std::int64_t now = unix_seconds_now();
  Conversation c{new_uuid_v4(), title, now, now};
  auto inserted = conn.value()->execute(
      "INSERT INTO conversations (id, title, created_at, updated_at) VALUES (?, ?, ?, ?)", c.id, c.title,
      c.created_at, c.updated_at);
  if (!inserted.ok()) return inserted.error();
  return c;
}

Result<std::vector<Conversation>> Database::get_conversations() {
  auto conn = acquire();
  if (!conn.ok()) return conn.error();
  return query_all<Conversation>(*conn.value(), kSelectConversations, read_conversation);
}

// The file paths answered by delete_conversation_returning_files are dropped here. A caller that
// must remove attachment files calls that method instead.
Result<void> Database::delete_conversation(const std::string& id) {
  auto deleted = delete_conversation_returning_files(id);
  if (!deleted.ok()) return deleted.error();
  return {};
}

// Moves updated_at and ignores title_set_by_hand, unlike set_automatic_title. An unknown id
// updates no row and still succeeds.
Result<void> Database::update_conversation_title(const std::string& id, const std::string& title) {
  auto conn = acquire();
  if (!conn.ok()) return conn.error();
  return conn.value()->execute("UPDATE conversations SET title = ?, updated_at = ? WHERE id = ?", title,
                               unix_seconds_now(), id);
}

// Leaves updated_at alone, then reads the row back on the same connection. For an unknown id the
// update changes nothing and the select finds no row, so the answer is an empty optional.
Result<std::optional<Conversation>> Database::rename_conversation(const std::string& id, const std::string& title) {
  auto conn = acquire();
  if (!conn.ok()) return conn.error();
  auto updated =
      conn.value()->execute("UPDATE conversations SET title = ?, title_set_by_hand = 1 WHERE id = ?", title, id);
  if (!updated.ok()) return updated.error();
  auto found = query_all<Conversation>(*conn.value(),
                                       "SELECT id, title, created_at, updated_at FROM conversations WHERE id = ?",
                                       read_conversation, id);
  if (!found.ok()) return found.error();
  if (found.value().empty()) return std::optional<Conversation>();
  return std::optional<Conversation>(std::move(found.value().front()));
}

Result<bool> Database::set_automatic_title(const std::string& id, const std::string& title) {
  auto conn = acquire();
  if (!conn.ok()) return conn.error();
  auto updated = conn.value()->execute(
      "UPDATE conversations SET title = ?, updated_at = ? WHERE id = ? AND title_set_by_hand = 0", title,
      unix_seconds_now(), id);
  if (!updated.ok()) return updated.error();
  // sqlite3_changes counts the rows changed by this connection's latest statement. It is 0 both
  // for an unknown id and for a title set by hand, so both answer false.
  return sqlite3_changes(conn.value()->handle()) > 0;
}

Result<bool> Database::title_set_by_hand(const std::string& id) {
  auto conn = acquire();
  if (!conn.ok()) return conn.error();
  auto marks = query_all<std::int64_t>(*conn.value(), "SELECT title_set_by_hand FROM conversations WHERE id = ?",
                                       [](Row& row) { return row.integer("title_set_by_hand"); }, id);
  if (!marks.ok()) return marks.error();
  // No row means an unknown id, which answers false; otherwise any non-zero mark means set by
  // hand.
  return !marks.value().empty() && marks.value().front() != 0;
}

// The message timestamp and the conversation's updated_at come from two separate unix_seconds_now
// calls, so they can differ by one second when the clock ticks between them.
Result<Message> Database::create_message(const std::string& conversation_id, const std::string& role,
                                         const std::string& content, bool stopped) {
  auto conn = acquire();
  if (!conn.ok()) return conn.error();
  Message m{new_uuid_v4(), conversation_id, role, content, unix_seconds_now(), stopped};
  auto inserted = conn.value()->execute(
      "INSERT INTO messages (id, conversation_id, role, content, timestamp, stopped) VALUES (?, ?, ?, ?, ?, ?)", m.id,
      m.conversation_id, m.role, m.content, m.timestamp, static_cast<std::int64_t>(stopped ? 1 : 0));
  if (!inserted.ok()) return inserted.error();
  auto touched = conn.value()->execute("UPDATE conversations SET updated_at = ? WHERE id = ?", unix_seconds_now(),
                                       conversation_id);
  if (!touched.ok()) return touched.error();
  return m;
}

Result<bool> Database::conversation_exists(const std::string& id) {
  auto conn = acquire();
  if (!conn.ok()) return conn.error();
  auto found = query_all<std::string>(*conn.value(), "SELECT id FROM conversations WHERE id = ?",
                                      [](Row& row) { return row.text("id"); }, id);
  if (!found.ok()) return found.error();
  // No row means no conversation with this id.
  return !found.value().empty();
}

Result<std::vector<Message>> Database::get_messages(const std::string& conversation_id) {
  auto conn = acquire();
  if (!conn.ok()) return conn.error();
  return query_all<Message>(*conn.value(), kSelectMessages, read_message, conversation_id);
}

// With proposed true, the memory is stored with is_active false and to_review true; otherwise the
// reverse. is_pinned is not written, and the returned record keeps its default of false.
Result<Memory> Database::create_memory(const std::string& content, std::optional<std::vector<std::uint8_t>> embedding,
                                       std::optional<std::string> conversation_id,
                                       std::optional<std::string> source_message_id,
                                       std::optional<std::int64_t> last_message_index, bool proposed) {
  auto conn = acquire();
  if (!conn.ok()) return conn.error();
  Memory m;
  m.id = new_uuid_v4();
  m.content = content;
  m.embedding = std::move(embedding);
  m.source_message_id = std::move(source_message_id);
  m.conversation_id = std::move(conversation_id);
  m.created_at = unix_seconds_now();
  m.last_message_index = last_message_index;
  m.is_active = !proposed;
  m.to_review = proposed;
  auto inserted = conn.value()->execute(
      "INSERT INTO memories (id, content, embedding, conversation_id, source_message_id, created_at, "
      "last_message_index, is_active, to_review) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      m.id, m.content, m.embedding, m.conversation_id, m.source_message_id, m.created_at, m.last_message_index,
      m.is_active, m.to_review);
  if (!inserted.ok()) return inserted.error();
  return m;
}

Result<std::vector<Memory>> Database::get_memories(const std::string& conversation_id) {
  auto conn = acquire();
  if (!conn.ok()) return conn.error();
  return query_all<Memory>(*conn.value(), kSelectMemories, read_memory, conversation_id);
}

Result<std::optional<Memory>> Database::get_last_memory_for_conversation(const std::string& conversation_id) {
  auto conn = acquire();
  if (!conn.ok()) return conn.error();
  // LIMIT 1 makes the result hold at most one row, so the front element is the newest memory.
  auto rows = query_all<Memory>(*conn.value(), kSelectLastMemory, read_memory, conversation_id);
  if (!rows.ok()) return rows.error();
  if (rows.value().empty()) return std::optional<Memory>();
  return std::optional<Memory>(std::move(rows.value().front()));
}

Result<std::int64_t> Database::get_memory_count() {
  auto conn = acquire();
  if (!conn.ok()) return conn.error();
  // COUNT(*) is aliased as "count" because the reader looks the column up by that name.
  auto rows = query_all<std::int64_t>(*conn.value(), "SELECT COUNT(*) as count FROM memories",
                                      [](Row& row) { return row.integer("count"); });
  if (!rows.ok()) return rows.error();
  // COUNT(*) yields exactly one row, so any other size is reported as an error instead of reading
  // from an empty vector.
  if (rows.value().size() != 1) return make_error("error reading memory count: no row returned");
  return rows.value().front();
}

// Replaces the text and the embedding together and leaves created_at and the flags as they are. An
// unknown id updates nothing and still succeeds.
Result<void> Database::update_memory_with_embedding(const std::string& id, const std::string& content,
                                                    const std::vector<std::uint8_t>& embedding) {
  auto conn = acquire();
  if (!conn.ok()) return conn.error();
  return conn.value()->execute("UPDATE memories SET content = ?, embedding = ? WHERE id = ?", content, embedding,
                               id);
}

// A plain DELETE, with none of forget_memory's steps: no secure_delete, no index rebuild and no
// checkpoint.
Result<void> Database::delete_memory(const std::string& id) {
  auto conn = acquire();
  if (!conn.ok()) return conn.error();
  return conn.value()->execute("DELETE FROM memories WHERE id = ?", id);
}

Result<void> Database::set_memory_active(const std::string& id, bool active) {
  auto conn = acquire();
  if (!conn.ok()) return conn.error();
  // Switching a proposed memory on or off by hand is the user's decision on
  // it: it is no longer to review.
  return conn.value()->execute("UPDATE memories SET is_active = ?, to_review = 0 WHERE id = ?", active ? 1 : 0, id);
}

// The record is stored exactly as given. Unlike the create_* methods, the caller supplies id and
// created_at.
Result<void> Database::save_attachment(const Attachment& a) {
  auto conn = acquire();
  if (!conn.ok()) return conn.error();
  return conn.value()->execute(
      "INSERT INTO message_attachments (id, message_id, file_path, file_name, mime_type, file_size, "
      "thumbnail_data, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      a.id, a.message_id, a.file_path, a.file_name, a.mime_type, a.file_size, a.thumbnail_data, a.created_at);
}

// The message id is the only bound parameter; rows come back in kSelectAttachments order.
Result<std::vector<Attachment>> Database::get_attachments(const std::string& message_id) {
  auto conn = acquire();
  if (!conn.ok()) return conn.error();
  return query_all<Attachment>(*conn.value(), kSelectAttachments, read_attachment, message_id);
}

}  // namespace quillo::db
