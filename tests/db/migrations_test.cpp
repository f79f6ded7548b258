#include "db/migrations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "test_support.h"

namespace quillo::db {
namespace {

using testing::RawDb;
using testing::Rows;
using testing::TempDir;
using testing::read_bytes;
using testing::to_hex;

// Filters the built-in list down to the given versions while keeping the built-in order. For
// example, {1, 2, 4, 5} yields four migrations in ascending order, and a version with no built-in
// migration is skipped without error. Tests use it to build files as an older release, or a file
// with a gap, would have left them.
std::vector<Migration> builtin_only(std::set<std::int64_t> versions) {
  std::vector<Migration> out;
  for (const auto& m : builtin_migrations()) {
    if (versions.count(m.version)) out.push_back(m);
  }
  return out;
}

// Each call opens its own Connection, so every run meets the file fresh. If opening fails, that
// error is returned and no migration runs. conn is local, so it is destroyed before the caller
// reopens the file with RawDb.
Result<void> migrate(const std::string& path, const std::vector<Migration>& migrations) {
  auto conn = Connection::open(path);
  if (!conn.ok()) return conn.error();
  return run_migrations(conn.value(), migrations);
}

// Reads the whole ledger ordered by version, with the checksum as hex so every cell compares as a
// string. Tests index rows by position: 0 version, 1 description, 2 success, 3 checksum hex, 4
// execution_time, 5 installed_on.
Rows ledger(RawDb& db) {
  return db.query("SELECT version, description, success, hex(checksum), execution_time, installed_on "
                  "FROM _schema_migrations ORDER BY version");
}

// Projects one column of a result set. For example, column(ledger(db), 0) gives the applied
// versions as {"1", "2"}. row.at throws if a row is shorter than index.
std::vector<std::string> column(const Rows& rows, std::size_t index) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row.at(index));
  return out;
}

// Checks the digest helper itself, since every checksum test below depends on it. It must give a
// 48-byte digest, shown as 96 hex characters.
TEST(Sha384, MatchesKnownDigests) {
  // FIPS 180-2 test vector and the empty input.
  EXPECT_EQ(to_hex(sha384("abc")),
            "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed"
            "8086072ba1e7cc2358baeca134c825a7");
  // The empty string covers zero-length input.
  EXPECT_EQ(to_hex(sha384("")),
            "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da"
            "274edebfe76f65fbd51ad2f14898b95b");
}

// Pins the order, numbers and descriptions of the built-in list. Position i must hold version i +
// 1, so a new migration is appended here with the next number.
TEST(BuiltinMigrations, VersionsDescriptionsAndChecksums) {
  const auto& migrations = builtin_migrations();
  const std::vector<std::pair<std::int64_t, std::string>> expected = {
      {1, "initial schema"},
      {2, "add conversation to memories"},
      {3, "add message attachments"},
      {4, "add last message index to memories"},
      {5, "add is active to memories"},
      {6, "add stopped to messages"},
      {7, "add full-text search"},
      {8, "add imported conversations"},
      {9, "add title set by hand to conversations"},
      {10, "add reply recalls, pinned memories and memory coverage"},
      {11, "add memory proposals"},
      {12, "skip the letter scan of the substring index for plain text"},
      {13, "add custom instructions and reply versions"},
  };
  // ASSERT stops the test on a size mismatch, so the indexed loop never reads past either list.
  ASSERT_EQ(migrations.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Labels any failure below with the index being checked.
    SCOPED_TRACE(i);
    EXPECT_EQ(migrations[i].version, expected[i].first);
    EXPECT_EQ(migrations[i].description, expected[i].second);
    // The stored checksum must equal an independent SHA-384 of the script text, so it is derived
    // from sql and cannot drift from it. The size check confirms the raw 48-byte form, not hex.
    EXPECT_EQ(migrations[i].checksum, testing::reference_sha384(migrations[i].sql));
    EXPECT_EQ(migrations[i].checksum.size(), 48u);
  }
}

// Every existing database file records these digests; a script whose text
// drifts (even in whitespace) would make those files refuse to open.
TEST(BuiltinMigrations, ScriptTextsNeverChange) {
  // Lowercase hex digests of the first six versions, in version order. Later scripts are covered
  // only by the reference check in the previous test.
  const std::vector<std::string> released = {
      "b9fe5284636a3bd87a8fabb76fb01b90262ab1e382b0ade19683132bd0a6def8cae5d912bfa382702c7ff55189c28a2e",
      "a28bf7d0009ea5b922fa2fe565a3e54d7126bb1e175953c30d56adc4423ac7d019ef36fd7b392cfe724616a3b2bffdd8",
      "9e8fa9ba882194a3c44658d58d63a4600a4b49688129dcee67366a763f0bc8a9d87b9766d14964da83f57ae9c84603f2",
      "2d999572a0cffedfa7262792f78eff0622da6e7a4e4bea0dcda28fd69337989f772b9fba76378bf6635d19a558f30e93",
      "97620a73452035dfdda6708bc56046fad7e55db8d5759c3f4179ec4ac5c4f8deeb132cf949a80206a3dfa323a6169fc9",
      "259bdbd071eb0dc9ee760648e98539447ed5732477e6654379a532361fca9d4713ead179e9af69cbbd446d9e10e92bf0",
  };
  const auto& migrations = builtin_migrations();
  // The built-in list may grow past the pinned entries but not shrink below them.
  ASSERT_GE(migrations.size(), released.size());
  for (std::size_t i = 0; i < released.size(); ++i) {
    // Streaming the version into the failure message names the migration whose text changed.
    EXPECT_EQ(to_hex(migrations[i].checksum), released[i]) << "migration " << migrations[i].version;
  }
}

