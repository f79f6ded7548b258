/*
 * Implements the shared test helpers. TempDir creates a unique directory under the system temp
 * path and deletes it recursively when destroyed. RawDb is a plain sqlite3 connection that turns
 * SQLite errors into gtest failures instead of exceptions, so a broken fixture is reported and the
 * test goes on. to_hex and reference_sha384 give byte results a form that tests can compare.
 */
#include "test_support.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace quillo::db::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quillo-db-test-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place, which is why the pattern is a writable string.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a temporary directory");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps a failed cleanup from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

std::vector<char> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A read failure is recorded, but the function still returns, with whatever bytes were read.
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

RawDb::RawDb(const std::string& path) {
  // SQLITE_OPEN_CREATE makes a missing file, so RawDb can also create fixture databases.
  int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  EXPECT_EQ(rc, SQLITE_OK) << sqlite3_errmsg(db_);
}

RawDb::~RawDb() { sqlite3_close_v2(db_); }

std::optional<std::string> RawDb::try_exec(const std::string& sql) {
  char* message = nullptr;
  // On failure sqlite3_exec allocates the message, which must be freed with sqlite3_free.
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return std::nullopt;
  std::string text = message != nullptr ? message : "unknown error";
  sqlite3_free(message);
  return text;
}

void RawDb::exec(const std::string& sql) {
  auto failure = try_exec(sql);
  EXPECT_FALSE(failure.has_value()) << sql << ": " << failure.value_or("");
}

Rows RawDb::query(const std::string& sql) {
  Rows rows;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
    // When prepare fails, the failure is recorded and an empty Rows is returned.
    return rows;
  }
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      // NULL and blobs are rendered specially. Integers, reals and text use SQLite's own text
      // conversion, so 2.5 reads as "2.5".
      switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_NULL: row.emplace_back("NULL"); break;
        case SQLITE_BLOB: {
          const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, i));
          row.push_back(to_hex(std::vector<std::uint8_t>(data, data + sqlite3_column_bytes(stmt, i))));
          break;
        }
        default: row.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)));
      }
    }
    rows.push_back(std::move(row));
  }
  // Any step result other than SQLITE_DONE means the rows stopped early, so it is recorded as a
  // failure.
  if (rc != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
  sqlite3_finalize(stmt);
  return rows;
}

std::string RawDb::scalar(const std::string& sql) {
  Rows rows = query(sql);
  // An empty result gives a recorded failure and an empty string, not an exception.
  if (rows.empty() || rows.front().empty()) {
    ADD_FAILURE() << "no value from " << sql;
    return {};
  }
  return rows.front().front();
}

std::string to_hex(const std::vector<std::uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    // High nibble first, then low, so byte 0x1f becomes "1f".
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xf]);
  }
  return out;
}

std::vector<std::uint8_t> reference_sha384(const std::string& text) {
  // The buffer is sized for the largest digest and then trimmed to the size reported, which for
  // SHA-384 is 48 bytes.
  std::vector<std::uint8_t> digest(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha384(), nullptr);
  EVP_DigestUpdate(ctx, text.data(), text.size());
  EVP_DigestFinal_ex(ctx, digest.data(), &size);
  EVP_MD_CTX_free(ctx);
  digest.resize(size);
  return digest;
}

}  // namespace quillo::db::testing
