#include "chat/streaming.h"

#include <exception>
#include <optional>

#include "common/log.h"
#include "openai/settings.h"

namespace quillo::chat {

namespace {

using ordered_json = nlohmann::ordered_json;

// The page may be gone or its channel full; the turn goes on regardless and
// the reply is still stored.
void emit_ignoring_failure(app::EventSink& events, std::string_view name, const ordered_json& payload) {
  try {
    events.emit(name, payload);
  } catch (const std::exception&) {
  }
}

ordered_json payload_for(const std::string& conversation_id, std::string_view member, std::string_view text) {
  ordered_json payload = ordered_json::object();
  payload["conversation_id"] = conversation_id;
  payload[std::string(member)] = std::string(text);
  return payload;
}

}  // namespace

std::string rate_limit_text() {
  return "⚠️ OpenAI Rate Limit: Too many requests. Please wait 1-2 minutes and try again. Check your usage at " +
         openai::without_scheme(openai::kUsagePageUrl);
}

bool is_rate_limit_failure(std::string_view failure) {
  return failure.find("429") != std::string_view::npos || failure.find("Too Many Requests") != std::string_view::npos;
}

Result<StreamedReply> stream_reply(const openai::OpenAIClient& client, const openai::ChatMessages& request,
                                   std::string_view model, const std::string& conversation_id,
                                   app::EventSink& events, const std::atomic<bool>* stop) {
  std::string reply;
  std::optional<std::string> failure;
  // One payload reused for every fragment: only "chunk" changes, and the
  // member order stays conversation_id, chunk.
  ordered_json chunk_payload = payload_for(conversation_id, "chunk", "");
  ordered_json& chunk_text = chunk_payload["chunk"];

  auto opened = client.send_chat_completion_stream(request, model, [&](openai::StreamItem item) {
    if (!item) {
      failure = item.message();
      return false;
    }
    // Fragments already read when Stop came are not shown: the page keeps
    // what it had drawn, and the stored reply must be that same text.
    if (stop != nullptr && stop->load()) return false;
    reply += item.value();
    chunk_text = std::move(item).value();
    emit_ignoring_failure(events, kStreamChunkEvent, chunk_payload);
    return true;
  });
  if (!opened) return make_error("Failed to create stream: " + opened.message());

  if (failure) {
    write_log_line("[STREAM ERROR] " + *failure);
    std::string error = is_rate_limit_failure(*failure) ? rate_limit_text() : *failure;
    emit_ignoring_failure(events, kStreamErrorEvent, payload_for(conversation_id, "error", error));
    return make_error(std::move(error));
  }
  const bool stopped = stop != nullptr && stop->load();
  return StreamedReply{std::move(reply), stopped};
}

void emit_stream_end(app::EventSink& events, const std::string& conversation_id, const std::string& reply,
                     bool stopped) {
  ordered_json payload = payload_for(conversation_id, "full_response", reply);
  if (stopped) payload["stopped"] = true;
  emit_ignoring_failure(events, kStreamEndEvent, payload);
}

}  // namespace quillo::chat
