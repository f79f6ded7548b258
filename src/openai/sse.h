// A reader for server-sent events (the text/event-stream format).
//
// Bytes go in as the network delivers them, split anywhere (inside a line,
// between CR and LF, inside a UTF-8 character); complete events come out
// through the handler as soon as their closing blank line has been read.
// Lines may end in CRLF, LF or a lone CR. Follows the event-stream parsing
// rules of the HTML standard: "data" lines of one event are joined with LF,
// lines beginning with ':' are comments (keep-alives), unknown fields are
// ignored, a leading byte-order mark is skipped, and an event still open
// when the stream ends is dropped.
//
// A line, and the data of one event, may hold at most the reader's limit
// (kMaxSseLineBytes unless told otherwise): a server that never ends its
// line must not fill memory. Past it the reader stops, as if the handler
// had asked to, and `overflowed()` says why.
//
// The reader knows nothing about what the data means; "[DONE]" and JSON
// chunks are the chat stream's business.
//
// Thread safety: none; one reader belongs to one stream and is fed from one
// thread at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace quillo::openai {

inline constexpr std::size_t kMaxSseLineBytes = std::size_t{16} << 20;

struct SseEvent {
  std::string type = "message";  // the "event" field, "message" when absent
  std::string data;              // the "data" lines joined with LF
  std::string id;                // the last "id" field seen in the stream
};

class SseReader {
 public:
  // Return false to stop: the reader then ignores everything fed later.
  using Handler = std::function<bool(const SseEvent& event)>;

  explicit SseReader(Handler handler, std::size_t max_line_bytes = kMaxSseLineBytes)
      : handler_(std::move(handler)), max_line_bytes_(max_line_bytes) {}

  // Returns false once the handler has asked to stop.
  bool feed(std::string_view bytes);

  // The stream has ended. An event without its closing blank line is
  // dropped, as a cut-off event must not be taken for a whole one.
  void finish();

  bool stopped() const { return stopped_; }
  // A line or an event's data went past the limit; the reader has stopped.
  bool overflowed() const { return overflowed_; }
  std::size_t max_line_bytes() const { return max_line_bytes_; }

 private:
  void take_line(std::string_view line);
  void dispatch();

  bool overflow();

  Handler handler_;
  std::size_t max_line_bytes_;
  bool overflowed_ = false;
  std::string partial_;      // an unfinished line carried over to the next read
  bool after_cr_ = false;    // the last read ended in CR; a LF first in the next belongs to it
  bool first_line_ = true;   // a byte-order mark may only come first
  bool stopped_ = false;
  bool has_data_ = false;
  SseEvent event_;
  std::string last_id_;
};

}  // namespace quillo::openai
