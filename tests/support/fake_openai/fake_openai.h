// A fake OpenAI provider for tests: a real HTTP/1.1 server on 127.0.0.1 at
// an ephemeral port that speaks the wire format of the endpoints the core
// uses (plain and streamed chat completions, embeddings, multipart audio
// transcriptions), records every request, and answers what each test
// scripts.
//
// Choosing an answer for a request, first match wins:
//   1. accepted keys, when set: a bearer token not in the list gets OpenAI's
//      401 "invalid_api_key" answer;
//   2. the handler, when set and it returns an answer;
//   3. the next queued answer for the request's path (FIFO, used once);
//   4. the default answer for the path (used every time);
//   5. a 404 error answer saying that nothing was scripted.
// Paths are full request paths without the query, e.g. "/v1/chat/completions".
//
// With control enabled (the standalone executable does this), requests under
// "/_control/" script the server instead (see fake_openai_server.cpp) and are
// not recorded.
//
// Threads: one accept thread and one thread per connection; every public
// member may be called from any thread. Handlers and `before_chunk` hooks
// run on connection threads. The destructor closes every connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillo::testing {

// One part of a multipart/form-data body.
struct FormField {
  std::string name;
  std::optional<std::string> file_name;
  std::string content_type;  // "" when the part has none
  std::string data;
};

struct RecordedRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // as sent, with the query
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;    // de-chunked when it came chunked
  // For an answer sent in chunks: when each chunk had been handed to the
  // socket, in milliseconds since the Unix epoch (benchmarks compare it with
  // the page's clock); filled in once the answer is complete.
  std::vector<double> chunks_sent_at_ms;

  // The first header of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
  // The body as JSON with member order kept; a discarded value when it is
  // not JSON.
  nlohmann::ordered_json json() const;
  // The parts of a multipart/form-data body, in order; empty for any other
  // body.
  std::vector<FormField> form() const;
  // Everything above as one JSON object (the control endpoint's form).
  nlohmann::ordered_json to_json() const;
};

struct FakeResponse {
  int status = 200;
  std::string reason;  // "" for the standard phrase of `status`
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is sent with chunked transfer encoding, one HTTP
  // chunk per entry, each written and flushed on its own; `body` is unused.
  std::optional<std::vector<std::string>> chunks;
  // Close the connection before the answer is complete: after the chunks
  // without the closing zero-size chunk, or after half of `body` when
  // Content-Length promised all of it.
  bool cut = false;
  std::chrono::milliseconds chunk_delay{0};
  // Called on the connection thread before chunk i is written; tests use it
  // to hold a chunk back until the client has shown it received the earlier
  // ones.
  std::function<void(std::size_t index)> before_chunk;

  static FakeResponse json(int status, const nlohmann::ordered_json& body);
  // A chat completion whose first choice says `content`.
  static FakeResponse chat(std::string_view content, std::string_view model = "gpt-4o-mini");
  // A streamed chat completion as OpenAI sends it: a role chunk with empty
  // content, one chunk per fragment, a finish chunk, then "[DONE]" when
  // `done`. One SSE event per HTTP chunk.
  static FakeResponse chat_stream(const std::vector<std::string>& fragments, bool done = true,
                                  std::string_view model = "gpt-4o-mini");
  // Raw text/event-stream body pieces, one HTTP chunk each.
  static FakeResponse sse(std::vector<std::string> pieces);
  static FakeResponse embedding(const std::vector<float>& values);
  static FakeResponse transcription(std::string_view text);
  // OpenAI's error answer: {"error": {"message", "type", "param", "code"}}.
  static FakeResponse error(int status, std::string_view message, std::string_view type,
                            std::optional<std::string> code = std::nullopt);

  // The JSON script form shared with the standalone executable:
  //   {"status": 200, "reason": "...", "headers": {"Name": "value"},
  //    one body form of:
  //      "body": "raw text" | "json": {...} | "chat": "reply text" |
  //      "stream": ["fragment", ...] (with "done": true by default) |
  //      "sse": ["raw piece", ...] | "embedding": [0.1, ...] |
  //      "transcription": "text" |
  //      "error": {"message": "...", "type": "...", "code": "..."},
  //    "cut": false, "chunk_delay_ms": 0}
  // "status" defaults to 200, or 400 with "error". Throws
  // std::invalid_argument for a malformed script.
  static FakeResponse from_script(const nlohmann::ordered_json& script);
};

class FakeOpenAIServer {
 public:
  using Handler = std::function<std::optional<FakeResponse>(const RecordedRequest& request)>;

  // Listens on 127.0.0.1:`port` (0: an ephemeral port). Throws
  // std::runtime_error when it cannot listen.
  explicit FakeOpenAIServer(std::uint16_t port = 0);
  // The same on another local IPv4 address, e.g. one end of a virtual link.
  FakeOpenAIServer(std::uint16_t port, const std::string& address);
  ~FakeOpenAIServer();
  FakeOpenAIServer(const FakeOpenAIServer&) = delete;
  FakeOpenAIServer& operator=(const FakeOpenAIServer&) = delete;

  std::uint16_t port() const;
  // "http://<address>:<port>/v1", what QUILLO_OPENAI_BASE_URL is set to.
  std::string base_url() const;

  void enqueue(const std::string& path, FakeResponse response);
  void set_default(const std::string& path, FakeResponse response);
  void set_handler(Handler handler);
  // Only these bearer tokens are accepted; nothing means any token is.
  void set_accepted_keys(std::optional<std::vector<std::string>> keys);
  // Applies a control script (see fake_openai_server.cpp for its form).
  // Throws std::invalid_argument for a malformed one.
  void apply_script(const nlohmann::ordered_json& script);
  // Forgets every script, the handler, the accepted keys and the records.
  void reset();
  void enable_control(bool enabled);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(std::string_view path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillo::testing
