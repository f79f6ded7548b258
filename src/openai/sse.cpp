#include "openai/sse.h"

#include <cstring>

namespace quillo::openai {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Position of `c` in bytes[from, size), or size.
std::size_t find_byte(std::string_view bytes, std::size_t from, char c) {
  if (from >= bytes.size()) return bytes.size();
  const void* hit = std::memchr(bytes.data() + from, c, bytes.size() - from);
  return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - bytes.data()) : bytes.size();
}

}  // namespace

bool SseReader::feed(std::string_view bytes) {
  if (stopped_) return false;
  if (bytes.empty()) return true;
  std::size_t start = 0;
  if (after_cr_) {
    after_cr_ = false;
    if (!bytes.empty() && bytes.front() == '\n') start = 1;
  }
  // The next CR and LF at or after the cursor, each searched for once and
  // reused until passed, so a stream using only one kind of line end is
  // still scanned in linear time.
  std::size_t next_lf = find_byte(bytes, start, '\n');
  std::size_t next_cr = find_byte(bytes, start, '\r');
  while (start < bytes.size()) {
    if (next_lf < start) next_lf = find_byte(bytes, start, '\n');
    if (next_cr < start) next_cr = find_byte(bytes, start, '\r');
    std::size_t end = next_lf < next_cr ? next_lf : next_cr;
    if (end == bytes.size()) {
      if (partial_.size() + (bytes.size() - start) > max_line_bytes_) return overflow();
      partial_.append(bytes.substr(start));
      return true;
    }
    std::string_view piece = bytes.substr(start, end - start);
    if (partial_.size() + piece.size() > max_line_bytes_) return overflow();
    if (partial_.empty()) {
      take_line(piece);
    } else {
      partial_.append(piece);
      std::string line = std::move(partial_);
      partial_.clear();
      take_line(line);
    }
    if (stopped_) return false;
    start = end + 1;
    if (bytes[end] == '\r') {
      if (start == bytes.size()) {
        after_cr_ = true;
      } else if (bytes[start] == '\n') {
        ++start;
      }
    }
  }
  return true;
}

bool SseReader::overflow() {
  overflowed_ = true;
  stopped_ = true;
  partial_.clear();
  partial_.shrink_to_fit();
  event_.data.clear();
  event_.data.shrink_to_fit();
  return false;
}

void SseReader::finish() {
  partial_.clear();
  has_data_ = false;
  event_.data.clear();
  event_.type = "message";
}

void SseReader::take_line(std::string_view line) {
  if (first_line_) {
    first_line_ = false;
    if (line.substr(0, kByteOrderMark.size()) == kByteOrderMark) line.remove_prefix(kByteOrderMark.size());
  }
  if (line.empty()) {
    dispatch();
    return;
  }
  if (line.front() == ':') return;  // a comment, often a keep-alive

  std::string_view field = line;
  std::string_view value;
  if (auto colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }

  if (field == "data") {
    // Many data lines of one event join into one value: bounded the same.
    if (event_.data.size() + value.size() + 1 > max_line_bytes_) {
      overflow();
      return;
    }
    if (has_data_) event_.data.push_back('\n');
    event_.data.append(value);
    has_data_ = true;
  } else if (field == "event") {
    event_.type.assign(value);
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) last_id_.assign(value);
  }
  // "retry" only matters to a client that reconnects, and this one never
  // does; other fields are ignored by definition.
}

void SseReader::dispatch() {
  if (!has_data_) {
    event_.type = "message";
    return;
  }
  event_.id = last_id_;
  if (event_.type.empty()) event_.type = "message";
  if (!handler_(event_)) stopped_ = true;
  has_data_ = false;
  event_.data.clear();
  event_.type = "message";
}

}  // namespace quillo::openai