// A new path receives every built-in migration, each recorded as one successful ledger row.
TEST(RunMigrations, NewFileGetsAllInOrder) {
  TempDir dir;
  const auto path = dir.file("new.db");
  auto result = migrate(path, builtin_migrations());
  ASSERT_TRUE(result.ok()) << result.message();

  RawDb db(path);
  Rows rows = ledger(db);
  ASSERT_EQ(rows.size(), builtin_migrations().size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& m = builtin_migrations()[i];
    SCOPED_TRACE(m.version);
    EXPECT_EQ(rows[i][0], std::to_string(m.version));
    EXPECT_EQ(rows[i][1], m.description);
    // The success flag is read back as the integer 1.
    EXPECT_EQ(rows[i][2], "1");
    std::string expected_hex = to_hex(testing::reference_sha384(m.sql));
    // SQLite's hex() yields uppercase digits, while to_hex yields lowercase (as the released
    // digests show). The reference is uppercased before the comparison.
    std::transform(expected_hex.begin(), expected_hex.end(), expected_hex.begin(), ::toupper);
    EXPECT_EQ(rows[i][3], expected_hex);
    // 48 bytes give 96 hex digits.
    EXPECT_EQ(rows[i][3].size(), 96u);
    // stoll throws if execution_time is not numeric, which would fail the test. Any value of zero
    // or more passes.
    EXPECT_GE(std::stoll(rows[i][4]), 0);
    // Only the length is checked because the time differs between runs. The value comes from the
    // CURRENT_TIMESTAMP default shown in the schema test.
    EXPECT_EQ(rows[i][5].size(), 19u) << rows[i][5];  // "YYYY-MM-DD HH:MM:SS"
  }
  // Applied in ascending order: each row was written no earlier than the
  // one before it.
  Rows versions;
  // Expected rowid order is simply the built-in order, one single-cell row per version.
  for (const auto& m : builtin_migrations()) versions.push_back({std::to_string(m.version)});
  // version is declared BIGINT, not INTEGER, so it is not an alias for rowid. rowid therefore
  // follows insertion order, which shows the rows went in by ascending version.
  EXPECT_EQ(db.query("SELECT version FROM _schema_migrations ORDER BY rowid"), versions);
}

