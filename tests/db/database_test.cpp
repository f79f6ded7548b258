/*
 * Tests the SQLite-backed Database: opening and migrating the file, creating and listing
 * conversations, messages, memories and attachments, how lists are ordered, how deletes cascade,
 * the exact error text that comes back, and the JSON shape of each record. Each fixture test opens
 * a fresh database file in its own temporary directory. RawDb is a second, direct connection to
 * the same file. Tests use it to pin timestamps, add triggers or corrupt column types behind the
 * API, and then check what the API does with that state. must() unwraps a Result, so a failing
 * call ends the test with the database's own message.
 */
#include "db/database.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "common/ids.h"
#include "common/json_text.h"
#include "db/migrations.h"
#include "test_support.h"

namespace quillo::db {
namespace {

using testing::RawDb;
using testing::Rows;
using testing::TempDir;
using testing::read_bytes;

// Matches only lowercase hex, with version nibble 4 leading the third group and 8, 9, a or b
// leading the fourth. std::regex_match requires the whole id to match, not a substring.
const std::regex kUuidV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// Throws std::runtime_error carrying the Result's message, so gtest reports the failing test with
// the database text. On success it moves the value out of the Result.
template <class T>
T must(Result<T> result) {
  if (!result.ok()) throw std::runtime_error(result.message());
  return std::move(result).value();
}

// Overload for calls that report only success or failure.
void must(Result<void> result) {
  if (!result.ok()) throw std::runtime_error(result.message());
}

// Keeps list order, so order checks compare ids instead of whole records.
template <class T>
std::vector<std::string> ids_of(const std::vector<T>& records) {
  std::vector<std::string> ids;
  for (const auto& r : records) ids.push_back(r.id);
  return ids;
}

// Members are destroyed in reverse order of declaration. db_ is declared last, so the database is
// closed before path_ and dir_ go away.
class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("quillo_default.db");
    db_ = must(Database::open(path_));
  }

  // Builds an attachment but does not store it; callers pass it to save_attachment. The id is
  // fresh on each call and file_path is derived from it, so two calls never collide on id.
  Attachment attachment_for(const std::string& message_id, std::string name = "photo.png") {
    Attachment a;
    a.id = new_uuid_v4();
    a.message_id = message_id;
    a.file_path = "attachments/" + a.id + ".png";
    a.file_name = std::move(name);
    a.mime_type = "image/png";
    a.file_size = 1234;
    a.thumbnail_data = "data:image/jpeg;base64,AAAA";
    a.created_at = unix_seconds_now();
    return a;
  }

  TempDir dir_;
  std::string path_;
  std::unique_ptr<Database> db_;
};

TEST(DatabaseOpen, CreatesMigratesAndNamesTheFile) {
  TempDir dir;
  const auto path = dir.file("quillo_default.db");
  EXPECT_EQ(connection_address(path), "sqlite://" + path + "?mode=rwc");
  {
    // The scope closes this connection before RawDb and read_bytes look at the file.
    auto db = Database::open(path);
    ASSERT_TRUE(db.ok()) << db.message();
    EXPECT_EQ(db.value()->address(), "sqlite://" + path + "?mode=rwc");
  }
  Rows applied;
  for (const auto& m : builtin_migrations()) applied.push_back({std::to_string(m.version), "1"});
  EXPECT_EQ(RawDb(path).query("SELECT version, success FROM _schema_migrations ORDER BY version"), applied);

  // A second start changes nothing in the file.
  const auto bytes = read_bytes(path);
  {
    auto db = Database::open(path);
    ASSERT_TRUE(db.ok()) << db.message();
  }
  EXPECT_EQ(read_bytes(path), bytes);
}

// Two failures. A path in a missing directory fails with SQLite code 14. A file that records an
// applied migration the code does not know about is refused, and the refusal writes nothing to the
// file.
TEST(DatabaseOpen, ReturnsTheFirstError) {
  TempDir dir;
  auto missing_dir = Database::open(dir.file("no-such-dir/quillo_default.db"));
  ASSERT_FALSE(missing_dir.ok());
  EXPECT_EQ(missing_dir.message(), "error returned from database: (code: 14) unable to open database file");

  const auto path = dir.file("newer.db");
  ASSERT_TRUE(Database::open(path).ok());
  // Fakes a migration row written by a newer schema, straight into the bookkeeping table.
  RawDb(path).exec("INSERT INTO _schema_migrations (version, description, success, checksum, execution_time) "
                   "VALUES (999, 'newer', TRUE, X'00', 1)");
  const auto bytes = read_bytes(path);
  auto newer = Database::open(path);
  ASSERT_FALSE(newer.ok());
  EXPECT_EQ(newer.message(), "migration 999 was previously applied but is missing in the resolved migrations");
  EXPECT_EQ(read_bytes(path), bytes);
}

