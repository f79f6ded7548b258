// Thin RAII wrappers over the SQLite C API: a connection, a prepared statement
// with bound parameters, a row read by column name, and a transaction guard.
//
// Failures come back as `Error` values whose text carries SQLite's extended
// result code and its own message, e.g.
// "error returned from database: (code: 787) FOREIGN KEY constraint failed".
//
// Thread safety: a Connection and everything made from it belong to one thread
// at a time (the pool hands a connection to one holder).
#pragma once

#include <sqlite3.h>

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace quillo::db {

using Blob = std::vector<std::uint8_t>;

// The error SQLite reported on `db` for result code `code`.
Error sqlite_error(sqlite3* db, int code);

class Statement;

class Connection {
 public:
  // Opens (creating if missing) the database file at `path` for reading and
  // writing. The path is always taken as a file name: names that SQLite would
  // otherwise read as a URI ("file:...") or as a special database
  // (":memory:", "") never change what is opened.
  static Result<Connection> open(const std::string& path);

  Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  Result<Statement> prepare(std::string_view sql);

  // Runs every statement of `sql` in order (scripts without parameters).
  Result<void> execute_script(const std::string& sql);

  // Prepares `sql`, binds `args` to parameters 1..n and runs it to completion.
  template <class... Args>
  Result<void> execute(std::string_view sql, const Args&... args);

  // True while an explicit transaction is open on this connection.
  bool in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// The current row of a statement, read by column name. Each getter returns a
// placeholder value on failure and remembers the first failure, so a record
// can be built field by field and checked once with `ok()`/`error()`.
// A column whose stored value has the wrong type (or is NULL where a value
// is required) is a failure; nothing is converted.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

  std::string text(std::string_view column);
  std::int64_t integer(std::string_view column);
  double real(std::string_view column);
  Blob blob(std::string_view column);
  std::optional<std::string> optional_text(std::string_view column);
  std::optional<std::int64_t> optional_integer(std::string_view column);
  std::optional<Blob> optional_blob(std::string_view column);

  bool ok() const { return !error_.has_value(); }
  const Error& error() const { return *error_; }
  // Whether the statement has a column of that name (never a failure).
  bool has(std::string_view column) const;

 private:
  // Index of `column` if it holds a value of `type`; nullopt when it is NULL
  // (and NULL is allowed) or on failure (recorded).
  std::optional<int> locate(std::string_view column, int type, bool nullable);
  void fail(std::string message);

  sqlite3_stmt* stmt_;
  std::optional<Error> error_;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept
      : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)), bind_error_(std::move(other.bind_error_)) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1, as in SQLite. A failed bind is reported
  // by the next `step()`/`run()`.
  Statement& bind(int index, std::nullptr_t);
  template <std::integral I>
  Statement& bind(int index, I value) {
    return check_bind(sqlite3_bind_int64(stmt_, index, static_cast<sqlite3_int64>(value)));
  }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const Blob& bytes);
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, nullptr);
  }

  // Binds `args` to parameters 1..n in order.
  template <class... Args>
  Statement& bind_all(const Args&... args) {
    int index = 0;
    (bind(++index, args), ...);
    return *this;
  }

  // Advances to the next row: true when a row is available, false when done.
  Result<bool> step();
  // Steps until done, ignoring any rows.
  Result<void> run();

  // The current row; valid until the next `step()`.
  Row row() const { return Row(stmt_); }

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Statement& check_bind(int rc);

  sqlite3* db_;
  sqlite3_stmt* stmt_;
  std::optional<Error> bind_error_;
};

template <class... Args>
Result<void> Connection::execute(std::string_view sql, const Args&... args) {
  auto statement = prepare(sql);
  if (!statement.ok()) return statement.error();
  statement.value().bind_all(args...);
  return statement.value().run();
}

// Runs `sql` with `args` and maps every row with `map(Row&) -> T`; the first
// row that cannot be mapped fails the whole query.
template <class T, class Map, class... Args>
Result<std::vector<T>> query_all(Connection& conn, std::string_view sql, Map map, const Args&... args) {
  auto prepared = conn.prepare(sql);
  if (!prepared.ok()) return prepared.error();
  Statement& statement = prepared.value();
  statement.bind_all(args...);
  std::vector<T> rows;
  for (;;) {
    auto more = statement.step();
    if (!more.ok()) return more.error();
    if (!more.value()) break;
    Row row = statement.row();
    T record = map(row);
    if (!row.ok()) return row.error();
    rows.push_back(std::move(record));
  }
  return rows;
}

// An explicit transaction that is rolled back unless `commit()` succeeds.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& conn);

  Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  Result<void> commit();

 private:
  explicit Transaction(Connection& conn) : conn_(&conn) {}
  Connection* conn_;  // null once committed
};

}  // namespace quillo::db
