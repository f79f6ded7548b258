// The embedding blob codec and the cosine score, as pure functions.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "memory/embedding_blob.h"
#include "memory/similarity.h"

namespace quillo::memory {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(EmbeddingBlob, HasTheDocumentedLayout) {
  // The blob is an 8-byte little-endian float count followed by each float's 4 bytes,
  // little-endian and in order; an empty vector encodes as the zero count alone.
  EXPECT_EQ(encode_embedding(std::vector<float>{1.0f, -2.0f}),
            (Bytes{0x02, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xC0}));
  EXPECT_EQ(encode_embedding(std::vector<float>{}), Bytes(8, 0));

  std::vector<float> many(300, 0.5f);
  const Bytes blob = encode_embedding(many);
  ASSERT_EQ(blob.size(), 8u + 4u * 300u);
  EXPECT_EQ(blob[0], 0x2C);  // 300 = 0x012C, little-endian
  EXPECT_EQ(blob[1], 0x01);
  // The upper six count bytes stay zero for small counts.
  EXPECT_EQ(Bytes(blob.begin() + 2, blob.begin() + 8), Bytes(6, 0));
}

TEST(EmbeddingBlob, RoundTripsEveryBitPattern) {
  const std::vector<float> values = {
      0.0f, -0.0f, 1.0f, -1.5e-3f, std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::max(),
      std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
      std::bit_cast<float>(0x7FC01234u),  // a NaN with a payload
  };
  auto decoded = decode_embedding(encode_embedding(values));
  ASSERT_TRUE(decoded.ok()) << decoded.message();
  ASSERT_EQ(decoded.value().size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The values are compared as bit patterns because float == would treat -0.0 as equal to 0.0
    // and would fail every NaN.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(decoded.value()[i]), std::bit_cast<std::uint32_t>(values[i])) << i;
  }
}

TEST(EmbeddingBlob, IgnoresBytesAfterTheLastFloat) {
  Bytes blob = encode_embedding(std::vector<float>{3.0f});
  // Three trailing bytes are short of a float; the decoder reads exactly the announced count and
  // ignores them.
  blob.insert(blob.end(), {0xDE, 0xAD, 0xBE});
  auto decoded = decode_embedding(blob);
  ASSERT_TRUE(decoded.ok()) << decoded.message();
  EXPECT_EQ(decoded.value(), std::vector<float>{3.0f});
}

TEST(EmbeddingBlob, RefusesBlobsShorterThanTheyAnnounce) {
  auto with_count = [](std::uint64_t count, std::size_t payload) {
    Bytes blob(8 + payload, 0);
    for (int k = 0; k < 8; ++k) blob[k] = static_cast<std::uint8_t>(count >> (8 * k));
    return blob;
  };
  // The empty and 7-byte blobs lack a full count. Count 2 needs 8 payload bytes but has 7, and
  // count 1 has none. For a count of 2^62, 8 + 4 × 2^62 wraps to 8 in 64 bits, and for 2^64 − 1 it
  // wraps to 4, so a length check done in that arithmetic would accept these 24-byte blobs.
  const Bytes cases[] = {
      Bytes{},
      Bytes(7, 0),
      with_count(2, 7),
      with_count(1, 0),
      with_count(std::uint64_t{1} << 62, 16),  // 8 + 4n wraps around in 64 bits
      with_count(~std::uint64_t{0}, 16),
  };
  for (const Bytes& blob : cases) {
    auto decoded = decode_embedding(blob);
    EXPECT_FALSE(decoded.ok()) << blob.size() << " bytes";
    // message is read only on failure, because EXPECT does not stop the loop.
    if (!decoded.ok()) {
      EXPECT_FALSE(decoded.message().empty());
    }
  }
}

// The left-to-right float sums the cosine is defined by.
float plain_cosine(const std::vector<float>& q, const std::vector<float>& m) {
  // Accumulates in float from left to right. m must be at least as long as q, and a zero norm on
  // either side scores 0.
  float d = 0, a = 0, b = 0;
  for (std::size_t i = 0; i < q.size(); ++i) {
    d += q[i] * m[i];
    a += q[i] * q[i];
    b += m[i] * m[i];
  }
  if (a == 0 || b == 0) return 0;
  return d / (std::sqrt(a) * std::sqrt(b));
}

TEST(Cosine, ScoresZeroForMismatchedEmptyAndZeroVectors) {
  struct Case {
    std::vector<float> query, memory;
    float expected;
  };
  // For {1,2,3} and {4,5,6} the dot product is 32 and the norms are √14 and √77, giving about
  // 0.9746.
  const Case cases[] = {
      {{1, 2, 3}, {1, 2}, 0.0f},
      {{1, 2}, {1, 2, 3}, 0.0f},
      {{}, {}, 0.0f},
      {{0, 0, 0}, {1, 2, 3}, 0.0f},
      {{1, 2, 3}, {0, 0, 0}, 0.0f},
      {{1, 0}, {0, 1}, 0.0f},
      {{1, 2, 3}, {2, 4, 6}, 1.0f},
      {{1, 2, 3}, {-1, -2, -3}, -1.0f},
      {{1, 2, 3}, {4, 5, 6}, 32.0f / (std::sqrt(14.0f) * std::sqrt(77.0f))},
  };
  for (const auto& c : cases) {
    EXPECT_FLOAT_EQ(cosine_similarity(c.query, c.memory), c.expected)
        << c.query.size() << " vs " << c.memory.size() << " components";
  }
}

TEST(Cosine, MatchesLeftToRightSumsUpToSixteenComponentsAndStaysCloseBeyond) {
  // A fixed seed gives the same vectors on every run.
  std::mt19937 random(3);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  for (std::size_t n : {1u, 2u, 3u, 7u, 15u, 16u, 17u, 100u, 1536u}) {
    std::vector<float> q(n), m(n);
    for (auto& x : q) x = value(random);
    for (auto& x : m) x = value(random);
    const float score = cosine_similarity(q, m);
    // Up to 16 components the score must be bit-identical to plain_cosine; beyond that it need
    // only be within 1e-5, which allows a different order of summation.
    if (n <= 16) {
      EXPECT_EQ(std::bit_cast<std::uint32_t>(score), std::bit_cast<std::uint32_t>(plain_cosine(q, m))) << n;
    } else {
      EXPECT_NEAR(score, plain_cosine(q, m), 1e-5f) << n;
    }
  }
}

}  // namespace
}  // namespace quillo::memory
