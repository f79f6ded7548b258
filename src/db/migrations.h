// Numbered, forward-only schema migrations and the runner that applies them.
//
// Every applied migration is recorded in the ledger table `_schema_migrations`
// together with the SHA-384 digest of its script, and the digest is compared
// on every run: a released script's text can therefore never change. New
// schema changes are new migrations with higher versions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "db/sqlite.h"

namespace quillo::db {

struct Migration {
  std::int64_t version = 0;
  std::string description;
  std::string sql;  // one or more statements
  Blob checksum;    // SHA-384 of `sql`, 48 bytes
};

// The 48-byte SHA-384 digest of `text`.
Blob sha384(std::string_view text);

Migration make_migration(std::int64_t version, std::string description, std::string sql);

// The application's migrations 1 to 5, in ascending order.
const std::vector<Migration>& builtin_migrations();

// Brings the database on `conn` up to date with `migrations`:
//  - fails without changing anything if the ledger has a partly applied row
//    (success false) or a version that `migrations` does not contain;
//  - then, in ascending version order, fails if a recorded migration's
//    digest differs from its script (work done earlier in this run stays),
//    skips recorded ones, and applies each missing one in its own
//    transaction together with its ledger row. A failing script rolls back
//    only itself.
// Versions need not be contiguous: a missing lower version is applied even
// when higher ones are recorded.
Result<void> run_migrations(Connection& conn, const std::vector<Migration>& migrations);

}  // namespace quillo::db