// An empty title is accepted as is. created_at must fall between the clock readings taken just
// before and just after the call, and updated_at starts equal to it.
TEST_F(DatabaseTest, ConversationsAreCreatedListedAndRetitled) {
  const auto before = unix_seconds_now();
  Conversation untitled = must(db_->create_conversation(""));
  const auto after = unix_seconds_now();
  EXPECT_TRUE(std::regex_match(untitled.id, kUuidV4)) << untitled.id;
  EXPECT_EQ(untitled.title, "");
  EXPECT_GE(untitled.created_at, before);
  EXPECT_LE(untitled.created_at, after);
  EXPECT_EQ(untitled.updated_at, untitled.created_at);

  Conversation other = must(db_->create_conversation("Trip to Rome"));
  EXPECT_NE(other.id, untitled.id);

  auto listed = must(db_->get_conversations());
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(to_json(listed[0]), to_json(untitled));  // same second: insertion order
  EXPECT_EQ(to_json(listed[1]), to_json(other));

  RawDb raw(path_);
  // Both timestamps are pinned to 100 so the rename's effect can be seen. created_at must stay
  // 100, while updated_at must rise to at least before; the SQL comparison returns 1 when it does.
  raw.exec("UPDATE conversations SET created_at = 100, updated_at = 100");
  must(db_->update_conversation_title(untitled.id, "Renamed"));
  EXPECT_EQ(raw.query("SELECT title, created_at, updated_at >= " + std::to_string(before) +
                      " FROM conversations WHERE id = '" + untitled.id + "'"),
            (Rows{{"Renamed", "100", "1"}}));
}

// The list is sorted newest updated_at first. A new message or a title change both refresh the
// conversation's updated_at, while created_at is left untouched.
TEST_F(DatabaseTest, NewMessageOrTitleMovesConversationToTop) {
  Conversation a = must(db_->create_conversation("a"));
  Conversation b = must(db_->create_conversation("b"));
  RawDb raw(path_);
  // Giving a 100 and b 200 makes b the newest, whatever second they were created in.
  raw.exec("UPDATE conversations SET updated_at = 100 WHERE id = '" + a.id + "'");
  raw.exec("UPDATE conversations SET updated_at = 200 WHERE id = '" + b.id + "'");
  EXPECT_EQ(ids_of(must(db_->get_conversations())), (std::vector<std::string>{b.id, a.id}));

  const auto before = unix_seconds_now();
  must(db_->create_message(a.id, "user", "hello"));
  auto listed = must(db_->get_conversations());
  EXPECT_EQ(ids_of(listed), (std::vector<std::string>{a.id, b.id}));
  EXPECT_GE(listed[0].updated_at, before);
  EXPECT_EQ(listed[0].created_at, a.created_at);

  // Puts a back to 100 so that only the title change on b can bring b to the top.
  raw.exec("UPDATE conversations SET updated_at = 100 WHERE id = '" + a.id + "'");
  must(db_->update_conversation_title(b.id, "b2"));
  EXPECT_EQ(ids_of(must(db_->get_conversations())), (std::vector<std::string>{b.id, a.id}));
}

