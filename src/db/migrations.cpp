/*
 * Hashes migration scripts with SHA-384 and brings a database up to date from a list of
 * migrations. run_migrations sorts the list by version and rejects duplicate versions. It then
 * creates the ledger table and refuses to continue if the ledger has a partial row or a version
 * the list lacks. Finally it walks the sorted list, comparing checksums for recorded versions and
 * calling apply for the rest. apply runs each script and writes its ledger row in one transaction,
 * then records the timing after the commit.
 */
#include "db/migrations.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <map>

namespace quillo::db {

Blob sha384(std::string_view text) {
  // Sized for the largest digest OpenSSL can produce, then shrunk to the length actually written,
  // which is 48 bytes for SHA-384.
  Blob digest(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  // EVP_Digest only fails on allocation failure inside OpenSSL; an empty
  // digest then never matches a recorded one, which fails safe.
  if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha384(), nullptr) != 1) return {};
  digest.resize(size);
  return digest;
}

Migration make_migration(std::int64_t version, std::string description, std::string sql) {
  // Hashed before `sql` is moved into the result, so the checksum is taken from the real text and
  // not from a moved-from string.
  Blob checksum = sha384(sql);
  return Migration{version, std::move(description), std::move(sql), std::move(checksum)};
}

namespace {

constexpr std::string_view kCreateLedger =
    "CREATE TABLE IF NOT EXISTS _schema_migrations (\n"
    "    version BIGINT PRIMARY KEY,\n"
    "    description TEXT NOT NULL,\n"
    "    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
    "    success BOOLEAN NOT NULL,\n"
    "    checksum BLOB NOT NULL,\n"
    "    execution_time BIGINT NOT NULL\n"
    ")";

std::string label(std::int64_t version) { return "migration " + std::to_string(version); }

Result<void> apply(Connection& conn, const Migration& migration) {
  using Clock = std::chrono::steady_clock;
  auto transaction = Transaction::begin(conn);
  if (!transaction.ok()) return transaction.error();
  // Timing starts before the script, so the measured span covers the script, the ledger insert and
  // the commit.
  const auto started = Clock::now();

  auto ran = conn.execute_script(migration.sql);
  if (!ran.ok()) return make_error("while executing " + label(migration.version) + ": " + ran.message());

  // The row commits together with the script, so a script never counts as
  // applied without its effects, nor the reverse.
  auto recorded = conn.execute(
      "INSERT INTO _schema_migrations (version, description, success, checksum, execution_time) "
      "VALUES (?, ?, TRUE, ?, -1)",
      migration.version, migration.description, migration.checksum);
  if (!recorded.ok()) return recorded;
  auto committed = transaction.value().commit();
  if (!committed.ok()) return committed;

  // Outside the transaction: losing only this update leaves -1, which is
  // harmless.
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started).count();
  // Stores the elapsed time in nanoseconds, replacing the -1 placeholder written by the insert.
  return conn.execute("UPDATE _schema_migrations SET execution_time = ? WHERE version = ?",
                      static_cast<std::int64_t>(elapsed), migration.version);
}

}  // namespace

Result<void> run_migrations(Connection& conn, const std::vector<Migration>& migrations) {
  // Pointers let the list be sorted without copying any script text; `migrations` outlives them.
  std::vector<const Migration*> ordered;
  for (const auto& m : migrations) ordered.push_back(&m);
  std::sort(ordered.begin(), ordered.end(), [](auto* a, auto* b) { return a->version < b->version; });
  // After sorting, duplicate versions sit side by side. For example, 3,1,3 sorts to 1,3,3 and is
  // caught at i=2.
  for (std::size_t i = 1; i < ordered.size(); ++i) {
    if (ordered[i]->version == ordered[i - 1]->version) {
      return make_error(label(ordered[i]->version) + " is defined more than once");
    }
  }

  // On a file that already has the ledger this is a no-op and writes
  // nothing, so the refusals below leave such a file byte-for-byte as it was.
  auto ledger = conn.execute(kCreateLedger);
  if (!ledger.ok()) return ledger;

  struct Partial {
    std::int64_t version;
  };
  // Only the lowest partly applied version is reported, even when several rows failed.
  auto partial = query_all<Partial>(
      conn, "SELECT version FROM _schema_migrations WHERE success = FALSE ORDER BY version LIMIT 1",
      [](Row& row) { return Partial{row.integer("version")}; });
  if (!partial.ok()) return partial.error();
  if (!partial.value().empty()) {
    return make_error(label(partial.value().front().version) +
                      " is partially applied; fix and remove row from `_schema_migrations` table");
  }

  struct Applied {
    std::int64_t version;
    Blob checksum;
  };
  auto applied = query_all<Applied>(conn, "SELECT version, checksum FROM _schema_migrations ORDER BY version",
                                    [](Row& row) { return Applied{row.integer("version"), row.blob("checksum")}; });
  if (!applied.ok()) return applied.error();

  std::map<std::int64_t, Blob> recorded;
  for (auto& row : applied.value()) {
    // Every ledger row must match some migration in the list before anything is applied.
    bool known = std::any_of(ordered.begin(), ordered.end(), [&](auto* m) { return m->version == row.version; });
    if (!known) {
      return make_error(label(row.version) + " was previously applied but is missing in the resolved migrations");
    }
    recorded.emplace(row.version, std::move(row.checksum));
  }

  // Runs in ascending order. With {1,3} recorded and migrations 1,2,3, version 2 is applied. If
  // 3's checksum then differs, the call fails but 2 stays applied.
  for (const Migration* migration : ordered) {
    auto found = recorded.find(migration->version);
    if (found != recorded.end()) {
      if (found->second != migration->checksum) {
        return make_error(label(migration->version) + " was previously applied but has been modified");
      }
      continue;
    }
    auto done = apply(conn, *migration);
    if (!done.ok()) return done;
  }
  return {};
}

}  // namespace quillo::db
