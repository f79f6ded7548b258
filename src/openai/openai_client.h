// OpenAIClient: every request the core makes to the OpenAI HTTP API.
//
// A client is built from one API key (`OpenAIClient(key)` never fails; a bad
// key only shows when a request is made), used by one command or job and
// dropped. Nothing is cached between clients. Every operation blocks the
// calling thread until its exchange is over (plus rate-limit waits, up to
// 900 s), so call them on runtime workers only.
//
// Failures are values: the text is what callers log and pass on. Every
// failure text, including the failure items of a stream, has the key, any
// bearer credential and any "sk-" token hidden (redaction.h), since
// providers and gateways quote them in their errors, and is cut to
// kMaxFailureTextBytes (text.h) on a character boundary, since they quote
// whole answers too. Answers themselves are bounded: an error body at
// http::kMaxErrorBodyBytes, a stream's line at kMaxSseLineBytes (sse.h), and
// an answer in a content encoding that was never asked for is a failure.
// Operations write no log
// lines of their own except the two "[WHISPER]" lines of `transcribe_audio`.
//
// Every request detects a dead connection (see http.h) and fails with a
// transport error instead of waiting for good.
//
// Thread safety: one client is used by one thread at a time; clients share
// nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/log.h"
#include "openai/redaction.h"
#include "openai/retry.h"

namespace quillo::openai {

inline constexpr std::string_view kUtilityModel = "gpt-4o-mini";  // titles and summaries
inline constexpr std::string_view kEmbeddingModel = "text-embedding-3-small";
inline constexpr std::string_view kTranscriptionModel = "whisper-1";
inline constexpr std::string_view kKeyTestModel = "gpt-3.5-turbo";
inline constexpr std::chrono::milliseconds kDefaultKeyTestTimeLimit{30'000};

// One (role, content) pair of a chat request; role is "system", "user" or
// "assistant".
struct ChatMessage {
  std::string role;
  std::string content;
};
using ChatMessages = std::vector<ChatMessage>;

using Embedding = std::vector<float>;

// More values than any embedding model has (the largest has 3072): an
// answer with more is refused before it is read into memory.
inline constexpr std::size_t kMaxEmbeddingDimensions = 16384;

// One item of a streamed reply: a fragment, or the failure that ends the
// stream (its text begins with "Stream error: ").
using StreamItem = Result<std::string>;
// Receives the items in order, on the thread that called
// `send_chat_completion_stream`, each as soon as it has been read. Return
// false to stop reading (the connection is then closed).
using StreamConsumer = std::function<bool(StreamItem item)>;

struct ClientOptions {
  // The provider's base address; by default the one of `current_settings()`
  // (QUILLO_OPENAI_BASE_URL or the public OpenAI address).
  std::optional<std::string> base_url;
  RetryPolicy retry;
  RetryClock clock = RetryClock::system();
  LogSink log = write_log_line;
  // The whole of `test_connection`, rate-limit waits included. The key test
  // has no stream for the user to watch, so a provider that never answers
  // must not hold it (and a worker) for good.
  std::chrono::milliseconds key_test_time_limit = kDefaultKeyTestTimeLimit;
  // The user's Stop for a streamed reply: once set, the stream's exchange
  // ends (within about a second while the provider is still silent) and
  // `send_chat_completion_stream` returns with nothing more handed over.
  std::shared_ptr<const std::atomic<bool>> stop = nullptr;
};

class OpenAIClient {
 public:
  explicit OpenAIClient(std::string api_key);
  OpenAIClient(std::string api_key, ClientOptions options);

  // POST /chat/completions with exactly {"model", "messages"}; the reply is
  // the first choice's message content. Rate limits are retried.
  Result<std::string> send_chat_completion(const ChatMessages& messages, std::string_view model) const;

  // The same body plus "stream": true, read as server-sent events. Fails
  // (and sends nothing) only when the request cannot be made, e.g. for an
  // invalid role. Everything after that, including an HTTP error status
  // ("Stream error: Invalid status code: 429 Too Many Requests"), reaches
  // `consumer` as one failure item, after which nothing more comes. Never
  // retried. Returns once the stream has ended or the consumer stopped it.
  Result<void> send_chat_completion_stream(const ChatMessages& messages, std::string_view model,
                                           const StreamConsumer& consumer) const;

  // The earlier turns (roles passed through unchecked), then one user
  // message of parts: the text (when not empty) and each image address in
  // order; "max_tokens" 4096. Sent once, never retried. A non-2xx answer
  // fails with its body text (credentials hidden).
  Result<std::string> send_chat_completion_with_images(const ChatMessages& messages, std::string_view text,
                                                       const std::vector<std::string>& images,
                                                       std::string_view model) const;

  // POST /embeddings with "text-embedding-3-small" and the text as one
  // string; the first embedding returned. An empty embedding, or one with
  // more than kMaxEmbeddingDimensions values, is a failure.
  Result<Embedding> generate_embedding(std::string_view text) const;

  // POST /audio/transcriptions, multipart: the file part (named after the
  // container found in the bytes, see audio_container.h) and "model"
  // "whisper-1". Returns the "text" of the answer.
  Result<std::string> transcribe_audio(std::string_view audio) const;

  // A five-token "Hi" to "gpt-3.5-turbo": true when a well-formed completion
  // came back, false for any failure (after rate-limit retries) and when no
  // answer came within `key_test_time_limit`.
  bool test_connection() const;

 private:
  Result<std::string> url(std::string_view path) const;
  // The failure with the key, bearer credentials and "sk-" tokens hidden
  // (see redaction.h). Every failure text leaves the client through it.
  Error masked(const Error& error) const;

  Result<std::string> chat_completion_unmasked(const ChatMessages& messages, std::string_view model) const;
  Result<void> chat_completion_stream_unmasked(const ChatMessages& messages, std::string_view model,
                                               const StreamConsumer& consumer) const;
  Result<std::string> chat_completion_with_images_unmasked(const ChatMessages& messages, std::string_view text,
                                                           const std::vector<std::string>& images,
                                                           std::string_view model) const;
  Result<Embedding> embedding_unmasked(std::string_view text) const;
  Result<std::string> transcription_unmasked(std::string_view audio) const;

  std::string api_key_;
  SecretMask mask_;
  Result<std::string> base_url_;
  ClientOptions options_;
};

}  // namespace quillo::openai