// A name given by hand is kept: automatic titles after it are refused in
// the same statement, and the rename leaves the list order alone.
TEST_F(DatabaseTest, ATitleSetByHandIsNeverReplacedByAnAutomaticOne) {
  Conversation a = must(db_->create_conversation("New Conversation"));
  Conversation b = must(db_->create_conversation("Other"));
  RawDb raw(path_);
  // b starts on top, so any move of a to the top must come from the call under test.
  raw.exec("UPDATE conversations SET updated_at = 100 WHERE id = '" + a.id + "'");
  raw.exec("UPDATE conversations SET updated_at = 200 WHERE id = '" + b.id + "'");

  EXPECT_FALSE(must(db_->title_set_by_hand(a.id)));
  EXPECT_TRUE(must(db_->set_automatic_title(a.id, "Automatic one")));
  EXPECT_EQ(must(db_->get_conversations()).at(0).id, a.id);  // an automatic title moves it up
  // Puts a back below b before the hand rename. The rename is then expected to leave updated_at at
  // 100, so the order stays b, a.
  raw.exec("UPDATE conversations SET updated_at = 100 WHERE id = '" + a.id + "'");

  // rename_conversation returns the updated record, or nothing when the id is unknown. It also
  // sets the flag that title_set_by_hand reads.
  auto renamed = must(db_->rename_conversation(a.id, "Mine"));
  ASSERT_TRUE(renamed.has_value());
  EXPECT_EQ(renamed->title, "Mine");
  EXPECT_EQ(renamed->updated_at, 100);
  EXPECT_EQ(ids_of(must(db_->get_conversations())), (std::vector<std::string>{b.id, a.id}));
  EXPECT_TRUE(must(db_->title_set_by_hand(a.id)));

  // The refusal returns false rather than an error. Title, updated_at and the stored flag stay
  // exactly as the rename left them.
  EXPECT_FALSE(must(db_->set_automatic_title(a.id, "Automatic two")));
  EXPECT_EQ(raw.query("SELECT title, updated_at, title_set_by_hand FROM conversations WHERE id = '" + a.id + "'"),
            (Rows{{"Mine", "100", "1"}}));
  // The other conversation still takes automatic titles.
  EXPECT_TRUE(must(db_->set_automatic_title(b.id, "Its own")));
  EXPECT_EQ(raw.scalar("SELECT title FROM conversations WHERE id = '" + b.id + "'"), "Its own");

  // An unknown id is not an error for any of these three calls; each reports "nothing happened"
  // instead.
  const std::string unknown = new_uuid_v4();
  EXPECT_FALSE(must(db_->rename_conversation(unknown, "x")).has_value());
  EXPECT_FALSE(must(db_->title_set_by_hand(unknown)));
  EXPECT_FALSE(must(db_->set_automatic_title(unknown, "x")));
}

// The role CHECK accepts exactly "user", "assistant" and "system", case-sensitively, so "" and
// "User" fail. An unknown conversation id fails the foreign key. In every case the full database
// error text is compared.
TEST_F(DatabaseTest, MessagesAreStoredAndChecked) {
  Conversation c = must(db_->create_conversation("chat"));
  RawDb raw(path_);
  // Pins updated_at so the later check can tell whether a failed insert moved it.
  raw.exec("UPDATE conversations SET updated_at = 5");

  struct Case {
    std::string conversation_id;
    std::string role;
    std::string error;  // empty: accepted
  };
  const std::string check_failed =
      "error returned from database: (code: 275) CHECK constraint failed: role IN ('user', 'assistant', 'system')";
  const std::vector<Case> cases = {
      {c.id, "user", ""},
      {c.id, "assistant", ""},
      {c.id, "system", ""},
      {c.id, "bogus", check_failed},
      {c.id, "", check_failed},
      {c.id, "User", check_failed},
      {"no-such-conversation", "user", "error returned from database: (code: 787) FOREIGN KEY constraint failed"},
  };
  std::vector<Message> stored;
  // Accepted cases must return the stored message with a fresh UUID and a timestamp no earlier
  // than the call. Rejected cases must return the exact error text.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.role + " in " + k.conversation_id);
    const auto before = unix_seconds_now();
    auto made = db_->create_message(k.conversation_id, k.role, "text for " + k.role);
    if (k.error.empty()) {
      ASSERT_TRUE(made.ok()) << made.message();
      const Message& m = made.value();
      EXPECT_TRUE(std::regex_match(m.id, kUuidV4));
      EXPECT_EQ(m.conversation_id, k.conversation_id);
      EXPECT_EQ(m.role, k.role);
      EXPECT_EQ(m.content, "text for " + k.role);
      EXPECT_GE(m.timestamp, before);
      stored.push_back(m);
    } else {
      ASSERT_FALSE(made.ok());
      EXPECT_EQ(made.message(), k.error);
    }
  }
  // Failed inserts left nothing behind, not even a moved updated_at.
  raw.exec("UPDATE conversations SET updated_at = 5");
  // The conversation has just been reset to 5, so an updated_at still at 5 shows that the rejected
  // insert did not touch it. The count of 3 is the three accepted roles.
  EXPECT_FALSE(db_->create_message(c.id, "bogus", "x").ok());
  EXPECT_EQ(raw.scalar("SELECT updated_at FROM conversations"), "5");
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM messages"), "3");

  // get_messages must return the accepted messages in creation order, identical field by field to
  // what create_message returned.
  auto listed = must(db_->get_messages(c.id));
  ASSERT_EQ(listed.size(), stored.size());
  for (std::size_t i = 0; i < stored.size(); ++i) EXPECT_EQ(to_json(listed[i]), to_json(stored[i]));
}

