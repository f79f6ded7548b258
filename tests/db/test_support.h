// Helpers shared by the storage tests: a temporary directory per test and a
// plain sqlite3 handle for setting up and inspecting files independently of
// the code under test.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillo::db::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// The exact bytes of a file.
std::vector<char> read_bytes(const std::string& path);

// Each row as text values; NULL becomes "NULL", blobs become lower-case hex.
using Rows = std::vector<std::vector<std::string>>;

// A direct sqlite3 connection; failures are reported as test failures.
class RawDb {
 public:
  explicit RawDb(const std::string& path);
  ~RawDb();
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  // Runs `sql`; returns SQLite's message on failure, or nullopt.
  std::optional<std::string> try_exec(const std::string& sql);
  // Runs `sql` and records a test failure if it fails.
  void exec(const std::string& sql);
  Rows query(const std::string& sql);
  // The first column of the first row.
  std::string scalar(const std::string& sql);
  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

std::string to_hex(const std::vector<std::uint8_t>& bytes);
// SHA-384 computed directly with OpenSSL, as a reference.
std::vector<std::uint8_t> reference_sha384(const std::string& text);

}  // namespace quillo::db::testing
