/*
 * Sends chat, image chat, embedding and transcription requests to the provider over HTTP and reads
 * the JSON answers. Each public method calls a matching *_unmasked method and passes any error
 * through masked, which hides the key with mask_ and shortens the text. The constructor works out
 * the base address once; if that fails, url() returns the same error for every request. Most calls
 * go through post_with_retries, which waits with Backoff and retries retryable rate limits; the
 * image chat posts once. The stream path feeds body pieces through SseReader, read_stream_chunk
 * and SurrogateJoiner to the caller's consumer.
 */
#include "openai/openai_client.h"

#include <exception>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/json_text.h"
#include "openai/audio_container.h"
#include "openai/chat_stream.h"
#include "openai/http.h"
#include "openai/provider_json.h"
#include "openai/redaction.h"
#include "openai/settings.h"
#include "openai/sse.h"
#include "openai/text.h"

namespace quillo::openai {

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

constexpr std::string_view kChatPath = "/chat/completions";
constexpr std::string_view kEmbeddingsPath = "/embeddings";
constexpr std::string_view kTranscriptionsPath = "/audio/transcriptions";

// Only 2xx counts as success; a 3xx answer is handled like any other error status.
bool is_success(long status) { return status >= 200 && status <= 299; }

// Returns nullptr instead of throwing when the value is not an object or has no such key. This
// lets a chain of lookups stop at the first missing link.
const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// Gives nullptr for a null pointer, a non-array or an empty array, so callers can pass member()
// results straight in.
const json* first_element(const json* array) {
  if (!array || !array->is_array() || array->empty()) return nullptr;
  return &(*array)[0];
}

Result<json> parse_body(const std::string& body) { return parse_provider_json(body); }

// The text of a provider's error answer: its error object's "message" when
// there is one, otherwise the status and whatever the body says.
std::string provider_error_text(const http::Response& response) {
  // A body that does not parse, has no "error" object, or whose "message" is not a non-empty
  // string falls through to the status line.
  auto parsed = parse_provider_json(response.body);
  if (const json* error = parsed ? member(parsed.value(), "error") : nullptr) {
    if (const json* message = member(*error, "message"); message && message->is_string()) {
      std::string text = message->get<std::string>();
      if (!text.empty()) return text;
    }
  }
  std::string text = "HTTP status " + http::describe_status(response.status);
  std::string body = body_as_text(response.body, response.content_type);
  if (!body.empty()) text += ": " + body;
  return text;
}

// The first role other than the three accepted ones rejects the whole list before anything is
// sent. An empty list gives an empty array.
Result<ordered_json> chat_messages_json(const ChatMessages& messages) {
  ordered_json list = ordered_json::array();
  for (const auto& message : messages) {
    if (message.role != "system" && message.role != "user" && message.role != "assistant") {
      return make_error("Invalid role: " + message.role);
    }
    list.push_back(ordered_json{{"role", message.role}, {"content", message.content}});
  }
  return list;
}

std::vector<http::Header> json_headers(const std::string& api_key) {
  return {{"Authorization", "Bearer " + api_key}, {"Content-Type", "application/json"}};
}

// Only the text is lowered, so the prefix must already be lower case. For example,
// "Text/Event-Stream; charset=utf-8" matches "text/event-stream".
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Sends `request`, waiting and sending it again while the provider answers
// with a retryable rate limit. A 2xx answer comes back as is; any other
// answer becomes the provider's error text. Transport failures are not
// retried. With a time limit, the attempts and the waits between them
// together end within it.
Result<http::Response> post_with_retries(http::Request request, const ClientOptions& options,
                                         std::optional<std::chrono::milliseconds> time_limit = std::nullopt) {
  // The policy is copied so the cap applies to this call only. With a 10 s limit and a 60 s
  // give_up_after, the backoff plans no waits past 10 s.
  RetryPolicy policy = options.retry;
  const auto started = options.clock.now();
  if (time_limit) policy.give_up_after = std::min(policy.give_up_after, *time_limit);
  Backoff backoff(policy, options.clock);
  for (;;) {
    if (time_limit) {
      auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(options.clock.now() - started);
      if (elapsed >= *time_limit) return make_error("The request took longer than its time limit");
      // Each attempt gets only the time that is left. With an 8000 ms limit and 3000 ms spent, the
      // next post may take at most 5000 ms.
      request.time_limit = *time_limit - elapsed;
    }
    auto response = http::post(request);
    if (!response) return response.error();
    if (is_success(response.value().status)) return response;
    if (is_retryable(response.value().status, response.value().body)) {
      // When the backoff has no wait left, the loop falls through and reports the rate-limit
      // answer as a provider error.
      if (auto wait = backoff.next_wait()) {
        options.clock.sleep(*wait);
        continue;
      }
    }
    return make_error(provider_error_text(response.value()));
  }
}

// Reads choices[0].message.content. Any missing link, or content that is not a string, gives the
// same error.
Result<std::string> read_chat_reply(const std::string& body) {
  auto parsed = parse_body(body);
  if (!parsed) return parsed.error();
  const json* choice = first_element(member(parsed.value(), "choices"));
  const json* message = choice ? member(*choice, "message") : nullptr;
  const json* content = message ? member(*message, "content") : nullptr;
  if (!content || !content->is_string()) return make_error("No response from OpenAI");
  return content->get<std::string>();
}

}  // namespace

