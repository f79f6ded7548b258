// What each reply recalled, pinned memories, and forgetting a memory for good.
#include <sqlite3.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "common/ids.h"
#include "db/database.h"
#include "db/forgetting.h"
#include "db/row_mapping.h"

namespace quillo::db {

namespace {

// The recalled rows with the memory as it is now (a LEFT JOIN: a memory
// deleted since has no row).
constexpr const char* kRecallColumns =
    "SELECT r.message_id AS message_id, r.rank AS rank, r.memory_id AS memory_id, r.similarity AS similarity, "
    "r.content AS content, r.from_elsewhere AS from_elsewhere, (m.id IS NOT NULL) AS memory_exists, "
    "coalesce(m.is_active, 0) AS memory_active, coalesce(m.is_pinned, 0) AS memory_pinned, "
    "m.conversation_id AS memory_conversation_id "
    "FROM reply_recalls r LEFT JOIN memories m ON m.id = r.memory_id ";

Recall read_recall(Row& row) {
  Recall r;
  r.message_id = row.text("message_id");
  r.rank = row.integer("rank");
  r.memory_id = row.text("memory_id");
  r.similarity = row.real("similarity");
  r.content = row.optional_text("content");
  r.from_elsewhere = row.integer("from_elsewhere") != 0;
  r.memory_exists = row.integer("memory_exists") != 0;
  r.memory_active = row.integer("memory_active") != 0;
  r.memory_pinned = row.integer("memory_pinned") != 0;
  r.memory_conversation_id = row.optional_text("memory_conversation_id");
  return r;
}

ReplyPrompt read_prompt(Row& row) {
  ReplyPrompt p;
  p.message_id = row.text("message_id");
  p.base_prompt = row.text("base_prompt");
  p.instructions.answer_style = row.text("answer_style");
  p.instructions.about_user = row.text("about_user");
  p.instructions.source = row.optional_text("instructions_source");
  return p;
}

constexpr const char* kPromptColumns =
    "SELECT p.message_id AS message_id, p.base_prompt AS base_prompt, p.answer_style AS answer_style, "
    "p.about_user AS about_user, p.instructions_source AS instructions_source FROM reply_prompts p ";

// Puts each recall under its reply, keeping the replies' order.
std::vector<ReplyPrompt> attach(std::vector<ReplyPrompt> prompts, std::vector<Recall> recalls) {
  std::map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < prompts.size(); ++i) index.emplace(prompts[i].message_id, i);
  for (auto& recall : recalls) {
    auto found = index.find(recall.message_id);
    if (found != index.end()) prompts[found->second].recalls.push_back(std::move(recall));
  }
  return prompts;
}

// SQLite stores a NaN REAL as NULL; a similarity that is not a number (only
// possible from a damaged embedding) is kept as 0.
double storable(float similarity) { return std::isfinite(similarity) ? similarity : 0.0; }

}  // namespace

Result<void> insert_reply_prompt(Connection& c, const std::string& message_id, const std::string& base_prompt,
                                 const std::vector<ScoredMemory>& recalled, const SentInstructions& instructions) {
  auto prompt = c.execute(
      "INSERT INTO reply_prompts (message_id, base_prompt, answer_style, about_user, instructions_source) "
      "VALUES (?, ?, ?, ?, ?)",
      message_id, base_prompt, instructions.answer_style, instructions.about_user, instructions.source);
  if (!prompt.ok()) return prompt.error();
  for (std::size_t i = 0; i < recalled.size(); ++i) {
    // The text as it was sent, unless the memory has been deleted since:
    // then nothing of it may be written again.
    auto stored = c.execute(
        "INSERT INTO reply_recalls (message_id, rank, memory_id, similarity, content, from_elsewhere) "
        "SELECT ?1, ?2, ?3, ?4, CASE WHEN EXISTS (SELECT 1 FROM memories WHERE id = ?3) THEN ?5 END, ?6",
        message_id, static_cast<std::int64_t>(i + 1), recalled[i].memory.id, storable(recalled[i].similarity),
        recalled[i].memory.content, recalled[i].from_elsewhere ? 1 : 0);
    if (!stored.ok()) return stored.error();
  }
  return {};
}

