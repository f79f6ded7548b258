// What one event of a streamed chat answer means.
#pragma once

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
};

// Reads the data of one event: "[DONE]", or a chat completion chunk object
// whose first choice's "delta" may carry a "content" string. An object with
// an "error" member (a failure the provider reports inside the stream) and
// data that is not a JSON object are failures.
StreamChunk read_stream_chunk(std::string_view data);

}  // namespace quillo::openai
