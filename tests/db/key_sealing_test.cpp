/*
 * Tests how an API key is sealed under a 256-bit storage key and unsealed again. A sealed value is
 * kSealedKeyPrefix followed by padded Base64 of a 12-byte nonce, the ciphertext and a 16-byte tag.
 * The tests check the round trip, a fresh nonce on each seal, detection of any changed character,
 * a storage key of the wrong size, and the reason given for each malformed input.
 */
#include "db/key_sealing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillo::db {
namespace {

// Every byte equals fill, so different fills give different storage keys.
Bytes storage_key(std::uint8_t fill) { return Bytes(kStorageKeySize, fill); }

// Assumes sealed starts with the marker and returns only the Base64 part.
std::string payload_of(const std::string& sealed) { return sealed.substr(kSealedKeyPrefix.size()); }

// Records a non-fatal failure and returns an empty string, so the test keeps going.
std::string sealed_or_fail(std::string_view key, const Bytes& storage) {
  auto sealed = seal_key(key, storage);
  EXPECT_TRUE(sealed.ok()) << sealed.message();
  return sealed.ok() ? sealed.value() : std::string();
}

// The message must begin with kUnsealFailed and contain why. The ASSERT returns only from this
// helper.
void expect_unseal_fails(const std::string& sealed, const Bytes& storage, std::string_view why) {
  auto opened = unseal_key(sealed, storage);
  ASSERT_FALSE(opened.ok()) << "unsealed to \"" << opened.value() << "\" from " << sealed;
  EXPECT_TRUE(opened.message().starts_with(kUnsealFailed)) << opened.message();
  EXPECT_NE(opened.message().find(why), std::string::npos) << opened.message();
}

TEST(KeySealing, RoundTripsAnyKeyText) {
  const Bytes storage = storage_key(7);
  const std::vector<std::string> keys = {
      "",
      "sk-proj-Abc123_-xyz",
      "clé avec espaces intérieurs ✓ 鍵",
      std::string(4096, 'k'),
  };
  for (const auto& key : keys) {
    SCOPED_TRACE(key.substr(0, 40));
    const std::string sealed = sealed_or_fail(key, storage);
    EXPECT_TRUE(is_sealed(sealed));
    // 12-byte nonce + ciphertext + 16-byte tag, in padded Base64.
    EXPECT_EQ(payload_of(sealed).size(), (12 + key.size() + 16 + 2) / 3 * 4);
    if (!key.empty()) {
      EXPECT_EQ(sealed.find(key), std::string::npos);
    }
    auto opened = unseal_key(sealed, storage);
    ASSERT_TRUE(opened.ok()) << opened.message();
    EXPECT_EQ(opened.value(), key);
  }
}

// Sealing the same key twice must give different text, and each result must unseal on its own.
TEST(KeySealing, EverySealUsesAFreshNonce) {
  const Bytes storage = storage_key(1);
  const std::string first = sealed_or_fail("sk-same-key", storage);
  const std::string second = sealed_or_fail("sk-same-key", storage);
  EXPECT_NE(first, second);
  // The nonce is the first 12 bytes: the first 16 Base64 characters.
  EXPECT_NE(payload_of(first).substr(0, 16), payload_of(second).substr(0, 16));
  EXPECT_EQ(unseal_key(first, storage).value(), "sk-same-key");
  EXPECT_EQ(unseal_key(second, storage).value(), "sk-same-key");
}

TEST(KeySealing, PlainKeysAreNotTakenForSealedOnes) {
  // Empty strings, cut-off markers and a marker shifted by a leading space must not count as
  // sealed.
  for (std::string_view plain : {"", "sk-proj-abc", "$quillo", "quillo-sealed$v1$abc", " $quillo-sealed$v1$"}) {
    EXPECT_FALSE(is_sealed(plain)) << plain;
  }
}

TEST(KeySealing, AnotherStorageKeyCannotUnseal) {
  const std::string sealed = sealed_or_fail("sk-secret", storage_key(1));
  Bytes other = storage_key(1);
  // Flips a single bit in the last byte.
  other.back() ^= 0x01;
  expect_unseal_fails(sealed, other, "sealed under another storage key");
}

TEST(KeySealing, AnyChangedCharacterIsDetected) {
  const Bytes storage = storage_key(3);
  const std::string sealed = sealed_or_fail("sk-tamper-me", storage);
  for (std::size_t i = kSealedKeyPrefix.size(); i < sealed.size(); ++i) {
    std::string damaged = sealed;
    // Every payload character is swapped, one at a time. The marker is skipped.
    damaged[i] = damaged[i] == 'A' ? 'B' : 'A';
    SCOPED_TRACE("character " + std::to_string(i));
    auto opened = unseal_key(damaged, storage);
    EXPECT_FALSE(opened.ok()) << "unsealed to \"" << opened.value() << "\"";
  }
}

TEST(KeySealing, MalformedValuesFailWithAReason) {
  const Bytes storage = storage_key(5);
  const std::string sealed = sealed_or_fail("sk-abcdef", storage);
  const std::string prefix(kSealedKeyPrefix);
  struct Case {
    const char* name;
    std::string value;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"truncated by one quad", sealed.substr(0, sealed.size() - 4), "sealed under another storage key"},
      {"cut inside a quad", sealed.substr(0, sealed.size() - 1), "not valid Base64"},
      {"marker only", prefix, "too short"},
      {"shorter than nonce and tag", prefix + "AAAAAAAAAAAAAAAAAAAA", "too short"},
      {"character outside the alphabet", prefix + "AAA!" + payload_of(sealed).substr(4), "not valid Base64"},
      {"line break inside", prefix + payload_of(sealed).substr(0, 8) + "\n" + payload_of(sealed).substr(8),
       "not valid Base64"},
      {"data after padding", prefix + "AA==AAAA", "not valid Base64"},
      {"non-zero padding bits", prefix + std::string(36, 'A') + "AB==", "not valid Base64"},
      {"URL-safe alphabet", prefix + std::string(36, 'A') + "-_AA", "not valid Base64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_unseal_fails(c.value, storage, c.why);
  }
}

TEST(KeySealing, StorageKeyMustBe256Bits) {
  // Half the required size: sealing with it fails with kSealFailed, and unsealing with it reports
  // the wrong size.
  const Bytes short_key(16, 9);
  auto sealed = seal_key("sk-x", short_key);
  ASSERT_FALSE(sealed.ok());
  EXPECT_TRUE(sealed.message().starts_with(kSealFailed)) << sealed.message();
  expect_unseal_fails(sealed_or_fail("sk-x", storage_key(9)), short_key, "wrong size");
}

TEST(KeySealing, NewStorageKeysAreRandom) {
  // Two fresh keys must both have kStorageKeySize bytes and must differ.
  auto first = make_storage_key();
  auto second = make_storage_key();
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first.value().size(), kStorageKeySize);
  EXPECT_NE(first.value(), second.value());
}

}  // namespace
}  // namespace quillo::db