// Delegates with default options, so the base address comes from current_settings().
OpenAIClient::OpenAIClient(std::string api_key) : OpenAIClient(std::move(api_key), ClientOptions{}) {}

OpenAIClient::OpenAIClient(std::string api_key, ClientOptions options)
    : api_key_(std::move(api_key)), mask_(api_key_), base_url_(std::string()), options_(std::move(options)) {
  // An explicit base_url option takes precedence over the current settings. A failure is stored
  // rather than thrown, so the client is still built, and each request later returns this error
  // from url().
  auto settings = options_.base_url ? make_settings(*options_.base_url) : current_settings();
  if (settings) {
    base_url_ = settings.value().base_url;
  } else {
    base_url_ = settings.error();
  }
}

Error OpenAIClient::masked(const Error& error) const {
  // Masks first and shortens second, so the mask sees the whole message before any of it is cut.
  return make_error(shorten_failure_text(mask_.apply(error.message)));
}

Result<std::string> OpenAIClient::url(std::string_view path) const {
  if (!base_url_) return base_url_.error();
  return base_url_.value() + std::string(path);
}

// Errors here may still contain the key; send_chat_completion masks them before the caller sees
// them.
Result<std::string> OpenAIClient::chat_completion_unmasked(const ChatMessages& messages, std::string_view model) const {
  auto list = chat_messages_json(messages);
  if (!list) return list.error();
  auto address = url(kChatPath);
  if (!address) return address.error();
  ordered_json body{{"model", model}, {"messages", std::move(list).value()}};

  http::Request request{address.value(), json_headers(api_key_), quillo::dump_json(body), {}};
  auto response = post_with_retries(request, options_);
  if (!response) return response.error();
  return read_chat_reply(response.value().body);
}

