// Forgetting memories for good (see Database::forget_memory): the rows go
// with SQLite's secure_delete on, the texts replies recalled from them are
// cleared, the full-text indexes are merged without them, and the stretches
// they covered stay covered. Used for one memory (delete) and for many at
// once (discarding proposals), in one transaction with the indexes merged
// once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"
#include "db/database.h"

namespace quillo::db {

// Answers how many of the ids were memories.
Result<std::int64_t> forget_memories(Database& db, const std::vector<std::string>& ids);

}  // namespace quillo::db
