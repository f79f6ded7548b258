// Custom instructions of a conversation and versions of a reply.
#include <sqlite3.h>

#include <string>
#include <vector>

#include "common/ids.h"
#include "db/database.h"
#include "db/row_mapping.h"

namespace quillo::db {

namespace {

// Reads one message by id through read_message; an unknown id gives an empty optional, not an
// error, and each caller below passes that emptiness on to its own caller.
Result<std::optional<Message>> read_message_by_id(Connection& c, const std::string& message_id) {
  auto rows = query_all<Message>(
      c, "SELECT id, conversation_id, role, content, timestamp, stopped FROM messages WHERE id = ?", read_message,
      message_id);
  if (!rows.ok()) return rows.error();
  if (rows.value().empty()) return std::optional<Message>();
  return std::optional<Message>(std::move(rows.value().front()));
}

// Runs a query whose single column is named value, with message_id as its only parameter, and
// returns the first row's integer. No rows yields 0, while a row holding NULL fails through
// Row::integer.
Result<std::int64_t> single_integer(Connection& c, const std::string& sql, const std::string& message_id) {
  auto rows = query_all<std::int64_t>(c, sql, [](Row& row) { return row.integer("value"); }, message_id);
  if (!rows.ok()) return rows.error();
  return rows.value().empty() ? std::int64_t{0} : rows.value().front();
}

// Puts the version shown (text, stop mark, prompt and recalls) aside as a
// version under its own number; the messages row is then the caller's to
// fill.
Result<void> set_shown_aside(Connection& c, const std::string& message_id) {
  // Copies the shown text under the message's current version number, together with the prompt it
  // was built from. The LEFT JOIN keeps a reply that has no prompt row: it is stored with a NULL
  // base_prompt and empty style texts, and show_reply_version reads that as no prompt to restore.
  auto kept = c.execute(
      "INSERT INTO message_versions (message_id, version, content, stopped, base_prompt, answer_style, about_user, "
      "instructions_source) "
      "SELECT m.id, m.version, m.content, m.stopped, p.base_prompt, coalesce(p.answer_style, ''), "
      "coalesce(p.about_user, ''), p.instructions_source FROM messages m "
      "LEFT JOIN reply_prompts p ON p.message_id = m.id WHERE m.id = ?",
      message_id);
  if (!kept.ok()) return kept.error();
  // The recalls take the version number from messages, so they pair with the version row just
  // stored. This copy must come before the delete below, which removes them.
  auto recalls = c.execute(
      "INSERT INTO version_recalls (message_id, version, rank, memory_id, similarity, content, from_elsewhere) "
      "SELECT r.message_id, m.version, r.rank, r.memory_id, r.similarity, r.content, r.from_elsewhere "
      "FROM reply_recalls r JOIN messages m ON m.id = r.message_id WHERE r.message_id = ?",
      message_id);
  if (!recalls.ok()) return recalls.error();
  // The prompt's recalls go with it (ON DELETE CASCADE).
  return c.execute("DELETE FROM reply_prompts WHERE message_id = ?", message_id);
}

// A memory whose stretch reached the reply was made from a text that is no
// longer shown: its stretch (and a forgotten memory's coverage) now ends
// before the reply, so the version shown is condensed by the next memory.
Result<void> uncover_from(Connection& c, const Message& reply) {
  // Counts the conversation's messages ordered before the reply, by timestamp and then rowid for
  // ties, which gives the reply's 0-based position. count(*) always yields one row, so front() has
  // a value.
  auto index = query_all<std::int64_t>(
      c,
      "SELECT count(*) AS value FROM messages o JOIN messages m ON m.id = ?1 "
      "WHERE o.conversation_id = m.conversation_id AND (o.timestamp < m.timestamp OR "
      "(o.timestamp = m.timestamp AND o.rowid < m.rowid))",
      [](Row& row) { return row.integer("value"); }, reply.id);
  if (!index.ok()) return index.error();
  const std::int64_t at = index.value().front();
  // Example: the reply is at position 4, so memories ending at 4 or later are cut back to end at
  // 3, and the replaced text is no longer counted as condensed.
  auto memories = c.execute(
      "UPDATE memories SET last_message_index = ?1 - 1 WHERE conversation_id = ?2 AND last_message_index >= ?1", at,
      reply.conversation_id);
  if (!memories.ok()) return memories.error();
  return c.execute(
      "UPDATE memory_coverage SET last_message_index = ?1 - 1 WHERE conversation_id = ?2 AND last_message_index >= ?1",
      at, reply.conversation_id);
}

}  // namespace

Result<std::optional<InstructionTexts>> Database::get_conversation_instructions(const std::string& conversation_id) {
  auto conn = acquire();
  if (!conn.ok()) return conn.error();
  auto rows = query_all<InstructionTexts>(
      *conn.value(), "SELECT answer_style, about_user FROM conversation_instructions WHERE conversation_id = ?",
      [](Row& row) { return InstructionTexts{row.text("answer_style"), row.text("about_user")}; }, conversation_id);
  if (!rows.ok()) return rows.error();
  if (rows.value().empty()) return std::optional<InstructionTexts>();
  return std::optional<InstructionTexts>(std::move(rows.value().front()));
}

// The INSERT ... SELECT stores nothing when no conversation has that id, so the change count is 0
// and the result is false. An existing row is overwritten by the upsert, which counts as a change
// and gives true.
Result<bool> Database::set_conversation_instructions(const std::string& conversation_id,
                                                      const InstructionTexts& texts) {
  auto conn = acquire();
  if (!conn.ok()) return conn.error();
  Connection& c = *conn.value();
  auto stored = c.execute(
      "INSERT INTO conversation_instructions (conversation_id, answer_style, about_user) "
      "SELECT id, ?2, ?3 FROM conversations WHERE id = ?1 "
      "ON CONFLICT(conversation_id) DO UPDATE SET answer_style = excluded.answer_style, "
      "about_user = excluded.about_user",
      conversation_id, texts.answer_style, texts.about_user);
  if (!stored.ok()) return stored.error();
  return sqlite3_changes(c.handle()) > 0;
}

Result<void> Database::clear_conversation_instructions(const std::string& conversation_id) {
  auto conn = acquire();
  if (!conn.ok()) return conn.error();
  return conn.value()->execute("DELETE FROM conversation_instructions WHERE conversation_id = ?", conversation_id);
}

Result<std::optional<std::string>> Database::get_message_conversation(const std::string& message_id) {
  auto conn = acquire();
  if (!conn.ok()) return conn.error();
  auto found = read_message_by_id(*conn.value(), message_id);
  if (!found.ok()) return found.error();
  if (!found.value()) return std::optional<std::string>();
  return std::optional<std::string>(found.value()->conversation_id);
}

// The inner join lists only replies with at least one kept version. total adds 1 for the shown
// version, which lives in messages and not in message_versions, so two kept versions give total 3.
Result<std::vector<ReplyVersions>> Database::get_reply_versions(const std::string& conversation_id) {
  auto conn = acquire();
  if (!conn.ok()) return conn.error();
  return query_all<ReplyVersions>(
      *conn.value(),
      "SELECT m.id AS message_id, m.version AS shown, count(v.version) + 1 AS total FROM messages m "
      "JOIN message_versions v ON v.message_id = m.id WHERE m.conversation_id = ? "
      "GROUP BY m.id ORDER BY m.timestamp ASC, m.rowid ASC",
      [](Row& row) {
        return ReplyVersions{row.text("message_id"), row.integer("shown"), row.integer("total")};
      },
      conversation_id);
}

// Makes a draft the shown version inside one transaction: the shown text is set aside, the
// messages row takes the draft under a fresh number, its prompt is stored, the conversation is
// touched and covering memories are cut back. Any failed step returns early, and the Transaction
// destructor rolls the whole change back.
Result<std::optional<Message>> Database::add_reply_version(const std::string& message_id,
                                                           const ReplyVersionDraft& draft) {
  auto conn = acquire();
  if (!conn.ok()) return conn.error();
  Connection& c = *conn.value();
  auto transaction = Transaction::begin(c);
  if (!transaction.ok()) return transaction.error();

  auto found = read_message_by_id(c, message_id);
  // An unknown message returns the empty optional unchanged, and nothing is written.
  if (!found.ok() || !found.value()) return found;
  Message reply = std::move(*found.value());

  auto aside = set_shown_aside(c, message_id);
  if (!aside.ok()) return aside.error();
  // set_shown_aside has just stored the shown version, so max() sees at least one row and is not
  // NULL. Example: versions 1 and 3 are kept and 2 is shown; after the aside max is 3, so the
  // draft becomes version 4.
  auto newest = single_integer(c, "SELECT max(version) AS value FROM message_versions WHERE message_id = ?", message_id);
  if (!newest.ok()) return newest.error();
  const std::int64_t number = newest.value() + 1;
  auto shown = c.execute("UPDATE messages SET content = ?, stopped = ?, version = ? WHERE id = ?", draft.content,
                         draft.stopped ? 1 : 0, number, message_id);
  if (!shown.ok()) return shown.error();
  auto prompt = insert_reply_prompt(c, message_id, draft.base_prompt, draft.recalled, draft.instructions);
  if (!prompt.ok()) return prompt.error();
  auto touched = c.execute("UPDATE conversations SET updated_at = ? WHERE id = ?", unix_seconds_now(),
                           reply.conversation_id);
  if (!touched.ok()) return touched.error();
  auto uncovered = uncover_from(c, reply);
  if (!uncovered.ok()) return uncovered.error();
  auto committed = transaction.value().commit();
  if (!committed.ok()) return committed.error();

  // The result is the message read before the change with the draft's text and stop mark put in,
  // not a fresh read.
  reply.content = draft.content;
  reply.stopped = draft.stopped;
  return std::optional<Message>(std::move(reply));
}

// Swaps a kept version into the messages row: the shown one is set aside under its own number, and
// the chosen one leaves message_versions with its prompt and recalls. Example: 3 is shown and 1
// and 2 are kept; showing 1 leaves 2 and 3 kept. An unknown message or version returns an empty
// optional and changes nothing.
Result<std::optional<Message>> Database::show_reply_version(const std::string& message_id, std::int64_t version) {
  auto conn = acquire();
  if (!conn.ok()) return conn.error();
  Connection& c = *conn.value();
  auto transaction = Transaction::begin(c);
  if (!transaction.ok()) return transaction.error();

  auto found = read_message_by_id(c, message_id);
  if (!found.ok() || !found.value()) return found;
  auto current = single_integer(c, "SELECT version AS value FROM messages WHERE id = ?", message_id);
  if (!current.ok()) return current.error();
  // Returning here ends the transaction unused, so the destructor's rollback has nothing to undo.
  if (current.value() == version) return found;  // already shown
  auto kept = query_all<std::int64_t>(
      c, "SELECT 1 AS value FROM message_versions WHERE message_id = ? AND version = ?",
      [](Row& row) { return row.integer("value"); }, message_id, version);
  if (!kept.ok()) return kept.error();
  if (kept.value().empty()) return std::optional<Message>();

  // The aside must come first: it deletes the shown prompt row, so after the swap reply_prompts
  // holds only the chosen version's prompt.
  auto aside = set_shown_aside(c, message_id);
  if (!aside.ok()) return aside.error();
  auto shown = c.execute(
      "UPDATE messages SET content = v.content, stopped = v.stopped, version = v.version "
      "FROM (SELECT content, stopped, version FROM message_versions WHERE message_id = ?1 AND version = ?2) AS v "
      "WHERE id = ?1",
      message_id, version);
  if (!shown.ok()) return shown.error();
  // A version stored with a NULL base_prompt restores no prompt, and the reply is left without
  // one.
  auto prompt = c.execute(
      "INSERT INTO reply_prompts (message_id, base_prompt, answer_style, about_user, instructions_source) "
      "SELECT message_id, base_prompt, answer_style, about_user, instructions_source FROM message_versions "
      "WHERE message_id = ?1 AND version = ?2 AND base_prompt IS NOT NULL",
      message_id, version);
  if (!prompt.ok()) return prompt.error();
  // Recalls are restored after their prompt, since they are removed along with it. They must also
  // be copied before the version row is deleted, because that delete takes its version_recalls
  // away.
  auto recalls = c.execute(
      "INSERT INTO reply_recalls (message_id, rank, memory_id, similarity, content, from_elsewhere) "
      "SELECT message_id, rank, memory_id, similarity, content, from_elsewhere FROM version_recalls "
      "WHERE message_id = ?1 AND version = ?2",
      message_id, version);
  if (!recalls.ok()) return recalls.error();
  // Its recalls go with it (ON DELETE CASCADE).
  auto taken = c.execute("DELETE FROM message_versions WHERE message_id = ? AND version = ?", message_id, version);
  if (!taken.ok()) return taken.error();
  // Positions depend only on timestamp and rowid, which the swap leaves unchanged, so the message
  // read before the swap gives the same position.
  auto uncovered = uncover_from(c, *found.value());
  if (!uncovered.ok()) return uncovered.error();
  auto committed = transaction.value().commit();
  if (!committed.ok()) return committed.error();
  // The row is read again after the commit, so the caller gets it as stored, with the chosen
  // version's text.
  return read_message_by_id(c, message_id);
}

}  // namespace quillo::db
