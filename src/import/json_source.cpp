/*
 * Turns a pull-style byte source into the characters a std::istream-based JSON parser reads,
 * cleaning the bytes in two passes on the way. underflow pulls one chunk, appends it to raw_ and
 * runs repair_utf8, which moves every accepted or replaced sequence into repaired_. It then feeds
 * repaired_ one byte at a time through escape_step, whose state machine writes out_. A sequence
 * cut by the chunk edge stays in raw_, and an unfinished escape stays in state_, high_ and hex_,
 * so both passes resume where the last chunk stopped. Once the source ends, flush_pending_at_end
 * empties the escape state before the last buffer is handed out.
 */
#include "import/json_source.h"

#include <cstring>

#include "common/utf8.h"

namespace quillo::import {

namespace {

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";
// Written in place of a lone surrogate escape inside a string; it names a non-surrogate unit, so
// the escape pass never holds it as a half.
constexpr std::string_view kReplacementEscape = "\\ufffd";

// Length of the sequence a lead byte announces (0: not a lead byte).
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  // Continuation bytes, 0xC0, 0xC1 and 0xF5 upward land here, and repair_utf8 then replaces that
  // single byte.
  return 0;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of "\uXXXX", or -1 when the four digits are not hex.
int escape_unit(std::string_view escape) {
  int value = 0;
  for (std::size_t i = 2; i < 6; ++i) {
    const int digit = hex_value(escape[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

bool is_high(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

RepairingStreamBuffer::RepairingStreamBuffer(ByteSource source, std::size_t chunk_size)
    : source_(std::move(source)), chunk_size_(chunk_size) {}

RepairingStreamBuffer::int_type RepairingStreamBuffer::underflow() {
  // Text still unread in out_ is returned without pulling more.
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  out_.clear();
  // Loops because a chunk can yield nothing to hand on, e.g. when it holds only the start of a cut
  // sequence or of an escape; it stops once out_ has text or the source is done.
  while (out_.empty() && !ended_) {
    std::string chunk(chunk_size_, '\0');
    auto got = source_(chunk.data(), chunk.size());
    if (!got) {
      // The error is kept for source_error(), and the stream then ends like a normal end.
      source_error_ = got.error();
      ended_ = true;
    } else if (got.value() == 0) {
      ended_ = true;
    } else {
      chunk.resize(got.value());
      bytes_in_ += got.value();
      raw_ += chunk;
    }
    // raw_ holds the leftover of the previous chunk followed by this one; repair_utf8 consumes
    // what it can and leaves only a possible cut tail in raw_, none once ended_ is set.
    repaired_.clear();
    repair_utf8(raw_, ended_);
    for (char c : repaired_) escape_step(c);
    if (ended_) flush_pending_at_end();
  }
  // Reached only when the source has ended and nothing was left to hand on.
  if (out_.empty()) return traits_type::eof();
  // The get area points into out_, which the next underflow clears only after the parser has
  // consumed all of it.
  setg(out_.data(), out_.data(), out_.data() + out_.size());
  return traits_type::to_int_type(*gptr());
}

void RepairingStreamBuffer::repair_utf8(std::string_view raw, bool at_end) {
  // [run_start, at) is the current stretch of accepted input, appended in one go before each
  // replacement and at the end.
  std::size_t at = 0;
  std::size_t run_start = 0;
  auto flush_run = [&] {
    repaired_.append(raw.substr(run_start, at - run_start));
  };
  while (at < raw.size()) {
    const auto byte = static_cast<unsigned char>(raw[at]);
    if (byte < 0x80) {
      ++at;
      continue;
    }
    const std::size_t length = sequence_length(byte);
    if (length != 0 && at + length > raw.size() && !at_end) {
      // Possibly cut by the chunk boundary: keep it for the next chunk if
      // what is there so far could still start a good sequence.
      bool may_continue = true;
      for (std::size_t i = at + 1; i < raw.size(); ++i) {
        if ((static_cast<unsigned char>(raw[i]) & 0xC0) != 0x80) may_continue = false;
      }
      // Leaves the loop with at on the lead byte, so the raw_ assignment at the end keeps these
      // bytes for the next chunk; e.g. a chunk ending in the first two bytes of a three-byte
      // sequence keeps both.
      if (may_continue) break;
    }
    // When decode_utf8_char accepts the sequence, at skips all of it and the current run goes on.
    if (auto decoded = decode_utf8_char(raw, at)) {
      at += decoded->length;
      continue;
    }
    flush_run();
    repaired_.append(kReplacementUtf8);
    ++repairs_;
    // Skip the lead byte and any continuation bytes that belonged to it.
    const std::size_t bad = at++;
    // Swallows at most length - 1 continuation bytes: a three-byte lead, one continuation byte,
    // then 'A' give one replacement followed by 'A'. A byte of length 0 is replaced alone.
    while (length > 1 && at < raw.size() && at < bad + length &&
           (static_cast<unsigned char>(raw[at]) & 0xC0) == 0x80) {
      ++at;
    }
    run_start = at;
  }
  flush_run();
  // Empty unless the loop broke on a possibly cut sequence.
  raw_ = std::string(raw.substr(at));
}

void RepairingStreamBuffer::escape_step(char c) {
  // Escapes are looked for only between quotes; one byte per call lets an escape split across
  // chunks be finished on a later call.
  switch (state_) {
    case State::Outside:
      if (c == '"') state_ = State::InString;
      out_.push_back(c);
      return;
    case State::InString:
      // Every escaped character goes through Backslash, so an escaped quote does not end the
      // string.
      if (c == '\\') {
        state_ = State::Backslash;
      } else {
        if (c == '"') state_ = State::Outside;
        out_.push_back(c);
      }
      return;
    case State::Backslash:
      if (c == 'u') {
        hex_ = "\\u";
        state_ = State::Hex;
      } else {
        out_.push_back('\\');
        out_.push_back(c);
        state_ = State::InString;
      }
      return;
    case State::Hex: {
      hex_.push_back(c);
      // Waits until hex_ holds the backslash, 'u' and four more characters.
      if (hex_.size() < 6) return;
      const int unit = escape_unit(hex_);
      state_ = State::InString;
      // A high half is held back in high_ until the next characters show whether its low half
      // follows.
      if (is_high(unit)) {
        high_ = hex_;
        state_ = State::High;
      } else if (is_low(unit)) {
        out_.append(kReplacementEscape);
        ++repairs_;
      } else {
        out_.append(hex_);  // a bad digit is the parser's to report
      }
      return;
    }
    case State::High:
      if (c == '\\') {
        state_ = State::HighBackslash;
      } else {
        // The held high half is lone; after its replacement, c is processed afresh as string text,
        // so a closing quote still ends the string.
        out_.append(kReplacementEscape);
        ++repairs_;
        state_ = State::InString;
        escape_step(c);
      }
      return;
    case State::HighBackslash:
      if (c == 'u') {
        hex_ = "\\u";
        state_ = State::HighHex;
      } else {
        out_.append(kReplacementEscape);
        ++repairs_;
        out_.push_back('\\');
        out_.push_back(c);
        state_ = State::InString;
      }
      return;
    case State::HighHex: {
      hex_.push_back(c);
      if (hex_.size() < 6) return;
      const int unit = escape_unit(hex_);
      if (is_low(unit)) {
        out_.append(high_);
        out_.append(hex_);
        state_ = State::InString;
        return;
      }
      out_.append(kReplacementEscape);
      ++repairs_;
      // The second escape starts afresh.
      state_ = State::Hex;
      std::string again = hex_;
      hex_ = "\\u";
      for (std::size_t i = 2; i < again.size(); ++i) escape_step(again[i]);
      return;
    }
  }
}

void RepairingStreamBuffer::flush_pending_at_end() {
  // The text ends inside an escape: hand on what there is and let the
  // parser report the early end.
  switch (state_) {
    case State::Backslash: out_.push_back('\\'); break;
    case State::Hex: out_.append(hex_); break;
    // A held high half never got its low half, so it counts as a repair; an unfinished plain
    // escape does not.
    case State::High: out_.append(kReplacementEscape); ++repairs_; break;
    case State::HighBackslash: out_.append(kReplacementEscape); out_.push_back('\\'); ++repairs_; break;
    case State::HighHex: out_.append(kReplacementEscape); out_.append(hex_); ++repairs_; break;
    default: break;
  }
  state_ = State::Outside;
}

}  // namespace quillo::import
