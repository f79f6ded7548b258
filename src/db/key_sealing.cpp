/*
 * Seals a key string with AES-256-GCM through OpenSSL's EVP interface and stores the result as
 * text: nonce, ciphertext and tag are laid out in one buffer, Base64-encoded and prefixed with the
 * marker. unseal_key reverses this in order: it checks the marker, decodes strict Base64 and
 * checks the minimum length, then splits the bytes back into nonce, ciphertext and tag. Storage
 * keys and nonces come from RAND_bytes. Every failure returns an error whose text starts with the
 * seal or unseal prefix, and decrypted text is overwritten before any failure returns.
 */
#include "db/key_sealing.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

namespace quillo::db {

namespace {

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64_encode(const Bytes& bytes) {
  std::string out;
  // Each started group of three bytes becomes four characters, so 5 bytes reserve (5 + 2) / 3 * 4
  // = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes pack into 24 bits, which are read out as four 6-bit indexes starting from the
    // top.
    std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One leftover byte gives two characters and two '=', while two leftover bytes give three
  // characters and one '='.
  if (rest > 0) {
    std::uint32_t n = bytes[i] << 16;
    if (rest == 2) n |= bytes[i + 1] << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict: whole quads, padding only at the end, unused bits zero. Anything we
// did not write ourselves is rejected rather than guessed at.
std::optional<Bytes> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // '=' counts as padding only in the last quad and only in its third or fourth place;
      // anywhere else it reaches base64_value and fails.
      if (c == '=' && last && k >= 2) {
        ++padding;
        v[k] = 0;
        continue;
      }
      if (padding > 0) return std::nullopt;  // data after padding
      v[k] = base64_value(c);
      if (v[k] < 0) return std::nullopt;
    }
    const std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    // Each '=' drops one output byte: one pad yields two bytes and two pads yield one.
    if (padding < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (padding < 1) out.push_back(static_cast<std::uint8_t>(n));
    // The bits under the padding must be zero, so for given bytes only the one text this file's
    // encoder produces is accepted.
    if ((padding == 1 && (n & 0xFF) != 0) || (padding == 2 && (n & 0xFFFF) != 0)) return std::nullopt;
  }
  return out;
}

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

Error seal_error(std::string_view why) { return make_error(std::string(kSealFailed) + std::string(why)); }
Error unseal_error(std::string_view why) { return make_error(std::string(kUnsealFailed) + std::string(why)); }

}  // namespace

bool is_sealed(std::string_view stored) { return stored.starts_with(kSealedKeyPrefix); }

Result<Bytes> make_storage_key() {
  Bytes key(kStorageKeySize);
  // RAND_bytes returns 1 only on success, so any other value returns an error and no partly filled
  // key is handed out.
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    return seal_error("no random bytes for a new storage key");
  }
  return key;
}

Result<std::string> seal_key(std::string_view key, std::span<const std::uint8_t> storage_key) {
  if (storage_key.size() != kStorageKeySize) return seal_error("the storage key has the wrong size");

  // The layout is the nonce, then ciphertext of the key's length (GCM adds no padding), then the
  // tag, so a 40-byte key seals into 12 + 40 + 16 = 68 bytes.
  Bytes sealed(kNonceSize + key.size() + kTagSize);
  std::uint8_t* nonce = sealed.data();
  std::uint8_t* ciphertext = nonce + kNonceSize;
  std::uint8_t* tag = ciphertext + key.size();
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) return seal_error("no random bytes for a nonce");

  CipherContext ctx(EVP_CIPHER_CTX_new());
  int written = 0;
  int final_written = 0;
  // The cipher is chosen first and the nonce length is set before the key and nonce are supplied,
  // because GCM needs the IV length fixed before the IV is given.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, storage_key.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), ciphertext, &written, reinterpret_cast<const unsigned char*>(key.data()),
                        static_cast<int>(key.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), ciphertext + written, &final_written) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) != 1) {
    return seal_error("the cipher failed");
  }
  // The 68 bytes above become 23 groups of three, which gives 92 Base64 characters after the
  // prefix.
  return std::string(kSealedKeyPrefix) + base64_encode(sealed);
}

Result<std::string> unseal_key(std::string_view sealed, std::span<const std::uint8_t> storage_key) {
  if (storage_key.size() != kStorageKeySize) return unseal_error("the storage key has the wrong size");
  if (!is_sealed(sealed)) return unseal_error("the stored value is not in the sealed form");

  auto bytes = base64_decode(sealed.substr(kSealedKeyPrefix.size()));
  if (!bytes) return unseal_error("the stored value is damaged (not valid Base64)");
  // Anything shorter cannot hold both a nonce and a tag, while exactly 28 bytes decodes to an
  // empty key.
  if (bytes->size() < kNonceSize + kTagSize) return unseal_error("the stored value is damaged (too short)");

  const std::uint8_t* nonce = bytes->data();
  const std::uint8_t* ciphertext = nonce + kNonceSize;
  const std::size_t ciphertext_size = bytes->size() - kNonceSize - kTagSize;
  // The tag ctrl takes a non-const pointer though it only reads.
  std::array<std::uint8_t, kTagSize> tag;
  std::copy_n(ciphertext + ciphertext_size, kTagSize, tag.begin());

  // GCM output is as long as its input, so the buffer is sized to the ciphertext.
  std::string plain(ciphertext_size, '\0');
  CipherContext ctx(EVP_CIPHER_CTX_new());
  int written = 0;
  int final_written = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, storage_key.data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &written, ciphertext,
                        static_cast<int>(ciphertext_size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return unseal_error("the cipher failed");
  }
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + written, &final_written) !=
      1) {
    // GCM hands out plaintext before the tag is checked; none of it may leave.
    OPENSSL_cleanse(plain.data(), plain.size());
    return unseal_error("the stored key is damaged or was sealed under another storage key");
  }
  return plain;
}

void wipe(Bytes& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

}  // namespace quillo::db
