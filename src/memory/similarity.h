// Cosine similarity, under the memory engine's name; it lives in the storage
// layer (db/similarity.h) next to the search that uses it.
#pragma once

#include "db/similarity.h"

namespace quillo::memory {

using db::cosine_similarity;
using db::CosineScorer;

}  // namespace quillo::memory