Result<void> OpenAIClient::chat_completion_stream_unmasked(const ChatMessages& messages, std::string_view model,
                                                       const StreamConsumer& consumer) const {
  auto list = chat_messages_json(messages);
  if (!list) return list.error();
  auto address = url(kChatPath);
  if (!address) return address.error();
  ordered_json body{{"model", model}, {"messages", std::move(list).value()}, {"stream", true}};

  http::Request request{address.value(), json_headers(api_key_), quillo::dump_json(body), {}};
  request.headers.push_back({"Accept", "text/event-stream"});
  // Hands the client's stop option on to the transfer.
  request.stop = options_.stop;

  bool finished = false;  // a failure was handed over, the consumer stopped, or "[DONE]" came
  bool done = false;      // "[DONE]" came
  std::exception_ptr consumer_threw;
  // The consumer runs inside libcurl's callbacks; an exception must not
  // cross them, so it is carried out and rethrown once the transfer is over.
  auto hand_over = [&](StreamItem item) {
    // A failure is masked before the consumer sees it, because errors handed to the consumer never
    // pass through send_chat_completion_stream's masking.
    bool failure = !item.ok();
    if (failure) item = masked(item.error());
    try {
      if (!consumer(std::move(item))) finished = true;
    } catch (...) {
      consumer_threw = std::current_exception();
      finished = true;
    }
    // After a failure the stream ends no matter what the consumer returned. The return value tells
    // the caller whether to keep reading.
    if (failure) finished = true;
    return !finished;
  };

  SurrogateJoiner joiner;
  SseReader reader([&](const SseEvent& event) {
    // The reader callback returns false to stop reading. Skip chunks continue without reaching the
    // consumer, and "[DONE]" stops reading without calling it.
    StreamChunk chunk = read_stream_chunk(event.data);
    switch (chunk.kind) {
      case StreamChunk::Kind::Fragment:
        // The joiner may hold back the end of a fragment until a later fragment completes it.
        return hand_over(joiner.take(std::move(chunk)));
      case StreamChunk::Kind::Skip:
        return true;
      case StreamChunk::Kind::Done:
        finished = true;
        done = true;
        return false;
      case StreamChunk::Kind::Failure:
        return hand_over(make_error(std::move(chunk.text)));
    }
    return true;
  });

  http::StreamCallbacks callbacks;
  callbacks.on_head = [&](const http::StreamHead& head) {
    // A non-2xx status, a content type other than event-stream, or an unrequested encoding each
    // hands over one failure. hand_over then returns false, which stops the transfer before any
    // body is read.
    if (!is_success(head.status)) {
      return hand_over(make_error(std::string(kStreamErrorPrefix) + "Invalid status code: " +
                                  http::describe_status(head.status)));
    }
    if (!starts_with_ignoring_case(head.content_type, "text/event-stream")) {
      return hand_over(make_error(std::string(kStreamErrorPrefix) + "Invalid content type: " +
                                  body_as_text(head.content_type, "")));
    }
    // Never asked for, so the body is not the text it claims to be; read as
    // events it would end as an empty reply.
    if (!http::is_plain_encoding(head.content_encoding)) {
      return hand_over(make_error(std::string(kStreamErrorPrefix) +
                                  http::unrequested_encoding_text(head.content_encoding)));
    }
    return true;
  };
  callbacks.on_body = [&](std::string_view piece) {
    // feed fails either on an over-long line or because the event callback stopped. Only an
    // overflow that arrives before the stream has finished is reported.
    if (!reader.feed(piece)) {
      if (reader.overflowed() && !finished) {
        // The shift divides by 1,048,576; for example, a limit of 4,194,304 bytes reads "4 MB".
        hand_over(make_error(std::string(kStreamErrorPrefix) + "A line of the answer is longer than " +
                             std::to_string(reader.max_line_bytes() >> 20) + " MB"));
      }
      return false;
    }
    return !finished;
  };

  auto transfer = http::post_streaming(request, callbacks);
  // This is checked first so that nothing more is handed to a consumer that has already thrown.
  if (consumer_threw) std::rethrow_exception(consumer_threw);
  // A transport failure is reported only if no failure, stop or "[DONE]" already ended the stream.
  // Otherwise the consumer would get a second ending.
  if (!transfer && !finished) {
    hand_over(make_error(std::string(kStreamErrorPrefix) + transfer.message()));
  } else if (!finished || done) {
    // The stream ended normally: a half character still held back has no
    // partner now.
    if (std::string rest = joiner.finish(); !rest.empty()) hand_over(std::move(rest));
  }
  reader.finish();
  // Catches a throw from the hand-overs just above.
  if (consumer_threw) std::rethrow_exception(consumer_threw);
  // Failures during the transfer go to the consumer, so this returns success even then. Only
  // errors found before sending (role, address) come back as the result.
  return {};
}

