// The bytes of a conversations file, from an archive entry or a plain file,
// made safe for the JSON parser on the way.
//
// `RepairingStreamBuffer` is the std::streambuf the parser reads. It pulls
// raw chunks from a `ByteSource` and hands on text where
//  - every malformed UTF-8 sequence (cut, overlong, surrogate, above
//    U+10FFFF, stray continuation byte) became U+FFFD, and
//  - every lone UTF-16 surrogate escape inside a JSON string ("\ud83d" not
//    followed by its low half, or a low half alone) became "\ufffd",
// counting each repair. Both would otherwise stop the parser at the first
// damaged message and lose the rest of the file. Memory use is one chunk.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <streambuf>
#include <string>

#include "common/result.h"

namespace quillo::import {

// Fills up to `size` bytes; 0 at the end.
using ByteSource = std::function<Result<std::size_t>(char* buffer, std::size_t size)>;

class RepairingStreamBuffer final : public std::streambuf {
 public:
  explicit RepairingStreamBuffer(ByteSource source, std::size_t chunk_size = 1 << 16);

  std::uint64_t repairs() const { return repairs_; }
  std::uint64_t bytes_in() const { return bytes_in_; }
  // The source's failure, if it had one (the parser then sees an early end).
  const std::optional<Error>& source_error() const { return source_error_; }

 protected:
  int_type underflow() override;

 private:
  void repair_utf8(std::string_view raw, bool at_end);
  void escape_step(char c);
  void flush_pending_at_end();

  enum class State { Outside, InString, Backslash, Hex, High, HighBackslash, HighHex };

  ByteSource source_;
  std::string raw_;       // bytes read but not yet repaired (a cut sequence)
  std::string repaired_;  // valid UTF-8, before the escape pass
  std::string out_;       // what the parser reads
  std::size_t chunk_size_;
  bool ended_ = false;
  std::optional<Error> source_error_;
  std::uint64_t repairs_ = 0;
  std::uint64_t bytes_in_ = 0;

  State state_ = State::Outside;
  std::string high_;  // "\uD8xx" held while its low half may follow
  std::string hex_;   // the escape being read
};

}  // namespace quillo::import