// Any UPDATE on conversations aborts, so the updated_at refresh that follows the insert fails. The
// test requires that the call reports an error while the inserted message stays stored and
// updated_at stays at 5.
TEST_F(DatabaseTest, AMessageStaysStoredWhenMovingTheConversationFails) {
  Conversation c = must(db_->create_conversation("c"));
  RawDb raw(path_);
  raw.exec("UPDATE conversations SET updated_at = 5");
  raw.exec("CREATE TRIGGER frozen BEFORE UPDATE ON conversations BEGIN SELECT RAISE(ABORT, 'frozen'); END");

  auto made = db_->create_message(c.id, "user", "still here");
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.message(), "error returned from database: (code: 1811) frozen");
  auto listed = must(db_->get_messages(c.id));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].content, "still here");
  EXPECT_EQ(raw.scalar("SELECT updated_at FROM conversations"), "5");
}

// Each of the four lists must break ties on its timestamp by insertion order. times gives the i-th
// conversation, message, memory and attachment the same value. Five items share 10, so only the
// tie-break can order them.
TEST_F(DatabaseTest, ListsKeepInsertionOrderWithinTheSameSecond) {
  Conversation owner = must(db_->create_conversation("owner"));
  Message anchor = must(db_->create_message(owner.id, "user", "anchor"));
  const std::vector<int> times = {20, 10, 10, 10, 30, 10, 10};

  std::vector<std::string> conversations, messages, memories, attachments;
  for (std::size_t i = 0; i < times.size(); ++i) {
    conversations.push_back(must(db_->create_conversation("c" + std::to_string(i))).id);
    // Odd indexes get "assistant" and even ones "user".
    messages.push_back(must(db_->create_message(owner.id, i % 2 ? "assistant" : "user", "m")).id);
    // Arguments: content, no embedding, owning conversation, no source message, no message index.
    memories.push_back(must(db_->create_memory("fact", std::nullopt, owner.id, std::nullopt, std::nullopt)).id);
    Attachment a = attachment_for(anchor.id);
    must(db_->save_attachment(a));
    attachments.push_back(a.id);
  }
  RawDb raw(path_);
  // owner gets 1, below every other conversation, so it must be listed last.
  raw.exec("UPDATE conversations SET updated_at = 1 WHERE id = '" + owner.id + "'");
  for (std::size_t i = 0; i < times.size(); ++i) {
    const std::string t = std::to_string(times[i]);
    raw.exec("UPDATE conversations SET updated_at = " + t + " WHERE id = '" + conversations[i] + "'");
    raw.exec("UPDATE messages SET timestamp = " + t + " WHERE id = '" + messages[i] + "'");
    raw.exec("UPDATE memories SET created_at = " + t + " WHERE id = '" + memories[i] + "'");
    raw.exec("UPDATE message_attachments SET created_at = " + t + " WHERE id = '" + attachments[i] + "'");
  }
  // The anchor message gets timestamp 0, so it must come first among owner's messages.
  raw.exec("UPDATE messages SET timestamp = 0 WHERE id = '" + anchor.id + "'");

  auto pick = [](const std::vector<std::string>& ids, std::vector<int> order) {
    std::vector<std::string> out;
    for (int i : order) out.push_back(ids[i]);
    return out;
  };
  // Oldest first: 10s in insertion order (1, 2, 3, 5, 6), then 20 (0), then 30 (4).
  const std::vector<int> ascending = {1, 2, 3, 5, 6, 0, 4};
  // Newest first: 30 (index 4), then 20 (index 0). The five 10s follow in insertion order 1, 2, 3,
  // 5, 6, not reversed, even though the list is descending.
  auto expected_conversations = pick(conversations, {4, 0, 1, 2, 3, 5, 6});
  expected_conversations.push_back(owner.id);
  auto expected_messages = pick(messages, ascending);
  expected_messages.insert(expected_messages.begin(), anchor.id);

  EXPECT_EQ(ids_of(must(db_->get_conversations())), expected_conversations);
  EXPECT_EQ(ids_of(must(db_->get_messages(owner.id))), expected_messages);
  EXPECT_EQ(ids_of(must(db_->get_memories(owner.id))), pick(memories, ascending));
  EXPECT_EQ(ids_of(must(db_->get_attachments(anchor.id))), pick(attachments, ascending));

  // The last memory is the one with the largest created_at, so memories[4] at 30 wins. After the
  // re-timing, memories[1] and memories[3] tie at 30 and the later insert wins.
  auto last = must(db_->get_last_memory_for_conversation(owner.id));
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->id, memories[4]);
  raw.exec("UPDATE memories SET created_at = 10 WHERE id = '" + memories[4] + "'");
  raw.exec("UPDATE memories SET created_at = 30 WHERE id IN ('" + memories[1] + "', '" + memories[3] + "')");
  EXPECT_EQ(must(db_->get_last_memory_for_conversation(owner.id))->id, memories[3]);  // the later of the two
}