Result<std::string> OpenAIClient::chat_completion_with_images_unmasked(const ChatMessages& messages,
                                                                   std::string_view text,
                                                                   const std::vector<std::string>& images,
                                                                   std::string_view model) const {
  // Unlike the other chat calls, roles are sent unchecked here, and the new message is always
  // added with the "user" role.
  auto address = url(kChatPath);
  if (!address) return address.error();

  ordered_json list = ordered_json::array();
  for (const auto& message : messages) list.push_back(ordered_json{{"role", message.role}, {"content", message.content}});
  ordered_json parts = ordered_json::array();
  // An empty text adds no text part. Each image string is sent as given as an image_url part.
  if (!text.empty()) parts.push_back(ordered_json{{"type", "text"}, {"text", text}});
  for (const auto& image : images) {
    parts.push_back(ordered_json{{"type", "image_url"}, {"image_url", ordered_json{{"url", image}}}});
  }
  // The provider refuses a message without parts; nothing is sent.
  if (parts.empty()) return make_error("The message has neither text nor images");
  list.push_back(ordered_json{{"role", "user"}, {"content", std::move(parts)}});
  ordered_json body{{"model", model}, {"messages", std::move(list)}, {"max_tokens", 4096}};

  http::Request request{address.value(), json_headers(api_key_), quillo::dump_json(body), {}};
  // A single post with no retries or time limit. A non-2xx status returns the body text itself,
  // not provider_error_text.
  auto response = http::post(request);
  if (!response) return response.error();
  if (!is_success(response.value().status)) {
    return make_error(body_as_text(response.value().body, response.value().content_type));
  }
  auto parsed = parse_body(response.value().body);
  if (!parsed) return parsed.error();
  const json* choice = first_element(member(parsed.value(), "choices"));
  const json* message = choice ? member(*choice, "message") : nullptr;
  const json* content = message ? member(*message, "content") : nullptr;
  if (!content || !content->is_string()) return make_error("No content in response");
  return content->get<std::string>();
}

Result<Embedding> OpenAIClient::embedding_unmasked(std::string_view text) const {
  auto address = url(kEmbeddingsPath);
  if (!address) return address.error();
  // Always uses kEmbeddingModel, whatever model the chat calls use.
  ordered_json body{{"model", kEmbeddingModel}, {"input", text}};

  http::Request request{address.value(), json_headers(api_key_), quillo::dump_json(body), {}};
  auto response = post_with_retries(request, options_);
  if (!response) return response.error();
  auto parsed = parse_body(response.value().body);
  if (!parsed) return parsed.error();

  const json* data = member(parsed.value(), "data");
  // The checks run from outer to inner, so each error names the first thing that is missing or
  // wrong. Only the first element of "data" is read.
  if (!data || !data->is_array()) return make_error("error decoding response body: no \"data\" array");
  if (data->empty()) return make_error("No embedding returned");
  const json* values = member((*data)[0], "embedding");
  if (!values || !values->is_array()) return make_error("error decoding response body: no \"embedding\" array");
  if (values->empty()) return make_error("the embedding has no values");
  // This bounds the reserve below to a size no model gives, even if the answer is very large.
  if (values->size() > kMaxEmbeddingDimensions) {
    return make_error("the embedding has " + std::to_string(values->size()) + " values, more than the " +
                      std::to_string(kMaxEmbeddingDimensions) + " any model gives");
  }
  Embedding embedding;
  embedding.reserve(values->size());
  for (const auto& value : *values) {
    if (!value.is_number()) return make_error("error decoding response body: an embedding value is not a number");
    // Out of float range means infinity, not undefined behaviour.
    double number = value.get<double>();
    // For example, 1e39 is above float's maximum of about 3.4e38 and becomes +infinity.
    if (number > std::numeric_limits<float>::max()) {
      embedding.push_back(std::numeric_limits<float>::infinity());
    } else if (number < -std::numeric_limits<float>::max()) {
      embedding.push_back(-std::numeric_limits<float>::infinity());
    } else {
      embedding.push_back(static_cast<float>(number));
    }
  }
  return embedding;
}

