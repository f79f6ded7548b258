/*
 * Turns a span of floats into the stored blob and back. The 8-byte count is written and read byte
 * by byte, lowest byte first, and the floats follow it. On little-endian hosts the float bytes are
 * copied with one memcpy; on other hosts each float's bits are shifted out and in byte by byte, so
 * both paths give the same bytes. decode_embedding wraps decode_embedding_into with a fresh vector
 * and passes its error through.
 */
#include "db/embedding_blob.h"

#include <bit>
#include <cstring>
#include <limits>
#include <string>

namespace quillo::db {

namespace {

constexpr std::size_t kCountBytes = 8;

static_assert(sizeof(float) == 4 && std::numeric_limits<float>::is_iec559, "floats must be IEEE 754 binary32");

std::uint32_t float_bits(float value) { return std::bit_cast<std::uint32_t>(value); }

}  // namespace

std::vector<std::uint8_t> encode_embedding(std::span<const float> values) {
  std::vector<std::uint8_t> blob(kCountBytes + 4 * values.size());
  const std::uint64_t count = values.size();
  // Shifting by 8k takes byte k, lowest first: a count of 2 gives 02 followed by seven zero bytes.
  for (std::size_t k = 0; k < kCountBytes; ++k) blob[k] = static_cast<std::uint8_t>(count >> (8 * k));
  if constexpr (std::endian::native == std::endian::little) {
    // The guard keeps memcpy away from the null data pointer that an empty span may have.
    if (!values.empty()) std::memcpy(blob.data() + kCountBytes, values.data(), 4 * values.size());
  } else {
    std::uint8_t* out = blob.data() + kCountBytes;
    for (float value : values) {
      const std::uint32_t bits = float_bits(value);
      for (int k = 0; k < 4; ++k) *out++ = static_cast<std::uint8_t>(bits >> (8 * k));
    }
  }
  return blob;
}

Result<void> decode_embedding_into(std::span<const std::uint8_t> blob, std::vector<float>& out) {
  if (blob.size() < kCountBytes) {
    return make_error("blob of " + std::to_string(blob.size()) + " bytes is shorter than its 8-byte length");
  }
  std::uint64_t count = 0;
  for (std::size_t k = 0; k < kCountBytes; ++k) count |= static_cast<std::uint64_t>(blob[k]) << (8 * k);
  // Compared by division: 8 + 4n can overflow for a count read from a
  // damaged file.
  const std::size_t payload = blob.size() - kCountBytes;
  // A 13-byte blob leaves 5 payload bytes, and 5 / 4 = 1, so a count of 2 fails while a count of 1
  // passes with the last byte ignored.
  if (count > payload / 4) {
    return make_error("blob of " + std::to_string(blob.size()) + " bytes is too short for the " +
                      std::to_string(count) + " floats it announces");
  }
  const std::uint8_t* in = blob.data() + kCountBytes;
  // Shrinking with resize keeps the vector's capacity, which is what lets a reused buffer avoid
  // reallocating from one blob to the next.
  out.resize(static_cast<std::size_t>(count));
  if constexpr (std::endian::native == std::endian::little) {
    if (count != 0) std::memcpy(out.data(), in, 4 * out.size());
  } else {
    for (float& value : out) {
      std::uint32_t bits = 0;
      for (int k = 0; k < 4; ++k) bits |= static_cast<std::uint32_t>(in[k]) << (8 * k);
      value = std::bit_cast<float>(bits);
      in += 4;
    }
  }
  return {};
}

Result<std::vector<float>> decode_embedding(std::span<const std::uint8_t> blob) {
  std::vector<float> values;
  auto decoded = decode_embedding_into(blob, values);
  if (!decoded) return decoded.error();
  return values;
}

}  // namespace quillo::db