// Compares the final schema of a new file against a fixed description: table names, every column,
// every foreign key, every explicit index and three constraints. A migration that changes a table
// must change these expectations too.
TEST(RunMigrations, NewFileHasTheSchema) {
  TempDir dir;
  const auto path = dir.file("schema.db");
  ASSERT_TRUE(migrate(path, builtin_migrations()).ok());
  RawDb db(path);

  // The search tables (and FTS5's own tables under them) are checked by the
  // search suite.
  EXPECT_EQ(column(db.query("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT GLOB 'message_words*' "
                            "AND name NOT GLOB 'message_cjk*' AND name NOT GLOB 'memory_words*' "
                            "AND name NOT GLOB 'memory_cjk*' ORDER BY name"),
                   0),
            (std::vector<std::string>{"_schema_migrations", "api_keys", "conversation_instructions", "conversations",
                                      "imported_conversations", "memories", "memory_coverage", "memory_proposals",
                                      "message_attachments", "message_versions", "messages", "reply_prompts",
                                      "reply_recalls", "version_recalls"}));

  // name|type|notnull|default|pk
  struct TableCase {
    std::string table;
    std::vector<std::string> columns;
  };
  // pk is the column's 1-based position in the primary key. So message_versions shows 1 and 2 for
  // (message_id, version), and version_recalls has a three-column key. The default is the literal
  // DEFAULT text, hence '' and CURRENT_TIMESTAMP.
  const std::vector<TableCase> tables = {
      {"conversations",
       {"id|TEXT|1|NULL|1", "title|TEXT|1|NULL|0", "created_at|INTEGER|1|NULL|0", "updated_at|INTEGER|1|NULL|0",
        "title_set_by_hand|INTEGER|1|0|0"}},
      {"messages",
       {"id|TEXT|1|NULL|1", "conversation_id|TEXT|1|NULL|0", "role|TEXT|1|NULL|0", "content|TEXT|1|NULL|0",
        "timestamp|INTEGER|1|NULL|0", "stopped|INTEGER|1|0|0", "version|INTEGER|1|1|0"}},
      {"memories",
       {"id|TEXT|1|NULL|1", "content|TEXT|1|NULL|0", "embedding|BLOB|0|NULL|0", "source_message_id|TEXT|0|NULL|0",
        "created_at|INTEGER|1|NULL|0", "conversation_id|TEXT|0|NULL|0", "last_message_index|INTEGER|0|NULL|0",
        "is_active|INTEGER|1|1|0", "is_pinned|INTEGER|1|0|0", "to_review|INTEGER|1|0|0"}},
      {"reply_prompts",
       {"message_id|TEXT|1|NULL|1", "base_prompt|TEXT|1|NULL|0", "answer_style|TEXT|1|''|0", "about_user|TEXT|1|''|0",
        "instructions_source|TEXT|0|NULL|0"}},
      {"conversation_instructions",
       {"conversation_id|TEXT|1|NULL|1", "answer_style|TEXT|1|NULL|0", "about_user|TEXT|1|NULL|0"}},
      {"message_versions",
       {"message_id|TEXT|1|NULL|1", "version|INTEGER|1|NULL|2", "content|TEXT|1|NULL|0", "stopped|INTEGER|1|0|0",
        "base_prompt|TEXT|0|NULL|0", "answer_style|TEXT|1|''|0", "about_user|TEXT|1|''|0",
        "instructions_source|TEXT|0|NULL|0"}},
      {"version_recalls",
       {"message_id|TEXT|1|NULL|1", "version|INTEGER|1|NULL|2", "rank|INTEGER|1|NULL|3", "memory_id|TEXT|1|NULL|0",
        "similarity|REAL|1|NULL|0", "content|TEXT|0|NULL|0", "from_elsewhere|INTEGER|1|0|0"}},
      {"reply_recalls",
       {"message_id|TEXT|1|NULL|1", "rank|INTEGER|1|NULL|2", "memory_id|TEXT|1|NULL|0", "similarity|REAL|1|NULL|0",
        "content|TEXT|0|NULL|0", "from_elsewhere|INTEGER|1|0|0"}},
      {"memory_coverage", {"conversation_id|TEXT|1|NULL|1", "last_message_index|INTEGER|1|NULL|0"}},
      {"api_keys",
       {"id|TEXT|1|NULL|1", "provider|TEXT|1|NULL|0", "encrypted_key|TEXT|1|NULL|0", "created_at|INTEGER|1|NULL|0",
        "updated_at|INTEGER|1|NULL|0"}},
      {"message_attachments",
       {"id|TEXT|0|NULL|1", "message_id|TEXT|1|NULL|0", "file_path|TEXT|1|NULL|0", "file_name|TEXT|1|NULL|0",
        "mime_type|TEXT|1|NULL|0", "file_size|INTEGER|1|NULL|0", "thumbnail_data|TEXT|0|NULL|0",
        "created_at|INTEGER|1|NULL|0"}},
      {"imported_conversations",
       {"source_id|TEXT|1|NULL|1", "conversation_id|TEXT|1|NULL|0", "source_updated_ms|INTEGER|1|NULL|0",
        "last_node_id|TEXT|1|NULL|0", "imported_at|INTEGER|1|NULL|0"}},
      {"memory_proposals",
       {"conversation_id|TEXT|1|NULL|1", "batch|INTEGER|1|NULL|0", "state|TEXT|1|NULL|0",
        "proposed|INTEGER|1|0|0", "error|TEXT|0|NULL|0"}},
      {"_schema_migrations",
       {"version|BIGINT|0|NULL|1", "description|TEXT|1|NULL|0", "installed_on|TIMESTAMP|1|CURRENT_TIMESTAMP|0",
        "success|BOOLEAN|1|NULL|0", "checksum|BLOB|1|NULL|0", "execution_time|BIGINT|1|NULL|0"}},
  };
  for (const auto& t : tables) {
    SCOPED_TRACE(t.table);
    // notnull is quoted because it is also a keyword. ifnull turns a missing default into the text
    // NULL, because concatenating a NULL would make the whole row NULL.
    Rows info = db.query("SELECT name || '|' || type || '|' || \"notnull\" || '|' || ifnull(dflt_value, 'NULL') || "
                         "'|' || pk FROM pragma_table_info('" + t.table + "') ORDER BY cid");
    EXPECT_EQ(column(info, 0), t.columns);
  }

  // table|from|to|on delete, for every foreign key of the file
  Rows keys = db.query(
      "SELECT m.name || '|' || f.\"table\" || '|' || f.\"from\" || '|' || f.\"to\" || '|' || f.on_delete "
      "FROM sqlite_master m, pragma_foreign_key_list(m.name) f WHERE m.type = 'table' ORDER BY m.name");
  EXPECT_EQ(column(keys, 0), (std::vector<std::string>{"conversation_instructions|conversations|conversation_id|id|CASCADE",
                                                        "imported_conversations|conversations|conversation_id|id|CASCADE",
                                                        "memories|messages|source_message_id|id|SET NULL",
                                                        "memory_coverage|conversations|conversation_id|id|CASCADE",
                                                        "memory_proposals|conversations|conversation_id|id|CASCADE",
                                                        "message_attachments|messages|message_id|id|CASCADE",
                                                        "message_versions|messages|message_id|id|CASCADE",
                                                        "messages|conversations|conversation_id|id|CASCADE",
                                                        "reply_prompts|messages|message_id|id|CASCADE",
                                                        "reply_recalls|reply_prompts|message_id|message_id|CASCADE",
                                                        "version_recalls|message_versions|message_id|message_id|CASCADE",
                                                        "version_recalls|message_versions|version|version|CASCADE"}));

  // SQLite keeps each index's statement as written, minus "IF NOT EXISTS".
  Rows indexes = db.query("SELECT name, sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name");
  // Indexes SQLite creates for primary keys and UNIQUE constraints have NULL sql and are filtered
  // out. Only explicit CREATE INDEX statements are compared.
  EXPECT_EQ(indexes, (Rows{
                         {"idx_attachments_message",
                          "CREATE INDEX idx_attachments_message ON message_attachments(message_id)"},
                         {"idx_imported_conversation",
                          "CREATE INDEX idx_imported_conversation ON imported_conversations(conversation_id)"},
                         {"idx_memories_active", "CREATE INDEX idx_memories_active ON memories(is_active)"},
                         {"idx_memories_conversation",
                          "CREATE INDEX idx_memories_conversation ON memories(conversation_id)"},
                         {"idx_memories_created", "CREATE INDEX idx_memories_created ON memories(created_at)"},
                         {"idx_memories_pinned", "CREATE INDEX idx_memories_pinned ON memories(is_pinned)"},
                         {"idx_memories_to_review", "CREATE INDEX idx_memories_to_review ON memories(to_review)"},
                         {"idx_memory_proposals_batch",
                          "CREATE INDEX idx_memory_proposals_batch ON memory_proposals(batch, state)"},
                         {"idx_messages_conversation",
                          "CREATE INDEX idx_messages_conversation ON messages(conversation_id)"},
                         {"idx_messages_timestamp", "CREATE INDEX idx_messages_timestamp ON messages(timestamp)"},
                         {"idx_reply_recalls_memory", "CREATE INDEX idx_reply_recalls_memory ON reply_recalls(memory_id)"},
                         {"idx_version_recalls_memory",
                          "CREATE INDEX idx_version_recalls_memory ON version_recalls(memory_id)"},
                     }));

  // Constraints that the pragmas do not show.
  db.exec("PRAGMA foreign_keys = ON");
  db.exec("INSERT INTO conversations (id, title, created_at, updated_at) VALUES ('c', 't', 1, 1)");
  db.exec("INSERT INTO api_keys VALUES ('k1', 'openai', 'x', 1, 1)");
  // A second key for the same provider breaks the UNIQUE constraint on provider. try_exec hands
  // back SQLite's error text.
  EXPECT_EQ(db.try_exec("INSERT INTO api_keys VALUES ('k2', 'openai', 'y', 1, 1)"),
            "UNIQUE constraint failed: api_keys.provider");
  EXPECT_EQ(db.try_exec("INSERT INTO messages (id, conversation_id, role, content, timestamp) VALUES ('m', 'c', 'bogus', 'x', 1)"),
            "CHECK constraint failed: role IN ('user', 'assistant', 'system')");
  // A NULL id is accepted because message_attachments.id is a non-INTEGER primary key without NOT
  // NULL (notnull 0 above). The insert therefore fails only on the missing parent message.
  EXPECT_EQ(db.try_exec("INSERT INTO message_attachments (id, message_id, file_path, file_name, mime_type, "
                        "file_size, created_at) VALUES (NULL, 'missing', 'p', 'n', 'image/png', 1, 1)"),
            "FOREIGN KEY constraint failed");
}