// Deleting doomed takes its messages, the attachment on m1 and the memory owned by doomed.
// pointing belongs to kept but cites m2, a message of doomed. unowned has no conversation and
// cites m1. Both survive with source_message_id cleared, which is why the memory count drops from
// 3 to 2.
TEST_F(DatabaseTest, DeletingAConversationTakesItsMessagesAttachmentsAndMemories) {
  Conversation doomed = must(db_->create_conversation("doomed"));
  Conversation kept = must(db_->create_conversation("kept"));
  Message m1 = must(db_->create_message(doomed.id, "user", "one"));
  Message m2 = must(db_->create_message(doomed.id, "assistant", "two"));
  Message kept_message = must(db_->create_message(kept.id, "user", "stay"));
  must(db_->save_attachment(attachment_for(m1.id)));
  Attachment kept_attachment = attachment_for(kept_message.id);
  must(db_->save_attachment(kept_attachment));
  must(db_->create_memory("doomed fact", std::nullopt, doomed.id, m1.id, 1));
  Memory pointing = must(db_->create_memory("kept fact", std::vector<std::uint8_t>{1, 2}, kept.id, m2.id, 0));
  Memory unowned = must(db_->create_memory("no conversation", std::nullopt, std::nullopt, m1.id, std::nullopt));

  ASSERT_TRUE(db_->delete_conversation(doomed.id).ok());

  EXPECT_EQ(ids_of(must(db_->get_conversations())), std::vector<std::string>{kept.id});
  EXPECT_TRUE(must(db_->get_messages(doomed.id)).empty());
  EXPECT_TRUE(must(db_->get_attachments(m1.id)).empty());
  EXPECT_TRUE(must(db_->get_memories(doomed.id)).empty());
  EXPECT_EQ(must(db_->get_memory_count()), 2);

  auto kept_memories = must(db_->get_memories(kept.id));
  ASSERT_EQ(kept_memories.size(), 1u);
  // The stored row now has a null source, so the expected record is brought in line before
  // comparing.
  pointing.source_message_id.reset();
  EXPECT_EQ(to_json(kept_memories[0]), to_json(pointing));
  RawDb raw(path_);
  // RawDb prints a null column as the text NULL.
  EXPECT_EQ(raw.query("SELECT content, source_message_id FROM memories WHERE id = '" + unowned.id + "'"),
            (Rows{{"no conversation", "NULL"}}));

  EXPECT_EQ(ids_of(must(db_->get_messages(kept.id))), std::vector<std::string>{kept_message.id});
  EXPECT_EQ(ids_of(must(db_->get_attachments(kept_message.id))), std::vector<std::string>{kept_attachment.id});
}

// A trigger that refuses any delete on conversations makes the whole delete fail. Messages and
// memories must still be there afterwards. Once the trigger is dropped, the same call succeeds.
TEST_F(DatabaseTest, DeletingAConversationIsAllOrNothing) {
  Conversation c = must(db_->create_conversation("guarded"));
  must(db_->create_message(c.id, "user", "hi"));
  must(db_->create_memory("fact", std::nullopt, c.id, std::nullopt, std::nullopt));
  RawDb raw(path_);
  raw.exec("CREATE TRIGGER refuse BEFORE DELETE ON conversations BEGIN SELECT RAISE(ABORT, 'refused'); END");

  auto deleted = db_->delete_conversation(c.id);
  ASSERT_FALSE(deleted.ok());
  EXPECT_EQ(deleted.message(), "error returned from database: (code: 1811) refused");
  EXPECT_EQ(must(db_->get_memories(c.id)).size(), 1u);  // the memories were deleted first, then restored
  EXPECT_EQ(must(db_->get_messages(c.id)).size(), 1u);

  raw.exec("DROP TRIGGER refuse");
  must(db_->delete_conversation(c.id));
  EXPECT_TRUE(must(db_->get_memories(c.id)).empty());
  EXPECT_TRUE(must(db_->get_conversations()).empty());
}

