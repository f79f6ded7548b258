/*
 * Wraps the SQLite C API. A Connection prepares Statements; each Statement keeps its first bind
 * failure and reports it when stepped, and a Row reads the current result by column name, keeping
 * its first decoding failure. A Transaction issues BEGIN and, unless commit succeeds, ROLLBACK
 * from its destructor. Each failure becomes an Error built by sqlite_error from the handle's
 * extended code and message.
 */
#include "db/sqlite.h"

namespace quillo::db {

namespace {

// Names a fundamental type code for decoding messages; any other code, SQLITE_NULL included, reads
// as NULL.
const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

}  // namespace

Error sqlite_error(sqlite3* db, int code) {
  // The extended code and message describe the latest failure on `db`; a
  // failure without a connection (e.g. out of memory on open) only has `code`.
  int extended = db != nullptr ? sqlite3_extended_errcode(db) : code;
  const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return make_error("error returned from database: (code: " + std::to_string(extended) + ") " + message);
}

// ---- Connection ----

Result<Connection> Connection::open(const std::string& path) {
  // An empty name would make SQLite open a private temporary database instead of a file, so it is
  // refused here.
  if (path.empty()) return make_error("error opening database: the database path is empty");
  // Debian's SQLite reads names starting with "file:" as URIs even without
  // SQLITE_OPEN_URI, and ":memory:" is always special; a "./" in front keeps
  // both plain relative file names.
  std::string name = path;
  // rfind at position 0 is a prefix test. For example, "file:notes.db" becomes "./file:notes.db"
  // and ":memory:" becomes "./:memory:", and both are then ordinary files in the working
  // directory.
  if (name.rfind("file:", 0) == 0 || name == ":memory:") name = "./" + name;

  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // sqlite3_open_v2 can hand back a handle even when it fails. The error is read from that handle
  // before it is closed, because the message lives in the handle.
  if (rc != SQLITE_OK) {
    Error error = sqlite_error(db, rc);
    sqlite3_close_v2(db);
    return error;
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

// The self-move check keeps the handle from being closed and then taken back. In every other case
// the held handle is closed first, and the other object is left empty.
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The explicit byte count lets a string_view that is not null-terminated be prepared. Only the
  // first statement is compiled, because no tail pointer is kept.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return sqlite_error(db_, rc);
  }
  // SQL holding only whitespace or comments prepares with SQLITE_OK and a null statement, which is
  // reported here as an error.
  if (stmt == nullptr) return make_error("error preparing statement: no SQL statement in \"" + std::string(sql) + "\"");
  return Statement(db_, stmt);
}

Result<void> Connection::execute_script(const std::string& sql) {
  char* message = nullptr;
  // No callback is given, so any rows the script produces are discarded, and execution stops at
  // the first failing statement.
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  sqlite3_free(message);  // the same text is available from sqlite3_errmsg
  if (rc != SQLITE_OK) return sqlite_error(db_, rc);
  return {};
}

// ---- Statement ----

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
    bind_error_ = std::move(other.bind_error_);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

// Only the first bind failure is kept. Later binds still run, and returning *this lets bind_all
// chain the calls.
Statement& Statement::check_bind(int rc) {
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = sqlite_error(db_, rc);
  return *this;
}

Statement& Statement::bind(int index, std::nullptr_t) { return check_bind(sqlite3_bind_null(stmt_, index)); }

Statement& Statement::bind(int index, double value) { return check_bind(sqlite3_bind_double(stmt_, index, value)); }

Statement& Statement::bind(int index, std::string_view text) {
  // An empty view may have a null data pointer, which SQLite would bind as
  // NULL rather than as the empty text.
  const char* data = text.data() != nullptr ? text.data() : "";
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the text may go out of scope before the
  // statement is stepped.
  return check_bind(sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Statement& Statement::bind(int index, const Blob& bytes) {
  // Likewise an empty blob must stay a (zero-length) blob, not NULL.
  if (bytes.empty()) return check_bind(sqlite3_bind_zeroblob(stmt_, index, 0));
  return check_bind(sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
}

Result<bool> Statement::step() {
  // A recorded bind failure is returned without stepping, so the statement never runs with a
  // parameter left unbound.
  if (bind_error_) return *bind_error_;
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return sqlite_error(db_, rc);
}

Result<void> Statement::run() {
  for (;;) {
    auto more = step();
    if (!more.ok()) return more.error();
    if (!more.value()) return {};
  }
}

// ---- Row ----

void Row::fail(std::string message) {
  if (!error_) error_ = make_error(std::move(message));
}

bool Row::has(std::string_view column) const {
  const int count = sqlite3_column_count(stmt_);
  for (int i = 0; i < count; ++i) {
    const char* name = sqlite3_column_name(stmt_, i);
    if (name != nullptr && column == name) return true;
  }
  return false;
}

// The first column with that name wins, and no type conversion is done. For example, an INTEGER
// found where REAL is asked for fails with "expected REAL, found INTEGER".
std::optional<int> Row::locate(std::string_view column, int type, bool nullable) {
  int count = sqlite3_column_count(stmt_);
  int index = -1;
  for (int i = 0; i < count; ++i) {
    const char* name = sqlite3_column_name(stmt_, i);
    if (name != nullptr && column == name) {
      index = i;
      break;
    }
  }
  if (index < 0) {
    fail("no column found for name: " + std::string(column));
    return std::nullopt;
  }
  int stored = sqlite3_column_type(stmt_, index);
  if (stored == type) return index;
  if (stored == SQLITE_NULL && nullable) return std::nullopt;
  fail("error occurred while decoding column \"" + std::string(column) + "\": expected " + type_name(type) +
       ", found " + type_name(stored));
  return std::nullopt;
}

std::optional<std::string> Row::optional_text(std::string_view column) {
  auto index = locate(column, SQLITE_TEXT, true);
  if (!index) return std::nullopt;
  // sqlite3_column_text is called before sqlite3_column_bytes, so the byte count matches the text
  // returned.
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, *index));
  int size = sqlite3_column_bytes(stmt_, *index);
  return data != nullptr ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

std::optional<std::int64_t> Row::optional_integer(std::string_view column) {
  auto index = locate(column, SQLITE_INTEGER, true);
  if (!index) return std::nullopt;
  return sqlite3_column_int64(stmt_, *index);
}

std::optional<Blob> Row::optional_blob(std::string_view column) {
  auto index = locate(column, SQLITE_BLOB, true);
  if (!index) return std::nullopt;
  // A zero-length blob comes back as a null pointer, which reads as an empty Blob.
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, *index));
  int size = sqlite3_column_bytes(stmt_, *index);
  return data != nullptr ? Blob(data, data + size) : Blob();
}

std::string Row::text(std::string_view column) {
  auto index = locate(column, SQLITE_TEXT, false);
  if (!index) return {};
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, *index));
  int size = sqlite3_column_bytes(stmt_, *index);
  return data != nullptr ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

