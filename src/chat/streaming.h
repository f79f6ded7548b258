// Forwarding a streamed reply to the page, fragment by fragment.
//
// Events carry the conversation id first so that a window can ignore the
// events of other conversations; a failure to deliver an event is ignored.
//
// Threads: `stream_reply` blocks until the stream ends; call it on a runtime
// worker. The sink is called on that same thread, once per event, in order.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "app/event_sink.h"
#include "common/result.h"
#include "openai/openai_client.h"

namespace quillo::chat {

inline constexpr std::string_view kStreamChunkEvent = "stream_chunk";
inline constexpr std::string_view kStreamEndEvent = "stream_end";
inline constexpr std::string_view kStreamErrorEvent = "stream_error";

// What the user reads when the provider refuses a stream for its rate limit.
std::string rate_limit_text();

// True when a stream failure text is the provider's rate limit.
bool is_rate_limit_failure(std::string_view failure);

struct StreamedReply {
  std::string text;      // every fragment received, joined
  bool stopped = false;  // the user's Stop ended the stream early
};

// Sends the streamed request and emits one "stream_chunk" per fragment as
// soon as it has been read (empty fragments too). Returns all fragments
// joined when the stream ended normally, or when `stop` (the signal the
// client was built with; may be null) ended it, marked stopped. When the stream fails, logs
// "[STREAM ERROR] ...", emits one "stream_error" and returns its error text
// (the rate-limit text for a rate limit). When the request cannot be made at
// all, returns "Failed to create stream: ..." without any event.
Result<StreamedReply> stream_reply(const openai::OpenAIClient& client, const openai::ChatMessages& request,
                                   std::string_view model, const std::string& conversation_id,
                                   app::EventSink& events, const std::atomic<bool>* stop = nullptr);

// "stream_end" with the whole reply; a stopped reply also carries
// "stopped": true.
void emit_stream_end(app::EventSink& events, const std::string& conversation_id, const std::string& reply,
                     bool stopped = false);

}  // namespace quillo::chat
