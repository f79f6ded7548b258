// Standard Base64 (RFC 4648 alphabet, "=" padding), strict in what it reads.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quillo::media {

// Decodes `text`, which must be whole 4-character groups of the standard
// alphabet with the final group padded by "=" as needed. Whitespace, other
// characters, missing or misplaced padding, and non-zero bits left over in
// the last character are errors; the error text names the problem and its
// offset.
Result<std::vector<std::uint8_t>> decode_base64(std::string_view text);

std::string encode_base64(std::span<const std::uint8_t> bytes);

}  // namespace quillo::media
