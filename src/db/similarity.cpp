#include "db/similarity.h"

#include <cmath>
#include <cstddef>
#include <cstring>

namespace quillo::db {

namespace {

// Sums run in 16 partial sums (component i goes to lane i mod 16), added
// up lane by lane at the end. The lanes are independent, so they live in
// vector registers and recall costs little next to reading the blobs. Up
// to 16 components this is exactly the left-to-right sum, and equal vectors
// always get equal sums.
constexpr std::size_t kLanes = 16;

// Four lanes per register (GCC/Clang vector extension; plain SSE2 on
// x86-64, NEON on ARM, scalar code elsewhere).
typedef float Quad __attribute__((vector_size(16)));
constexpr std::size_t kQuads = kLanes / 4;

Quad load(const float* at) {
  Quad v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

struct Lanes {
  Quad quad[kQuads] = {};

  void add_tail(std::size_t lane, float value) { quad[lane / 4][lane % 4] += value; }
  float total() const {
    float sum = 0.0f;
    for (std::size_t lane = 0; lane < kLanes; ++lane) sum += quad[lane / 4][lane % 4];
    return sum;
  }
};

float squared_norm(const float* v, std::size_t n) {
  Lanes norm;
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (std::size_t k = 0; k < kQuads; ++k) {
      const Quad x = load(v + i + 4 * k);
      norm.quad[k] += x * x;
    }
  }
  for (std::size_t j = 0; i + j < n; ++j) norm.add_tail(j, v[i + j] * v[i + j]);
  return norm.total();
}

struct DotAndNorm {
  float dot;
  float norm;  // squared norm of m
};

DotAndNorm dot_and_norm(const float* q, const float* m, std::size_t n) {
  Lanes dot, norm;
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (std::size_t k = 0; k < kQuads; ++k) {
      const Quad a = load(q + i + 4 * k);
      const Quad b = load(m + i + 4 * k);
      dot.quad[k] += a * b;
      norm.quad[k] += b * b;
    }
  }
  for (std::size_t j = 0; i + j < n; ++j) {
    dot.add_tail(j, q[i + j] * m[i + j]);
    norm.add_tail(j, m[i + j] * m[i + j]);
  }
  return {dot.total(), norm.total()};
}

}  // namespace

CosineScorer::CosineScorer(std::span<const float> query)
    : query_(query), query_norm_squared_(squared_norm(query.data(), query.size())) {}

float CosineScorer::score(std::span<const float> memory) const {
  if (memory.size() != query_.size() || memory.empty()) return 0.0f;
  const DotAndNorm sums = dot_and_norm(query_.data(), memory.data(), memory.size());
  if (query_norm_squared_ == 0.0f || sums.norm == 0.0f) return 0.0f;
  return sums.dot / (std::sqrt(query_norm_squared_) * std::sqrt(sums.norm));
}

float cosine_similarity(std::span<const float> query, std::span<const float> memory) {
  return CosineScorer(query).score(memory);
}

}  // namespace quillo::db
