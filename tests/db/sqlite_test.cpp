/*
 * Tests the SQLite wrapper: Connection::open, prepare and execute with bound values, Row's typed
 * getters, and Transaction. Results are checked through RawDb, a separate plain sqlite3
 * connection, so they do not depend on the wrapper's own read path. Row getters do not return
 * errors. They record the first one, so each test reads the values first and then checks row.ok()
 * and row.error().
 */
#include "db/sqlite.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "test_support.h"

namespace quillo::db {
namespace {

using testing::RawDb;
using testing::Rows;
using testing::TempDir;

// Same pattern as in the pool tests: a failed open throws, so the test stops with SQLite's
// message.
Connection open_or_fail(const std::string& path) {
  auto conn = Connection::open(path);
  if (!conn.ok()) throw std::runtime_error(conn.message());
  return std::move(conn).value();
}

TEST(Row, ReadsOnlyTheStoredType) {
  TempDir dir;
  Connection conn = open_or_fail(dir.file("types.db"));
  ASSERT_TRUE(conn.execute_script("CREATE TABLE t (v)").ok());  // no affinity: values stay as stored

  using Read = std::function<std::string(Row&)>;
  // Each Read calls one getter and renders its result as text, so every case can share one
  // expected string.
  const Read integer = [](Row& r) { return std::to_string(r.integer("v")); };
  const Read text = [](Row& r) { return r.text("v"); };
  const Read blob = [](Row& r) { return testing::to_hex(r.blob("v")); };
  const Read opt_integer = [](Row& r) {
    auto v = r.optional_integer("v");
    return v ? std::to_string(*v) : std::string("none");
  };
  const Read opt_text = [](Row& r) { return r.optional_text("v").value_or("none"); };
  const Read opt_blob = [](Row& r) {
    auto v = r.optional_blob("v");
    return v ? "[" + testing::to_hex(*v) + "]" : std::string("none");
  };
  struct Case {
    std::string stored;
    Read read;
    std::string expected;  // the value read, or the error text
    bool ok;
  };
  const std::string wrong = "error occurred while decoding column \"v\": expected ";
  // Each getter accepts only its own storage class. '12' read as an integer fails instead of
  // converting, and so does 1.0. The optional getters turn NULL into "none" but still reject other
  // types. X'' gives a present, empty blob "[]", not "none".
  const std::vector<Case> cases = {
      {"-9007199254740993", integer, "-9007199254740993", true},
      {"'a''b'", text, "a'b", true},
      {"''", text, "", true},
      {"X'00ff10'", blob, "00ff10", true},
      {"X''", opt_blob, "[]", true},
      {"NULL", opt_integer, "none", true},
      {"NULL", opt_text, "none", true},
      {"NULL", opt_blob, "none", true},
      {"7", opt_integer, "7", true},
      {"'12'", integer, wrong + "INTEGER, found TEXT", false},
      {"1.0", integer, wrong + "INTEGER, found REAL", false},
      {"NULL", integer, wrong + "INTEGER, found NULL", false},
      {"NULL", text, wrong + "TEXT, found NULL", false},
      {"X'41'", text, wrong + "TEXT, found BLOB", false},
      {"'A'", blob, wrong + "BLOB, found TEXT", false},
      {"5", opt_text, wrong + "TEXT, found INTEGER", false},
      {"'x'", opt_integer, wrong + "INTEGER, found TEXT", false},
      {"'x'", opt_blob, wrong + "BLOB, found TEXT", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored + " -> " + c.expected);
    // The table is emptied each round, so the SELECT sees only this case's value.
    ASSERT_TRUE(conn.execute_script("DELETE FROM t; INSERT INTO t VALUES (" + c.stored + ")").ok());
    auto stmt = conn.prepare("SELECT v FROM t");
    ASSERT_TRUE(stmt.ok());
    // step() yields true when a row is available.
    ASSERT_TRUE(stmt.value().step().value());
    Row row = stmt.value().row();
    std::string value = c.read(row);
    EXPECT_EQ(row.ok(), c.ok);
    // On failure the returned value is ignored and only the recorded message is compared.
    EXPECT_EQ(row.ok() ? value : row.error().message, c.expected);
  }
}

TEST(Row, FirstFailureIsKeptAndUnknownColumnsFail) {
  TempDir dir;
  Connection conn = open_or_fail(dir.file("row.db"));
  auto stmt = conn.prepare("SELECT 'x' AS a, 1 AS b");
  ASSERT_TRUE(stmt.ok());
  ASSERT_TRUE(stmt.value().step().value());
  Row row = stmt.value().row();
  EXPECT_EQ(row.text("a"), "x");
  EXPECT_TRUE(row.ok());
  (void)row.integer("missing");
  (void)row.integer("a");
  // Reading b after two errors still returns 1.
  EXPECT_EQ(row.integer("b"), 1);
  ASSERT_FALSE(row.ok());
  // Only the first error, the unknown name, is kept. The later type mismatch on "a" is not.
  EXPECT_EQ(row.error().message, "no column found for name: missing");
}

TEST(Statement, BindsEveryKindOfValue) {
  TempDir dir;
  const auto path = dir.file("bind.db");
  Connection conn = open_or_fail(path);
  ASSERT_TRUE(conn.execute_script("CREATE TABLE t (n, v)").ok());
  const std::string empty_text;
  const Blob empty_blob;
  const std::optional<std::string> no_text;
  const std::optional<Blob> some_blob = Blob{0, 255};
  const std::optional<std::int64_t> some_int = 42;
  // Each insert binds one C++ type. The query below shows which storage class it became.
  ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (1, ?)", empty_text).ok());
  ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (2, ?)", empty_blob).ok());
  ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (3, ?)", no_text).ok());
  ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (4, ?)", some_blob).ok());
  ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (5, ?)", some_int).ok());
  ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (6, ?)", true).ok());
  ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (7, ?)", "lit\xc3\xa9ral").ok());
  ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (8, ?)", 2.5).ok());
  // The string is built with an explicit length of 3, so the embedded NUL and the "b" after it are
  // bound.
  ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (9, ?)", std::string("a\0b", 3)).ok());
  // A default string_view binds as empty text, not as NULL (row 10 below).
  ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (10, ?)", std::string_view()).ok());

  RawDb db(path);
  EXPECT_EQ(db.query("SELECT n, typeof(v), quote(v) FROM t ORDER BY n"),
            (Rows{{"1", "text", "''"},
                  {"2", "blob", "X''"},
                  {"3", "null", "NULL"},
                  {"4", "blob", "X'00FF'"},
                  {"5", "integer", "42"},
                  {"6", "integer", "1"},
                  {"7", "text", "'lit\xc3\xa9ral'"},
                  {"8", "real", "2.5"},
                  {"9", "text", "'a'"},  // quote() stops at NUL...
                  {"10", "text", "''"}}));
  EXPECT_EQ(db.scalar("SELECT length(CAST(v AS BLOB)) FROM t WHERE n = 9"), "3");  // ...but all 3 bytes are stored
}

TEST(Statement, ReportsBindAndStatementErrors) {
  TempDir dir;
  Connection conn = open_or_fail(dir.file("errors.db"));
  // There is one placeholder but two values. Binding the second fails instead of being ignored.
  auto bad_index = conn.execute("SELECT ?", 1, 2);
  ASSERT_FALSE(bad_index.ok());
  EXPECT_EQ(bad_index.message(), "error returned from database: (code: 25) column index out of range");

  auto syntax = conn.execute("SELEC 1");
  ASSERT_FALSE(syntax.ok());
  EXPECT_EQ(syntax.message(), "error returned from database: (code: 1) near \"SELEC\": syntax error");

  // A statement that holds only a comment leaves nothing to prepare, and prepare reports that as a
  // failure.
  auto nothing = conn.prepare("  -- only a comment");
  ASSERT_FALSE(nothing.ok());
}

TEST(Transaction, RollsBackUnlessCommitted) {
  TempDir dir;
  const auto path = dir.file("tx.db");
  Connection conn = open_or_fail(path);
  ASSERT_TRUE(conn.execute_script("CREATE TABLE t (x)").ok());
  {
    // The Transaction is destroyed without commit at the closing brace, which rolls back the
    // insert.
    auto tx = Transaction::begin(conn);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (1)").ok());
    EXPECT_TRUE(conn.in_transaction());
  }
  EXPECT_FALSE(conn.in_transaction());
  {
    auto tx = Transaction::begin(conn);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (2)").ok());
    ASSERT_TRUE(tx.value().commit().ok());
    // The transaction already ended with the first commit, so a second commit fails.
    EXPECT_FALSE(tx.value().commit().ok());  // already ended
  }
  EXPECT_FALSE(conn.in_transaction());
  // Only the committed value 2 survived; the uncommitted 1 was rolled back.
  EXPECT_EQ(RawDb(path).query("SELECT x FROM t"), (Rows{{"2"}}));

  // A second BEGIN on the same connection is refused, not nested.
  auto outer = Transaction::begin(conn);
  ASSERT_TRUE(outer.ok());
  // outer is still open here, so this is a second BEGIN on the same connection.
  auto inner = Transaction::begin(conn);
  ASSERT_FALSE(inner.ok());
  EXPECT_EQ(inner.message(),
            "error returned from database: (code: 1) cannot start a transaction within a transaction");
}

// Changes the working directory for one test, so relative names can be tried.
class WorkingDirectory {
 public:
  // Saves the current directory before changing it, so the destructor can restore it even when an
  // assertion leaves the test early.
  explicit WorkingDirectory(const std::filesystem::path& dir) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~WorkingDirectory() { std::filesystem::current_path(saved_); }

