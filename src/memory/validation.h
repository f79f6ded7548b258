// Checks a memory's text and embedding must pass before they are stored, so
// that a request the provider would refuse is never sent and an embedding of
// the wrong shape never becomes a memory.
//
// Every function reads at most one small row; call them under the database
// lock, where the memory's other storage work happens. Thread safety: as the
// Database they are given.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "db/database.h"

namespace quillo::memory {

inline constexpr std::string_view kBlankMemoryText =
    "A memory cannot be empty: write its text, or delete the memory instead";

// Refuses text that is empty or only white space (the embedding request
// would be refused by the provider, and a blank memory recalls nothing),
// with kBlankMemoryText.
Result<void> check_memory_text(std::string_view content);

// Refuses an embedding that is empty, larger than
// openai::kMaxEmbeddingDimensions, or whose size differs from the newest
// other memory with an embedding in the same conversation (recall compares
// them, and a vector of another size matches nothing). Every error text
// begins with "Failed to generate embedding: ".
//
// For a memory about to be created in `conversation_id`:
Result<void> check_new_memory_embedding(db::Database& db, const std::string& conversation_id,
                                        std::span<const float> embedding);
// For the embedding that is to replace memory `memory_id`'s (the memory
// itself is not compared with):
Result<void> check_replacement_embedding(db::Database& db, const std::string& memory_id,
                                         std::span<const float> embedding);

}  // namespace quillo::memory