// Builds a file from the first three versions, adds data, then runs the full list. Data and the
// first three ledger rows must come through unchanged, showing that versions already in the ledger
// are not rerun.
TEST(RunMigrations, FileAtVersionThreeGetsOnlyFourAndFive) {
  TempDir dir;
  const auto path = dir.file("v3.db");
  ASSERT_TRUE(migrate(path, builtin_only({1, 2, 3})).ok());
  Rows before;
  {
    RawDb db(path);
    // Uses only columns that exist at version 3. Afterwards last_message_index is NULL and
    // is_active takes its default 1, as the final query checks.
    db.exec("INSERT INTO memories (id, content, embedding, source_message_id, created_at, conversation_id) "
            "VALUES ('mem', 'likes tea', X'0102', NULL, 42, 'c1')");
    // The block destroys this RawDb before migrate opens the file again.
    before = ledger(db);
  }
  ASSERT_EQ(before.size(), 3u);

  auto result = migrate(path, builtin_migrations());
  ASSERT_TRUE(result.ok()) << result.message();

  RawDb db(path);
  Rows after = ledger(db);
  ASSERT_EQ(after.size(), builtin_migrations().size());
  // Rows 1-3 are untouched (same install time and execution time).
  EXPECT_EQ(Rows(after.begin(), after.begin() + 3), before);
  // The ledger is ordered by version, so positions 3 and 4 hold the first new versions.
  EXPECT_EQ(after[3][0], "4");
  EXPECT_EQ(after[4][0], "5");
  EXPECT_EQ(db.query("SELECT id, content, hex(embedding), conversation_id, created_at, "
                     "typeof(last_message_index), is_active FROM memories"),
            (Rows{{"mem", "likes tea", "0102", "c1", "42", "null", "1"}}));
}

