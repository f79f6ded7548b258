// Cosine similarity of embeddings, the score that orders recalled memories.
//
// All arithmetic is in 32-bit floats. Vectors of different lengths, empty
// vectors and vectors with a zero norm score 0. Scores are only compared,
// never stored, and a given pair of vectors always gets the same score, so
// equal vectors tie exactly.
//
// Pure functions; any thread.
#pragma once

#include <span>

namespace quillo::db {

float cosine_similarity(std::span<const float> query, std::span<const float> memory);

// Scores many memories against one query; the query's norm is computed once.
// `score(m)` equals `cosine_similarity(query, m)` bit for bit. Keeps a view
// of `query`, which must outlive the scorer.
class CosineScorer {
 public:
  explicit CosineScorer(std::span<const float> query);
  float score(std::span<const float> memory) const;

 private:
  std::span<const float> query_;
  float query_norm_squared_;
};

}  // namespace quillo::db
