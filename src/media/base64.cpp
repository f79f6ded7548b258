/*
 * Implements strict standard Base64. A 256-entry table built at compile time maps each character
 * to its 6-bit value or to kInvalid. decode_base64 checks characters, length and padding before
 * decoding anything, then shifts 6-bit values into bytes. encode_base64 turns each full 3-byte
 * group into 4 characters and pads the tail with "=".
 */
#include "media/base64.h"

#include <array>

namespace quillo::media {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& entry : table) entry = kInvalid;
  // Only the 64 alphabet characters get values 0 to 63; every other byte, "=" included, keeps
  // kInvalid.
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}

constexpr std::array<std::uint8_t, 256> kTable = make_table();

std::string describe_byte(unsigned char byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text = "0x";
  text += kHex[byte >> 4];
  text += kHex[byte & 0xF];
  return text;
}

}  // namespace

Result<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  // Find where padding starts; everything before must be alphabet characters.
  std::size_t data_end = text.size();
  while (data_end > 0 && text[data_end - 1] == '=') --data_end;
  const std::size_t padding = text.size() - data_end;

  for (std::size_t i = 0; i < data_end; ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (kTable[byte] == kInvalid) {
      return make_error("invalid character " + describe_byte(byte) + " at offset " + std::to_string(i));
    }
  }
  if (text.size() % 4 != 0) {
    return make_error("invalid length " + std::to_string(text.size()) +
                      ": Base64 text comes in groups of 4 characters with \"=\" padding at the end");
  }
  // With the length a multiple of 4, the last group holds 2 to 4 data
  // characters, so at most two pad characters are valid.
  if (padding > 2) return make_error("invalid padding at offset " + std::to_string(data_end));

  std::vector<std::uint8_t> out;
  out.reserve(data_end / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int bit_count = 0;
  // Example: "TWE=" has data "TWE", with values 19, 22 and 4. After 12 bits, 77 is pushed and 6
  // stays; after 18 bits, 97 is pushed and 0 stays, giving the bytes "Ma".
  for (std::size_t i = 0; i < data_end; ++i) {
    bits = (bits << 6) | kTable[static_cast<unsigned char>(text[i])];
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> bit_count));
      bits &= (1u << bit_count) - 1;
    }
  }
  // Leftover bits must be zero, so each byte string has exactly one accepted encoding: "TWF="
  // leaves the bit 1 and fails here.
  if (bits != 0) {
    return make_error("invalid last character at offset " + std::to_string(data_end - 1) +
                      ": its unused bits are not zero");
  }
  return out;
}

std::string encode_base64(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[group >> 18];
    out += kAlphabet[(group >> 12) & 63];
    out += kAlphabet[(group >> 6) & 63];
    out += kAlphabet[group & 63];
  }
  // One leftover byte yields two characters plus "=="; two yield three plus "="; so 4 bytes become
  // 8 characters.
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t group = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) group |= std::uint32_t{bytes[i + 1]} << 8;
    out += kAlphabet[group >> 18];
    out += kAlphabet[(group >> 12) & 63];
    out += rest == 2 ? kAlphabet[(group >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace quillo::media