// A ledger holding 1, 2, 4 and 5 but not 3 is not an error. Version 3 is applied on the next run,
// and the existing rows keep their values.
TEST(RunMigrations, MissingLowerVersionIsAppliedLater) {
  TempDir dir;
  const auto path = dir.file("gap.db");
  ASSERT_TRUE(migrate(path, builtin_only({1, 2, 4, 5})).ok());
  Rows before;
  {
    RawDb db(path);
    // Confirms that version 3's table really is absent before the second run.
    EXPECT_EQ(db.scalar("SELECT count(*) FROM sqlite_master WHERE name = 'message_attachments'"), "0");
    before = ledger(db);
  }

  auto result = migrate(path, builtin_migrations());
  ASSERT_TRUE(result.ok()) << result.message();

  RawDb db(path);
  Rows after = ledger(db);
  std::vector<std::string> versions;
  for (const auto& m : builtin_migrations()) versions.push_back(std::to_string(m.version));
  EXPECT_EQ(column(after, 0), versions);
  // Only version 3 and the versions after 5 are new; the others are exactly as they were.
  Rows others = {after[0], after[1], after[3], after[4]};
  EXPECT_EQ(others, before);
  // A count of 2 shows that both the table and the index from version 3 now exist.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM sqlite_master WHERE name IN ('message_attachments', "
                      "'idx_attachments_message')"),
            "2");
}

// Compares the file's raw bytes before and after a second full run. Any write during the second
// run, including to the ledger, would change them.
TEST(RunMigrations, SecondRunChangesNothing) {
  TempDir dir;
  const auto path = dir.file("twice.db");
  ASSERT_TRUE(migrate(path, builtin_migrations()).ok());
  const auto bytes = read_bytes(path);
  auto again = migrate(path, builtin_migrations());
  ASSERT_TRUE(again.ok()) << again.message();
  EXPECT_EQ(read_bytes(path), bytes);
}

// Each case fully migrates a fresh file, alters the ledger with raw SQL, then expects the exact
// error and identical file bytes. The refusal must come before anything is written.
TEST(RunMigrations, RefusesTamperedLedgerWithoutTouchingTheFile) {
  struct Case {
    std::string name;
    std::string tamper;
    std::string error;
  };
  // X'00' is a single byte, so it can never equal a 48-byte digest. In the partly applied case
  // both 2 and 4 are marked, and the error names 2.
  const std::vector<Case> cases = {
      {"unknown version",
       "INSERT INTO _schema_migrations (version, description, success, checksum, execution_time) "
       "VALUES (999, 'from a newer build', TRUE, X'00', 1)",
       "migration 999 was previously applied but is missing in the resolved migrations"},
      {"changed checksum", "UPDATE _schema_migrations SET checksum = X'00' WHERE version = 3",
       "migration 3 was previously applied but has been modified"},
      {"partly applied", "UPDATE _schema_migrations SET success = FALSE WHERE version IN (2, 4)",
       "migration 2 is partially applied; fix and remove row from `_schema_migrations` table"},
      // The partly applied check comes first, even before unknown versions.
      {"partly applied and unknown",
       "UPDATE _schema_migrations SET success = FALSE WHERE version = 5;"
       "INSERT INTO _schema_migrations (version, description, success, checksum, execution_time) "
       "VALUES (999, 'x', TRUE, X'00', 1)",
       "migration 5 is partially applied; fix and remove row from `_schema_migrations` table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir.file("tampered.db");
    ASSERT_TRUE(migrate(path, builtin_migrations()).ok());
    {
      RawDb db(path);
      // The last case's tamper string holds two statements separated by a semicolon.
      db.exec(c.tamper);
    }
    const auto bytes = read_bytes(path);
    auto result = migrate(path, builtin_migrations());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.message(), c.error);
    // Byte equality shows that the failed run wrote nothing.
    EXPECT_EQ(read_bytes(path), bytes);
  }
}

