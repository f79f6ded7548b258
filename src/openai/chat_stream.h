// What one event of a streamed chat answer means.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillo::openai {

inline constexpr std::string_view kStreamErrorPrefix = "Stream error: ";

struct StreamChunk {
  enum class Kind {
    Fragment,  // `text` is a piece of the reply (possibly empty)
    Skip,      // a chunk without content: role-only, usage, empty choices
    Done,      // the "[DONE]" marker: the reply is complete
    Failure,   // `text` is the failure, beginning with kStreamErrorPrefix
  };
  Kind kind = Kind::Skip;
  std::string text;
  // For a fragment whose content began with a lone low surrogate escape or
  // ended with a lone high one: that code unit, taken out of `text` so that
  // the stream can join it with its partner in the neighbouring fragment.
  std::optional<std::uint16_t> leading_low{};
  std::optional<std::uint16_t> trailing_high{};
};

// Joins the halves of characters cut between fragments. A lone high
// surrogate at the end of a fragment is held back until the next fragment
// shows whether it begins with the partner; any half without a partner
// becomes U+FFFD, so every text handed on is valid UTF-8.
class SurrogateJoiner {
 public:
  // The text to hand on for one fragment.
  std::string take(StreamChunk fragment);
  // What is still held back when the stream ends: U+FFFD or nothing.
  std::string finish();

 private:
  std::optional<std::uint16_t> pending_high_;
};

// Reads the data of one event: "[DONE]", or a chat completion chunk object
// whose first choice's "delta" may carry a "content" string. An object with
// an "error" member (a failure the provider reports inside the stream) and
// data that is not a JSON object are failures. Surrogate escapes without a
// partner are read as U+FFFD, except at the edges of the content string,
// which are reported in `leading_low` and `trailing_high` instead.
StreamChunk read_stream_chunk(std::string_view data);

}  // namespace quillo::openai