 private:
  std::filesystem::path saved_;
};

// Each name must be opened as a plain file name in the working directory, never read as a URI or a
// special name.
TEST(Connection, OpensThePlainFileNameWhateverItLooksLike) {
  const std::vector<std::string> names = {
      "file:odd.db",                // would be a URI
      ":memory:",                   // would be an in-memory database
      "a?mode=ro&cache=shared.db",  // URI parameters if read as a URI
      "spaces %20 #frag.db",
  };
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    TempDir dir;
    {
      WorkingDirectory cwd(dir.path());
      Connection conn = open_or_fail(name);
      ASSERT_TRUE(conn.execute_script("CREATE TABLE marker (x); INSERT INTO marker VALUES (1)").ok());
    }
    std::vector<std::string> entries;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      entries.push_back(entry.path().filename().string());
    }
    // The directory holds exactly one entry with the literal name, and no other file remains after
    // close.
    EXPECT_EQ(entries, std::vector<std::string>{name});
    // RawDb reopens the same file by its full path and finds the row.
    EXPECT_EQ(RawDb(dir.file(name)).scalar("SELECT x FROM marker"), "1");
  }
}

TEST(Connection, OpenFailures) {
  TempDir dir;
  // A directory, used as a path that cannot be opened as a database.
  std::filesystem::create_directory(dir.path() / "a-directory");
  {
    std::ofstream garbage(dir.file("garbage.db"), std::ios::binary);
    // 4096 bytes with no SQLite header, so the file exists but is not a database.
    garbage << std::string(4096, 'x');
  }
  struct Case {
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "error opening database: the database path is empty"},
      {dir.file("missing-dir/q.db"), "error returned from database: (code: 14) unable to open database file"},
      {dir.file("a-directory"), "error returned from database: (code: 14) unable to open database file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto conn = Connection::open(c.path);
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.message(), c.error);
  }
  // A file that is not a database opens lazily and fails on first use.
  auto conn = Connection::open(dir.file("garbage.db"));
  // Opening succeeds because SQLite does not read the file until it is first used.
  ASSERT_TRUE(conn.ok());
  auto used = conn.value().execute("SELECT count(*) FROM sqlite_master");
  ASSERT_FALSE(used.ok());
  EXPECT_EQ(used.message(), "error returned from database: (code: 26) file is not a database");
}

}  // namespace
}  // namespace quillo::db