// Version 1 is new and lower than the stored 2. It is applied and kept even though the edited 2 is
// then rejected, and 3 never runs. The ledger ends as 1, 2, and version 2 keeps its original row.
TEST(RunMigrations, ModifiedScriptKeepsEarlierWorkOfTheRun) {
  TempDir dir;
  const auto path = dir.file("modified.db");
  const Migration first = make_migration(1, "first", "CREATE TABLE first_table (x INTEGER);");
  const Migration second = make_migration(2, "second", "CREATE TABLE second_table (x INTEGER);");
  const Migration third = make_migration(3, "third", "CREATE TABLE third_table (x INTEGER);");
  ASSERT_TRUE(migrate(path, {second}).ok());

  // The only difference is a trailing space, which is enough to change the script's SHA-384.
  const Migration second_edited = make_migration(2, "second", "CREATE TABLE second_table (x INTEGER); ");
  auto result = migrate(path, {first, second_edited, third});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.message(), "migration 2 was previously applied but has been modified");

  RawDb db(path);
  EXPECT_EQ(column(ledger(db), 0), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(column(db.query("SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE '%_table' "
                            "ORDER BY name"),
                   0),
            (std::vector<std::string>{"first_table", "second_table"}));
}

// A failing script is undone as a whole: its earlier statements, its tables and its ledger row.
// Migrations applied before it in the same run stay, and later ones never run.
TEST(RunMigrations, FailingScriptRollsBackOnlyItself) {
  struct Case {
    std::string name;
    std::vector<Migration> migrations;
    std::string error_start;
    std::vector<std::string> ledger_after;
    // Every table except the ledger, so the built-in case lists only tables from versions 1 to 3.
    std::vector<std::string> tables_after;  // user tables
  };
  const std::vector<Case> cases = {
      {"custom list",
       {make_migration(1, "a", "CREATE TABLE a (x INTEGER);"),
        make_migration(2, "b", "CREATE TABLE b (x INTEGER);\nINSERT INTO no_such_table VALUES (1);"),
        make_migration(3, "c", "CREATE TABLE c (x INTEGER);")},
       "while executing migration 2: error returned from database: (code: 1) no such table: no_such_table",
       {"1"},
       {"a"}},
      // A column added by hand before migration 4 ran.
      {"column already exists",
       {},
       "while executing migration 4: error returned from database: (code: 1) duplicate column name: "
       "last_message_index",
       {"1", "2", "3"},
       {"api_keys", "conversations", "memories", "message_attachments", "messages"}},
  };
  // Each case gets its own TempDir, so files never carry over between cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir.file("failing.db");
    std::vector<Migration> migrations = c.migrations;
    // An empty list marks the built-in case. The file is brought to version 3, then given
    // migration 4's column by hand, so that migration 4 fails on a duplicate column.
    if (migrations.empty()) {
      ASSERT_TRUE(migrate(path, builtin_only({1, 2, 3})).ok());
      // The temporary RawDb is destroyed at the end of this statement, before migrate reopens the
      // file.
      RawDb(path).exec("ALTER TABLE memories ADD COLUMN last_message_index INTEGER");
      migrations = builtin_migrations();
    }
    auto result = migrate(path, migrations);
    ASSERT_FALSE(result.ok());
    // The message starts with the failing version, then SQLite's code and text.
    EXPECT_EQ(result.message(), c.error_start);

    RawDb db(path);
    // The failed version has no ledger row at all, not even one with success false.
    EXPECT_EQ(column(ledger(db), 0), c.ledger_after);
    EXPECT_EQ(column(db.query("SELECT name FROM sqlite_master WHERE type = 'table' AND name != "
                              "'_schema_migrations' ORDER BY name"),
                     0),
              c.tables_after);
    // Checks that no ledger row holds a negative execution time.
    EXPECT_EQ(db.scalar("SELECT count(*) FROM _schema_migrations WHERE execution_time < 0"), "0");
  }
}

// The same version twice is refused even though the descriptions and scripts differ.
TEST(RunMigrations, RejectsDuplicateVersions) {
  TempDir dir;
  auto result = migrate(dir.file("dup.db"), {make_migration(1, "a", "SELECT 1;"), make_migration(1, "b", "SELECT 2;")});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.message(), "migration 1 is defined more than once");
}