// Reads for an unknown id return empty results, and writes for it succeed. The JSON comparison at
// the end proves that none of these writes changed the stored conversation or memory.
TEST_F(DatabaseTest, UnknownIdsAreNotErrors) {
  Conversation c = must(db_->create_conversation("c"));
  Memory m = must(db_->create_memory("fact", std::nullopt, c.id, std::nullopt, std::nullopt));
  const std::string unknown = new_uuid_v4();

  EXPECT_TRUE(must(db_->get_messages(unknown)).empty());
  EXPECT_TRUE(must(db_->get_memories(unknown)).empty());
  EXPECT_TRUE(must(db_->get_attachments(unknown)).empty());
  EXPECT_FALSE(must(db_->get_last_memory_for_conversation(unknown)).has_value());
  EXPECT_TRUE(db_->delete_conversation(unknown).ok());
  EXPECT_TRUE(db_->update_conversation_title(unknown, "x").ok());
  EXPECT_TRUE(db_->delete_memory(unknown).ok());
  EXPECT_TRUE(db_->set_memory_active(unknown, false).ok());
  EXPECT_TRUE(db_->update_memory_with_embedding(unknown, "x", {1}).ok());

  // ...and they touched nothing.
  EXPECT_EQ(nlohmann::ordered_json(must(db_->get_conversations())),
            nlohmann::ordered_json(std::vector<Conversation>{c}));
  EXPECT_EQ(nlohmann::ordered_json(must(db_->get_memories(c.id))), nlohmann::ordered_json(std::vector<Memory>{m}));
}