Result<std::vector<ReplyPrompt>> read_all_reply_prompts(Connection& conn) {
  auto prompts = query_all<ReplyPrompt>(
      conn, std::string(kPromptColumns) + "JOIN messages msg ON msg.id = p.message_id ORDER BY msg.timestamp ASC, msg.rowid ASC",
      read_prompt);
  if (!prompts.ok()) return prompts.error();
  auto recalls = query_all<Recall>(conn, std::string(kRecallColumns) + "ORDER BY r.message_id, r.rank", read_recall);
  if (!recalls.ok()) return recalls.error();
  return attach(std::move(prompts).value(), std::move(recalls).value());
}

Result<std::vector<ReplyPrompt>> Database::get_reply_prompts(const std::string& conversation_id) {
  auto conn = acquire();
  if (!conn.ok()) return conn.error();
  Connection& c = *conn.value();
  auto prompts = query_all<ReplyPrompt>(c,
                                        std::string(kPromptColumns) +
                                            "JOIN messages msg ON msg.id = p.message_id WHERE msg.conversation_id = ? "
                                            "ORDER BY msg.timestamp ASC, msg.rowid ASC",
                                        read_prompt, conversation_id);
  if (!prompts.ok()) return prompts.error();
  auto recalls = query_all<Recall>(c,
                                   std::string(kRecallColumns) +
                                       "JOIN messages msg ON msg.id = r.message_id WHERE msg.conversation_id = ? "
                                       "ORDER BY r.message_id, r.rank",
                                   read_recall, conversation_id);
  if (!recalls.ok()) return recalls.error();
  return attach(std::move(prompts).value(), std::move(recalls).value());
}

Result<std::optional<ReplyPrompt>> Database::get_reply_prompt(const std::string& message_id) {
  auto conn = acquire();
  if (!conn.ok()) return conn.error();
  Connection& c = *conn.value();
  auto prompts =
      query_all<ReplyPrompt>(c, std::string(kPromptColumns) + "WHERE p.message_id = ?", read_prompt, message_id);
  if (!prompts.ok()) return prompts.error();
  if (prompts.value().empty()) return std::optional<ReplyPrompt>();
  auto recalls = query_all<Recall>(c, std::string(kRecallColumns) + "WHERE r.message_id = ? ORDER BY r.rank",
                                   read_recall, message_id);
  if (!recalls.ok()) return recalls.error();
  ReplyPrompt prompt = std::move(prompts.value().front());
  prompt.recalls = std::move(recalls).value();
  return std::optional<ReplyPrompt>(std::move(prompt));
}

Result<Message> Database::create_reply_with_recalls(const std::string& conversation_id, const std::string& content,
                                                    bool stopped, const std::string& base_prompt,
                                                    const std::vector<ScoredMemory>& recalled,
                                                    const SentInstructions& instructions) {
  auto conn = acquire();
  if (!conn.ok()) return conn.error();
  Connection& c = *conn.value();
  auto transaction = Transaction::begin(c);
  if (!transaction.ok()) return transaction.error();

  Message m;
  m.id = new_uuid_v4();
  m.conversation_id = conversation_id;
  m.role = "assistant";
  m.content = content;
  m.timestamp = unix_seconds_now();
  m.stopped = stopped;
  auto inserted = c.execute(
      "INSERT INTO messages (id, conversation_id, role, content, timestamp, stopped) VALUES (?, ?, ?, ?, ?, ?)", m.id,
      m.conversation_id, m.role, m.content, m.timestamp, m.stopped ? 1 : 0);
  if (!inserted.ok()) return inserted.error();
  auto touched = c.execute("UPDATE conversations SET updated_at = ? WHERE id = ?", m.timestamp, conversation_id);
  if (!touched.ok()) return touched.error();
  auto prompt = insert_reply_prompt(c, m.id, base_prompt, recalled, instructions);
  if (!prompt.ok()) return prompt.error();
  auto committed = transaction.value().commit();
  if (!committed.ok()) return committed.error();
  return m;
}

Result<void> Database::set_memory_pinned(const std::string& id, bool pinned) {
  auto conn = acquire();
  if (!conn.ok()) return conn.error();
  auto found = query_all<std::int64_t>(*conn.value(), "SELECT 1 AS one FROM memories WHERE id = ?",
                                       [](Row& row) { return row.integer("one"); }, id);
  if (!found.ok()) return found.error();
  if (found.value().empty()) return make_error("Memory not found");
  return conn.value()->execute("UPDATE memories SET is_pinned = ? WHERE id = ?", pinned ? 1 : 0, id);
}

