// The embedding blob: how an embedding is stored in `memories.embedding`.
//
// Layout: the component count n as an unsigned 64-bit little-endian integer,
// then the n components as IEEE 754 single-precision little-endian floats;
// 8 + 4n bytes, nothing else. [1.0, -2.0] is
// 02 00 00 00 00 00 00 00 | 00 00 80 3F | 00 00 00 C0.
//
// Lives in the storage layer because recall decodes blobs inside
// `Database::search_memories_in_conversation`. The byte order is written out
// explicitly, so files move between hosts of either byte order.
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/result.h"

namespace quillo::db {

// Exactly 8 + 4 * values.size() bytes; floats are copied bit for bit (NaN
// payloads and negative zero included).
std::vector<std::uint8_t> encode_embedding(std::span<const float> values);

// The floats of a blob. Fails when the blob is shorter than its 8-byte count
// or than the 4n bytes the count announces; bytes after the n-th float are
// ignored.
Result<std::vector<float>> decode_embedding(std::span<const std::uint8_t> blob);

// `decode_embedding` into a caller-owned buffer that is reused between calls
// (its capacity is kept), for scans over many blobs. On failure `out` is left
// in an unspecified state.
Result<void> decode_embedding_into(std::span<const std::uint8_t> blob, std::vector<float>& out);

}  // namespace quillo::db