TEST_F(DatabaseTest, MemoriesAreCreatedChangedAndCounted) {
  Conversation c = must(db_->create_conversation("c"));
  Message source = must(db_->create_message(c.id, "user", "I live in Oslo"));

  const auto before = unix_seconds_now();
  // Embedding bytes 0, 127 and 255 cover the low, middle and high byte values. A new memory starts
  // active.
  Memory full = must(db_->create_memory("Lives in Oslo", std::vector<std::uint8_t>{0, 127, 255}, c.id, source.id, 19));
  EXPECT_TRUE(std::regex_match(full.id, kUuidV4));
  EXPECT_EQ(full.content, "Lives in Oslo");
  EXPECT_EQ(full.embedding, (std::vector<std::uint8_t>{0, 127, 255}));
  EXPECT_EQ(full.conversation_id, c.id);
  EXPECT_EQ(full.source_message_id, source.id);
  EXPECT_EQ(full.last_message_index, 19);
  EXPECT_GE(full.created_at, before);
  EXPECT_TRUE(full.is_active);

  // Empty content and a present but empty embedding, with no source or index.
  Memory bare = must(db_->create_memory("", std::vector<std::uint8_t>{}, c.id, std::nullopt, std::nullopt));
  // A memory with no conversation is not returned by get_memories(c.id) but is still counted by
  // get_memory_count.
  Memory global = must(db_->create_memory("global", std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(bare.embedding, std::vector<std::uint8_t>{});  // empty, not absent

  auto listed = must(db_->get_memories(c.id));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(to_json(listed[0]), to_json(full));
  EXPECT_EQ(to_json(listed[1]), to_json(bare));
  // full and bare are likely created in the same second. The tie goes to the later insert, bare.
  EXPECT_EQ(to_json(*must(db_->get_last_memory_for_conversation(c.id))), to_json(bare));
  EXPECT_EQ(must(db_->get_memory_count()), 3);

  // Deactivating keeps the memory listed and counted. The stored column goes to 0 and back to 1.
  must(db_->set_memory_active(full.id, false));
  listed = must(db_->get_memories(c.id));
  EXPECT_FALSE(listed[0].is_active);
  EXPECT_TRUE(listed[1].is_active);
  EXPECT_EQ(must(db_->get_memory_count()), 3);  // inactive ones count too
  RawDb raw(path_);
  EXPECT_EQ(raw.scalar("SELECT is_active FROM memories WHERE id = '" + full.id + "'"), "0");
  must(db_->set_memory_active(full.id, true));
  EXPECT_EQ(raw.scalar("SELECT is_active FROM memories WHERE id = '" + full.id + "'"), "1");

  // Only a stored 1 reads as active.
  raw.exec("UPDATE memories SET is_active = 2 WHERE id = '" + full.id + "'");
  EXPECT_FALSE(must(db_->get_memories(c.id))[0].is_active);

  // Only content and embedding change. created_at and last_message_index keep their old values.
  must(db_->update_memory_with_embedding(full.id, "Lives in Bergen", {9, 8}));
  Memory updated = must(db_->get_memories(c.id))[0];
  EXPECT_EQ(updated.content, "Lives in Bergen");
  EXPECT_EQ(updated.embedding, (std::vector<std::uint8_t>{9, 8}));
  EXPECT_EQ(updated.created_at, full.created_at);
  EXPECT_EQ(updated.last_message_index, 19);

  must(db_->delete_memory(bare.id));
  EXPECT_EQ(ids_of(must(db_->get_memories(c.id))), std::vector<std::string>{full.id});
  EXPECT_EQ(must(db_->get_memory_count()), 2);
  // Deleting bare left the global memory in place.
  EXPECT_EQ(raw.scalar("SELECT content FROM memories WHERE id = '" + global.id + "'"), "global");

  // The conversation exists but the source message does not, so the source foreign key fails.
  auto dangling = db_->create_memory("x", std::nullopt, c.id, "no-such-message", std::nullopt);
  ASSERT_FALSE(dangling.ok());
  EXPECT_EQ(dangling.message(), "error returned from database: (code: 787) FOREIGN KEY constraint failed");
}

TEST_F(DatabaseTest, AttachmentsAreSavedAndRead) {
  Conversation c = must(db_->create_conversation("c"));
  Message m = must(db_->create_message(c.id, "user", "look"));
  Attachment with_thumbnail = attachment_for(m.id, "a.png");
  Attachment without = attachment_for(m.id, "b.png");
  // Covers an absent thumbnail and a zero size; both must read back exactly as saved.
  without.thumbnail_data.reset();
  without.file_size = 0;
  must(db_->save_attachment(with_thumbnail));
  must(db_->save_attachment(without));

  auto listed = must(db_->get_attachments(m.id));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(to_json(listed[0]), to_json(with_thumbnail));
  EXPECT_EQ(to_json(listed[1]), to_json(without));

  auto orphan = db_->save_attachment(attachment_for("no-such-message"));
  ASSERT_FALSE(orphan.ok());
  EXPECT_EQ(orphan.message(), "error returned from database: (code: 787) FOREIGN KEY constraint failed");
  // Saving the same record twice fails on the primary key of message_attachments.
  auto duplicate = db_->save_attachment(with_thumbnail);
  ASSERT_FALSE(duplicate.ok());
  EXPECT_EQ(duplicate.message(),
            "error returned from database: (code: 1555) UNIQUE constraint failed: message_attachments.id");
}

// Each case writes a value of the wrong SQLite type into one column through RawDb. The read that
// decodes that column must then fail, with an error that names the column and both types. After
// each case every damaged column is reset, so cases stay independent.
TEST_F(DatabaseTest, WrongTypeInAColumnFailsTheOperation) {
  Conversation c = must(db_->create_conversation("c"));
  Message m = must(db_->create_message(c.id, "user", "hi"));
  must(db_->create_memory("fact", std::nullopt, c.id, std::nullopt, std::nullopt));
  must(db_->save_attachment(attachment_for(m.id)));

  using Operation = std::function<std::string(Database&)>;
  // Turns any Result into "ok" or its message, so reads with different record types fit one
  // Operation signature.
  auto message_of = [](const auto& result) { return result.ok() ? std::string("ok") : result.message(); };
  const Operation conversations = [&](Database& db) { return message_of(db.get_conversations()); };
  const Operation messages = [&](Database& db) { return message_of(db.get_messages(c.id)); };
  const Operation memories = [&](Database& db) { return message_of(db.get_memories(c.id)); };
  const Operation last_memory = [&](Database& db) { return message_of(db.get_last_memory_for_conversation(c.id)); };
  const Operation attachments = [&](Database& db) { return message_of(db.get_attachments(m.id)); };

  struct Case {
    std::string damage;  // repaired after each case
    Operation operation;
    std::string error;
  };
  const std::string decoding = "error occurred while decoding column ";
  const std::vector<Case> cases = {
      {"UPDATE conversations SET created_at = 'yesterday'", conversations,
       decoding + "\"created_at\": expected INTEGER, found TEXT"},
      {"UPDATE conversations SET title = X'00'", conversations, decoding + "\"title\": expected TEXT, found BLOB"},
      {"UPDATE messages SET timestamp = 1.5", messages, decoding + "\"timestamp\": expected INTEGER, found REAL"},
      {"UPDATE memories SET embedding = 'not bytes'", memories,
       decoding + "\"embedding\": expected BLOB, found TEXT"},
      {"UPDATE memories SET is_active = 'yes'", last_memory, decoding + "\"is_active\": expected INTEGER, found TEXT"},
      {"UPDATE memories SET last_message_index = 'x'", memories,
       decoding + "\"last_message_index\": expected INTEGER, found TEXT"},
      {"UPDATE message_attachments SET file_size = 'big'", attachments,
       decoding + "\"file_size\": expected INTEGER, found TEXT"},
      {"UPDATE message_attachments SET thumbnail_data = X'01'", attachments,
       decoding + "\"thumbnail_data\": expected TEXT, found BLOB"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.damage);
    // Checks that the read works before the damage. This proves the previous case's repair held,
    // so the expected error comes from this case alone.
    ASSERT_EQ(k.operation(*db_), "ok");
    RawDb raw(path_);
    raw.exec(k.damage);
    EXPECT_EQ(k.operation(*db_), k.error);
    // The repair writes valid types to every column the cases touch. The values are not the
    // original ones, only values the readers accept.
    raw.exec("UPDATE conversations SET created_at = 1, title = 'c'");
    raw.exec("UPDATE messages SET timestamp = 1");
    raw.exec("UPDATE memories SET embedding = NULL, is_active = 1, last_message_index = NULL");
    raw.exec("UPDATE message_attachments SET file_size = 1, thumbnail_data = NULL");
  }
}

// Checks the exact JSON text of each record. Members follow field order, absent optionals become
// null, and quotes and newlines are escaped. An embedding is written as an array of numbers, with
// an empty one as [] rather than null.
TEST(RecordJson, MembersInRecordOrder) {
  Conversation conversation{"c-1", "Title \"quoted\"", 1700000000, 1700000005};
  Message message{"m-1", "c-1", "assistant", "Hello\nthere", 1700000001};
  Memory full{"mem-1", "likes tea", std::vector<std::uint8_t>{0, 1, 255}, "m-1", "c-1", 1700000002, 7, true};
  // A memory with every optional field absent and is_active false.
  Memory empty{"mem-2", "x", std::nullopt, std::nullopt, std::nullopt, 3, std::nullopt, false};
  // to_review comes after the fields in the brace list, so it is set separately. In the other
  // records it keeps its default, which the expected text shows as false.
  empty.to_review = true;
  Memory no_bytes{"mem-3", "y", std::vector<std::uint8_t>{}, std::nullopt, "c-1", 4, 0, true};
  Attachment attachment{"a-1", "m-1", "attachments/a-1.png", "cat.png", "image/png", 2048, "data:x", 1700000003};
  Attachment bare_attachment{"a-2", "m-1", "p", "n", "image/gif", 0, std::nullopt, 9};

  struct Case {
    nlohmann::ordered_json json;
    std::string dump;
  };
  const std::vector<Case> cases = {
      {to_json(conversation),
       R"({"id":"c-1","title":"Title \"quoted\"","created_at":1700000000,"updated_at":1700000005})"},
      {to_json(message),
       R"({"id":"m-1","conversation_id":"c-1","role":"assistant","content":"Hello\nthere","timestamp":1700000001})"},
      {to_json(full),
       R"({"id":"mem-1","content":"likes tea","embedding":[0,1,255],"source_message_id":"m-1",)"
       R"("conversation_id":"c-1","created_at":1700000002,"last_message_index":7,"is_active":true,"to_review":false})"},
      {to_json(empty),
       R"({"id":"mem-2","content":"x","embedding":null,"source_message_id":null,"conversation_id":null,)"
       R"("created_at":3,"last_message_index":null,"is_active":false,"to_review":true})"},
      {to_json(no_bytes),
       R"({"id":"mem-3","content":"y","embedding":[],"source_message_id":null,"conversation_id":"c-1",)"
       R"("created_at":4,"last_message_index":0,"is_active":true,"to_review":false})"},
      {to_json(attachment),
       R"({"id":"a-1","message_id":"m-1","file_path":"attachments/a-1.png","file_name":"cat.png",)"
       R"("mime_type":"image/png","file_size":2048,"thumbnail_data":"data:x","created_at":1700000003})"},
      {to_json(bare_attachment),
       R"({"id":"a-2","message_id":"m-1","file_path":"p","file_name":"n","mime_type":"image/gif",)"
       R"("file_size":0,"thumbnail_data":null,"created_at":9})"},
      {nlohmann::ordered_json(std::vector<Conversation>{conversation, {"c-2", "", 1, 1}}),
       R"([{"id":"c-1","title":"Title \"quoted\"","created_at":1700000000,"updated_at":1700000005},)"
       R"({"id":"c-2","title":"","created_at":1,"updated_at":1}])"},
      {nlohmann::ordered_json(std::vector<Message>{}), "[]"},
  };
  // As the page receives them (an embedding is one binary node until written).
  for (const auto& c : cases) EXPECT_EQ(dump_json(c.json), c.dump);
}

}  // namespace
}  // namespace quillo::db