Result<std::vector<MemoryWithTitle>> Database::get_all_memories(bool pinned_only) {
  auto conn = acquire();
  if (!conn.ok()) return conn.error();
  std::string sql =
      "SELECT m.id AS id, m.content AS content, NULL AS embedding, m.conversation_id AS conversation_id, "
      "m.source_message_id AS source_message_id, m.created_at AS created_at, "
      "m.last_message_index AS last_message_index, m.is_active AS is_active, m.is_pinned AS is_pinned, "
      "c.title AS conversation_title FROM memories m LEFT JOIN conversations c ON c.id = m.conversation_id ";
  if (pinned_only) sql += "WHERE m.is_pinned = 1 ";
  sql += "ORDER BY m.created_at DESC, m.rowid DESC";
  return query_all<MemoryWithTitle>(*conn.value(), sql, [](Row& row) {
    MemoryWithTitle entry;
    entry.memory = read_memory(row);
    entry.conversation_title = row.optional_text("conversation_title");
    return entry;
  });
}

Result<std::optional<std::int64_t>> Database::get_forgotten_coverage(const std::string& conversation_id) {
  auto conn = acquire();
  if (!conn.ok()) return conn.error();
  auto rows = query_all<std::int64_t>(*conn.value(),
                                      "SELECT last_message_index FROM memory_coverage WHERE conversation_id = ?",
                                      [](Row& row) { return row.integer("last_message_index"); }, conversation_id);
  if (!rows.ok()) return rows.error();
  if (rows.value().empty()) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(rows.value().front());
}

Result<void> Database::forget_memory(const std::string& id) {
  auto forgotten = forget_memories(*this, {id});
  if (!forgotten.ok()) return forgotten.error();
  return {};
}

Result<std::int64_t> forget_memories(Database& db, const std::vector<std::string>& ids) {
  auto conn = db.acquire();
  if (!conn.ok()) return conn.error();
  Connection& c = *conn.value();
  // Zeroes what the deletes free instead of leaving it in free pages. Left
  // on for this pooled connection: it costs a little speed, not correctness.
  auto zeroing = c.execute("PRAGMA secure_delete = ON");
  if (!zeroing.ok()) return zeroing.error();
  std::int64_t forgotten = 0;
  {
    auto transaction = Transaction::begin(c);
    if (!transaction.ok()) return transaction.error();
    for (const auto& id : ids) {
      // The stretch it covered stays covered: the conversation's coverage
      // moves up to it (never down). A memory without an index or without a
      // conversation covers nothing known.
      auto covered = c.execute(
          "INSERT INTO memory_coverage (conversation_id, last_message_index) "
          "SELECT m.conversation_id, m.last_message_index FROM memories m "
          "WHERE m.id = ? AND m.last_message_index IS NOT NULL "
          "AND EXISTS (SELECT 1 FROM conversations WHERE id = m.conversation_id) "
          "ON CONFLICT(conversation_id) DO UPDATE SET last_message_index = "
          "max(last_message_index, excluded.last_message_index)",
          id);
      if (!covered.ok()) return covered.error();
      auto recalled = c.execute("UPDATE reply_recalls SET content = NULL WHERE memory_id = ?", id);
      if (!recalled.ok()) return recalled.error();
      // The earlier versions of replies too.
      auto versions = c.execute("UPDATE version_recalls SET content = NULL WHERE memory_id = ?", id);
      if (!versions.ok()) return versions.error();
      auto deleted = c.execute("DELETE FROM memories WHERE id = ?", id);
      if (!deleted.ok()) return deleted.error();
      forgotten += sqlite3_changes(c.handle());
    }
    // The word indexes keep a deleted row's words in their older segments
    // until those are merged: merge them now, once for the whole batch.
    auto words = c.execute("INSERT INTO memory_words(memory_words) VALUES ('optimize')");
    if (!words.ok()) return words.error();
    auto trigrams = c.execute("INSERT INTO memory_cjk(memory_cjk) VALUES ('optimize')");
    if (!trigrams.ok()) return trigrams.error();
    auto committed = transaction.value().commit();
    if (!committed.ok()) return committed.error();
  }
  // The file uses SQLite's rollback journal, whose copy of the old pages is
  // gone with the commit; should it ever be switched to a write-ahead log,
  // this copies the zeroed pages into the file and empties the log. A
  // reader elsewhere can keep that from finishing; the next automatic
  // checkpoint then completes it, so that is not this deletion's failure.
  (void)c.execute("PRAGMA wal_checkpoint(TRUNCATE)");
  return forgotten;
}

}  // namespace quillo::db