// A file written by the release before the trigger and version migrations
// (everything up to the memory proposals), with a row in every table and
// words in both search indexes: every row is still there afterwards, the
// old rows are still found, and new rows are indexed by the new triggers.
TEST(RunMigrations, AFileFromTheReleaseWithProposalsKeepsEveryRowAndItsSearch) {
  // Finds the proposals version by its description. ASSERT_NE catches a renamed description, which
  // would leave the version at 0.
  TempDir dir;
  const auto path = dir.file("before-versions.db");
  std::int64_t proposals_version = 0;
  for (const auto& m : builtin_migrations()) {
    if (m.description == "add memory proposals") proposals_version = m.version;
  }
  ASSERT_NE(proposals_version, 0);
  std::set<std::int64_t> earlier;
  for (const auto& m : builtin_migrations()) {
    if (m.version <= proposals_version) earlier.insert(m.version);
  }
  ASSERT_TRUE(migrate(path, builtin_only(earlier)).ok());
  // Lists a few columns from every table, each row tagged by one letter. UNION ALL needs five
  // columns in every branch, hence the NULL fillers. The three memory flags are joined into one
  // text value: 0, 1, 1 becomes '011'.
  const std::string rows_of_every_table =
      "SELECT 'c', id, title, created_at, title_set_by_hand FROM conversations "
      "UNION ALL SELECT 'm', id, role, content, stopped FROM messages "
      "UNION ALL SELECT 'y', id, content, last_message_index, is_active || is_pinned || to_review FROM memories "
      "UNION ALL SELECT 'a', id, message_id, file_name, file_size FROM message_attachments "
      "UNION ALL SELECT 'k', id, provider, encrypted_key, updated_at FROM api_keys "
      "UNION ALL SELECT 'i', source_id, conversation_id, last_node_id, source_updated_ms FROM imported_conversations "
      "UNION ALL SELECT 'p', message_id, base_prompt, NULL, NULL FROM reply_prompts "
      "UNION ALL SELECT 'r', message_id, memory_id, content, rank FROM reply_recalls "
      "UNION ALL SELECT 'v', conversation_id, last_message_index, NULL, NULL FROM memory_coverage "
      "UNION ALL SELECT 'q', conversation_id, state, proposed, batch FROM memory_proposals ORDER BY 1, 2";
  // Queries each of the four search tables with MATCH. Each hit is tagged and reported by rowid,
  // so old rows must be found under the same rowids.
  const std::string found =
      "SELECT 'w', rowid FROM message_words WHERE message_words MATCH 'hello' "
      "UNION ALL SELECT 'j', rowid FROM message_cjk WHERE message_cjk MATCH '東京都' "
      "UNION ALL SELECT 'x', rowid FROM memory_words WHERE memory_words MATCH 'tea' "
      "UNION ALL SELECT 'z', rowid FROM memory_cjk WHERE memory_cjk MATCH '烏龍茶' ORDER BY 1, 2";
  Rows before;
  Rows found_before;
  {
    RawDb db(path);
    db.exec("INSERT INTO conversations (id, title, created_at, updated_at, title_set_by_hand) VALUES "
            "('c1', 'Trip', 1, 2, 1)");
    db.exec("INSERT INTO messages (id, conversation_id, role, content, timestamp, stopped) VALUES "
            "('u1', 'c1', 'user', 'hello from 東京都', 1, 0), ('r1', 'c1', 'assistant', 'hello back', 2, 1)");
    db.exec("INSERT INTO memories (id, content, embedding, created_at, conversation_id, last_message_index, "
            "is_active, is_pinned, to_review) VALUES ('mem', 'likes tea, 烏龍茶 most', X'0102', 3, 'c1', 1, 0, 1, 1)");
    db.exec("INSERT INTO message_attachments VALUES ('a1', 'u1', 'p', 'n.png', 'image/png', 5, NULL, 1)");
    db.exec("INSERT INTO api_keys VALUES ('k1', 'openai', 'sealed', 1, 1)");
    db.exec("INSERT INTO imported_conversations VALUES ('src', 'c1', 7, 'node', 1)");
    db.exec("INSERT INTO reply_prompts (message_id, base_prompt) VALUES ('r1', 'You are helpful.')");
    db.exec("INSERT INTO reply_recalls (message_id, rank, memory_id, similarity, content) VALUES "
            "('r1', 1, 'mem', 0.9, 'likes tea')");
    db.exec("INSERT INTO memory_coverage VALUES ('c1', 1)");
    db.exec("INSERT INTO memory_proposals (conversation_id, batch, state, proposed) VALUES ('c1', 1, 'done', 1)");
    before = db.query(rows_of_every_table);
    found_before = db.query(found);
  }
  // 11 rows: 2 messages plus one row in each of the other nine tables.
  ASSERT_EQ(before.size(), 11u);
  // 5 hits: two messages for 'w', and one each for 'j', 'x' and 'z'.
  ASSERT_EQ(found_before.size(), 5u);  // both messages have "hello"

  auto result = migrate(path, builtin_migrations());
  ASSERT_TRUE(result.ok()) << result.message();
  RawDb db(path);
  // Every pre-existing row keeps its values through the remaining migrations.
  EXPECT_EQ(db.query(rows_of_every_table), before);
  EXPECT_EQ(db.query(found), found_before);
  // Existing messages take the version column's default of 1.
  EXPECT_EQ(db.query("SELECT id, version FROM messages ORDER BY id"), (Rows{{"r1", "1"}, {"u1", "1"}}));
  // No version rows are created for old messages.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM message_versions"), "0");
  // The added text columns default to '', so the concatenation is '' rather than NULL.
  EXPECT_EQ(db.scalar("SELECT answer_style || about_user FROM reply_prompts"), "");
  // Inserted after migrating, so only the new triggers can index them.
  db.exec("INSERT INTO messages (id, conversation_id, role, content, timestamp) VALUES "
          "('u2', 'c1', 'user', 'plain words only', 3), ('u3', 'c1', 'user', 'また東京都へ', 4)");
  // 'plain' appears only in u2, so a count of 1 shows the new plain-text message was indexed.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM message_words WHERE message_words MATCH 'plain'"), "1");
  // u1 (old) and u3 (new) both contain the phrase.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM message_cjk WHERE message_cjk MATCH '東京都'"), "2");
  // A total of 2 (u1 and u3) shows that u2 and r1, which hold only Latin text, have no rows in
  // message_cjk.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM message_cjk"), "2");
  // The ledger reaches the last built-in version.
  EXPECT_EQ(db.scalar("SELECT max(version) FROM _schema_migrations"), std::to_string(builtin_migrations().back().version));
}

}  // namespace
}  // namespace quillo::db