std::int64_t Row::integer(std::string_view column) {
  auto index = locate(column, SQLITE_INTEGER, false);
  if (!index) return 0;
  return sqlite3_column_int64(stmt_, *index);
}

double Row::real(std::string_view column) {
  auto index = locate(column, SQLITE_FLOAT, false);
  if (!index) return 0;
  return sqlite3_column_double(stmt_, *index);
}

Blob Row::blob(std::string_view column) {
  auto index = locate(column, SQLITE_BLOB, false);
  if (!index) return {};
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, *index));
  int size = sqlite3_column_bytes(stmt_, *index);
  return data != nullptr ? Blob(data, data + size) : Blob();
}

// ---- Transaction ----

Result<Transaction> Transaction::begin(Connection& conn) {
  // Plain BEGIN is deferred: locks are taken at the first read or write inside the transaction,
  // not here.
  auto begun = conn.execute_script("BEGIN");
  if (!begun.ok()) return begun.error();
  return Transaction(conn);
}

Result<void> Transaction::commit() {
  if (conn_ == nullptr) return make_error("error committing transaction: it has already ended");
  auto committed = conn_->execute_script("COMMIT");
  if (!committed.ok()) return committed;  // still open; the destructor rolls it back
  // Clearing conn_ ends the transaction: a second commit fails, and the destructor does nothing.
  conn_ = nullptr;
  return {};
}

Transaction::~Transaction() {
  // SQLite may already have rolled back by itself after some errors; a
  // second ROLLBACK would only fail.
  if (conn_ != nullptr && conn_->in_transaction()) (void)conn_->execute_script("ROLLBACK");
}

}  // namespace quillo::db
