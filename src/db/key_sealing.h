// Sealing API keys at rest: AES-256-GCM under a 256-bit storage key.
//
// A sealed value is `kSealedKeyPrefix` followed by the standard Base64 (with
// padding) of nonce (12 bytes) + ciphertext + tag (16 bytes). Every seal uses
// a fresh random nonce, so sealing the same key twice gives different texts.
// Unsealing verifies the tag: a damaged value or one sealed under another
// storage key is an error, never a wrong key.
//
// Pure functions of their arguments (plus the system's random source); safe to
// call from any thread. The storage key is only borrowed, never kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quillo::db {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kStorageKeySize = 32;

// '$' never occurs in the keys providers issue (they are letters, digits,
// '-' and '_'), and a saved key is trimmed, so no plain key begins with this.
inline constexpr std::string_view kSealedKeyPrefix = "$quillo-sealed$v1$";

// Every sealing failure text begins with one of these.
inline constexpr std::string_view kSealFailed = "Failed to seal the API key: ";
inline constexpr std::string_view kUnsealFailed = "Failed to unseal the API key: ";

// True when `stored` is in the sealed form (begins with the marker).
bool is_sealed(std::string_view stored);

// A new random storage key of kStorageKeySize bytes.
Result<Bytes> make_storage_key();

Result<std::string> seal_key(std::string_view key, std::span<const std::uint8_t> storage_key);

// `sealed` must begin with the marker; use `is_sealed` first.
Result<std::string> unseal_key(std::string_view sealed, std::span<const std::uint8_t> storage_key);

// Overwrites the bytes so that a storage key does not linger in freed memory.
void wipe(Bytes& bytes);

}  // namespace quillo::db