Result<std::string> OpenAIClient::transcription_unmasked(std::string_view audio) const {
  auto address = url(kTranscriptionsPath);
  if (!address) return address.error();
  // The container sniffed from the bytes picks the file name and content type sent with the
  // upload.
  AudioContainer container = sniff_audio_container(audio);

  http::Request request;
  request.url = address.value();
  // No JSON content type is set here; the request carries a form instead of a body.
  request.headers = {{"Authorization", "Bearer " + api_key_}};
  request.form = {
      {"file", std::string(audio), std::string(container.file_name), std::string(container.content_type)},
      {"model", std::string(kTranscriptionModel), "", ""},
  };

  // Only sizes are logged, never the audio or the transcript.
  options_.log("[WHISPER] Transcribing audio (" + std::to_string(audio.size()) + " bytes)");
  auto response = post_with_retries(request, options_);
  if (!response) return response.error();
  auto parsed = parse_body(response.value().body);
  if (!parsed) return parsed.error();
  const json* text = member(parsed.value(), "text");
  if (!text || !text->is_string()) return make_error("error decoding response body: no \"text\" string");
  std::string transcript = text->get<std::string>();
  options_.log("[WHISPER] Transcription complete: " + std::to_string(transcript.size()) + " chars");
  return transcript;
}

// Only errors are masked; a successful reply is returned unchanged.
Result<std::string> OpenAIClient::send_chat_completion(const ChatMessages& messages, std::string_view model) const {
  auto reply = chat_completion_unmasked(messages, model);
  if (!reply) return masked(reply.error());
  return reply;
}

// Failures during the stream were already masked by hand_over, so this masks only errors from
// before the transfer.
Result<void> OpenAIClient::send_chat_completion_stream(const ChatMessages& messages, std::string_view model,
                                                       const StreamConsumer& consumer) const {
  auto opened = chat_completion_stream_unmasked(messages, model, consumer);
  if (!opened) return masked(opened.error());
  return opened;
}

Result<std::string> OpenAIClient::send_chat_completion_with_images(const ChatMessages& messages,
                                                                   std::string_view text,
                                                                   const std::vector<std::string>& images,
                                                                   std::string_view model) const {
  auto reply = chat_completion_with_images_unmasked(messages, text, images, model);
  if (!reply) return masked(reply.error());
  return reply;
}

Result<Embedding> OpenAIClient::generate_embedding(std::string_view text) const {
  auto embedding = embedding_unmasked(text);
  if (!embedding) return masked(embedding.error());
  return embedding;
}

Result<std::string> OpenAIClient::transcribe_audio(std::string_view audio) const {
  auto transcript = transcription_unmasked(audio);
  if (!transcript) return masked(transcript.error());
  return transcript;
}

// Any failure gives false, and error texts are dropped, so nothing is masked. Success needs a 2xx
// answer within key_test_time_limit, counting all retries, with a "choices" array; its content is
// not checked.
bool OpenAIClient::test_connection() const {
  auto address = url(kChatPath);
  if (!address) return false;
  ordered_json body{{"model", kKeyTestModel},
                    {"messages", ordered_json::array({ordered_json{{"role", "user"}, {"content", "Hi"}}})},
                    {"max_tokens", 5}};
  http::Request request{address.value(), json_headers(api_key_), quillo::dump_json(body), {}};
  auto response = post_with_retries(request, options_, options_.key_test_time_limit);
  if (!response) return false;
  auto parsed = parse_provider_json(response.value().body);
  const json* choices = parsed ? member(parsed.value(), "choices") : nullptr;
  return choices && choices->is_array();
}

}  // namespace quillo::openai