namespace quillo::db {
namespace {

// A file made by the release before the reply recalls (every migration up
// to "add imported conversations") keeps each of its rows; its replies have
// no recalls and its memories are not pinned.
TEST(RunMigrations, AFileWithoutReplyRecallsKeepsEveryRow) {
  // Builds a file from every version before the recalls migration, adds a row to each table that
  // then exists, and checks the rows after the full run.
  TempDir dir;
  const auto path = dir.file("before-recalls.db");
  std::set<std::int64_t> earlier;
  std::int64_t recalls_version = 0;
  for (const auto& m : builtin_migrations()) {
    if (m.description == "add reply recalls, pinned memories and memory coverage") recalls_version = m.version;
  }
  for (const auto& m : builtin_migrations()) {
    // Strictly lower, so the recalls migration itself is left for the second run.
    if (m.version < recalls_version) earlier.insert(m.version);
  }
  // If the description is not found, recalls_version stays 0 and earlier stays empty. The assert
  // stops the test before it builds a file with no migrations.
  ASSERT_NE(recalls_version, 0);
  ASSERT_TRUE(migrate(path, builtin_only(earlier)).ok());
  // Covers only the tables that exist before the recalls migration.
  const std::string rows_of_every_table =
      "SELECT 'c', id, title, created_at, updated_at FROM conversations "
      "UNION ALL SELECT 'm', id, role, content, stopped FROM messages "
      "UNION ALL SELECT 'y', id, content, last_message_index, is_active FROM memories "
      "UNION ALL SELECT 'a', id, message_id, file_name, file_size FROM message_attachments "
      "UNION ALL SELECT 'k', id, provider, encrypted_key, updated_at FROM api_keys ORDER BY 1, 2";
  Rows before;
  {
    RawDb db(path);
    db.exec("INSERT INTO conversations (id, title, created_at, updated_at) VALUES ('c1', 'Trip', 1, 2)");
    db.exec("INSERT INTO messages (id, conversation_id, role, content, timestamp, stopped) VALUES "
            "('u1', 'c1', 'user', 'hello', 1, 0), ('r1', 'c1', 'assistant', 'hi', 2, 1)");
    // is_active is set to 0 rather than its default of 1, so any reset of that column would show
    // in the comparison.
    db.exec("INSERT INTO memories (id, content, embedding, created_at, conversation_id, last_message_index, "
            "is_active) VALUES ('mem', 'likes tea', X'0102', 3, 'c1', 1, 0)");
    db.exec("INSERT INTO message_attachments VALUES ('a1', 'u1', 'p', 'n.png', 'image/png', 5, NULL, 1)");
    db.exec("INSERT INTO api_keys VALUES ('k1', 'openai', 'sealed', 1, 1)");
    before = db.query(rows_of_every_table);
  }
  // 6 rows: 2 messages plus one each in the other four tables.
  ASSERT_EQ(before.size(), 6u);

  auto result = migrate(path, builtin_migrations());
  ASSERT_TRUE(result.ok()) << result.message();
  RawDb db(path);
  EXPECT_EQ(db.query(rows_of_every_table), before);
  // The embedding bytes survive, and the added is_pinned column reads as 0.
  EXPECT_EQ(db.query("SELECT hex(embedding), is_pinned FROM memories"), (Rows{{"0102", "0"}}));
  // No prompts or recalls are created for the replies already in the file.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM reply_prompts"), "0");
  EXPECT_EQ(db.scalar("SELECT count(*) FROM reply_recalls"), "0");
  // The ledger reaches the last built-in version.
  EXPECT_EQ(db.scalar("SELECT max(version) FROM _schema_migrations"), std::to_string(builtin_migrations().back().version));
}

}  // namespace
}  // namespace quillo::db
