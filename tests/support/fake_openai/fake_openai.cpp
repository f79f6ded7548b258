/*
 * Runs an HTTP/1.1 server on an IPv4 address that imitates a chat, embedding and transcription API
 * for tests. Each accepted connection is served by its own thread, which parses one request into a
 * RecordedRequest, stores it for later inspection, and answers with a FakeResponse. Answers are
 * chosen under a shared mutex in a fixed order: API-key check, then an optional handler, then a
 * per-path first-in-first-out queue, then a per-path default, else a 404 error. FakeResponse
 * builders produce JSON bodies or chunked event streams, and from_script builds them from JSON so
 * that another process can script the server through /_control/ requests once control is enabled.
 * The destructor stops the accept thread before shutting down and joining the connection threads.
 */
#include "fake_openai/fake_openai.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace quillo::testing {

namespace {

using ordered_json = nlohmann::ordered_json;

// Folds only ASCII A–Z; every other byte, including UTF-8 sequences, passes through unchanged, so
// the result has the input's length and offsets found in it also apply to the original text.
std::string lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Strips spaces and tabs from both ends but a carriage return only from the end, where a stray CR
// from a CRLF line ending would sit.
std::string trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return std::string(text);
}

// Gives the status line its reason phrase when a response sets none; any status not listed gets
// the placeholder "Status".
std::string standard_reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Turns each three input bytes into four characters and pads the tail with '='. For 5 bytes the
// loop covers bytes 0–2 and stops at i = 3, leaving 2 bytes for the second tail branch, so the
// output is 8 characters ending in one '='; empty input gives an empty string.
std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Writing i + 2 < size rather than i < size - 2 keeps the unsigned test from wrapping when the
  // input is shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    std::uint32_t n = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) | std::uint8_t(bytes[i + 2]);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One leftover byte fills only the first two 6-bit groups, hence two characters and "==".
  if (i + 1 == bytes.size()) {
    std::uint32_t n = std::uint8_t(bytes[i]) << 16;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    std::uint32_t n = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// A parameter of a header value such as `boundary=x` or `name="file"`.
std::optional<std::string> header_parameter(std::string_view value, std::string_view parameter) {
  // The key is searched in a lowered copy, but the value is cut from the original text at the same
  // offset, so the returned value keeps its case.
  std::string lower = lowercase(value);
  std::string key = std::string(parameter) + "=";
  for (std::size_t at = lower.find(key); at != std::string::npos; at = lower.find(key, at + 1)) {
    // A match counts only at the start or after ';' or ' ', so looking for "name" skips the tail
    // of "filename=" in `form-data; filename="a.txt"; name="f"` and returns "f".
    if (at != 0 && lower[at - 1] != ';' && lower[at - 1] != ' ') continue;
    std::string_view rest = value.substr(at + key.size());
    // A quoted value ends at the next quote, with no escape handling, or at the end of the text if
    // the quote is never closed; an unquoted value runs to the next ';' and is trimmed.
    if (!rest.empty() && rest.front() == '"') {
      rest.remove_prefix(1);
      return std::string(rest.substr(0, rest.find('"')));
    }
    return trim(rest.substr(0, rest.find(';')));
  }
  return std::nullopt;
}

// Loops because send may take only part of the buffer; MSG_NOSIGNAL turns a peer that already
// closed into an error return instead of a SIGPIPE that would end the process. Interrupted calls
// are retried; false means the rest was not sent.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Reads from a socket with a buffer, for the request parser.
class Reader {
 public:
  // Bytes received beyond what a call returns stay in buffer_, so body bytes that arrived together
  // with the head are served by the later read_exactly or read_line calls.
  explicit Reader(int fd) : fd_(fd) {}

  // Up to and including "\r\n\r\n"; nothing at end of input or when the
  // head grows past a sane size.
  std::optional<std::string> read_head() {
    for (;;) {
      auto end = buffer_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string head = buffer_.substr(0, end + 4);
        buffer_.erase(0, end + 4);
        return head;
      }
      // The size check runs before each fill, so a head that never reaches a blank line is
      // abandoned once more than 1 MiB is buffered instead of growing without bound.
      if (buffer_.size() > 1 << 20 || !fill()) return std::nullopt;
    }
  }

  // Returns nothing if the peer closes before count bytes have arrived; bytes past count stay
  // buffered for the next call.
  std::optional<std::string> read_exactly(std::size_t count) {
    while (buffer_.size() < count) {
      if (!fill()) return std::nullopt;
    }
    std::string out = buffer_.substr(0, count);
    buffer_.erase(0, count);
    return out;
  }

  // Returns the line without its CRLF; serve uses it for chunk-size and trailer lines.
  std::optional<std::string> read_line() {
    for (;;) {
      auto end = buffer_.find("\r\n");
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return line;
      }
      if (!fill()) return std::nullopt;
    }
  }

 private:
  // Appends the result of a single recv of up to 16 KiB; false at end of stream or on error, with
  // interrupted calls retried.
  bool fill() {
    char chunk[16384];
    for (;;) {
      ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(got));
      return true;
    }
  }

  int fd_;
  std::string buffer_;
};

// Builds one streamed completion chunk with a single choice at index 0; a null finish_reason is
// written as JSON null, which marks a chunk that is not the last one.
ordered_json chunk_object(std::string_view model, const ordered_json& delta, const ordered_json& finish_reason) {
  return ordered_json{{"id", "chatcmpl-fake"},
                      {"object", "chat.completion.chunk"},
                      {"created", 1700000000},
                      {"model", model},
                      {"choices", ordered_json::array({ordered_json{
                                      {"index", 0}, {"delta", delta}, {"finish_reason", finish_reason}}})}};
}

// The compact dump keeps the JSON on one line, since an event's data field cannot hold a newline;
// the replace handler substitutes invalid UTF-8 instead of throwing. The blank line after it ends
// the event.
std::string sse_event(const ordered_json& data) {
  return "data: " + data.dump(-1, ' ', false, ordered_json::error_handler_t::replace) + "\n\n";
}

}  // namespace

// ---- RecordedRequest ----

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  // Names compare case-insensitively and the first match wins, so later repeats of a header are
  // not seen here; to_json joins them instead.
  std::string wanted = lowercase(name);
  for (const auto& [key, value] : headers) {
    if (lowercase(key) == wanted) return value;
  }
  return std::nullopt;
}

// Parses without exceptions: a body that is not JSON, including an empty one, yields a discarded
// value that callers test with is_discarded.
ordered_json RecordedRequest::json() const { return ordered_json::parse(body, nullptr, false); }

// Splits a multipart/form-data body into fields, returning an empty list when the content type
// differs or the boundary is missing or empty. With boundary b and body
// `--b\r\nContent-Disposition: form-data; name="f"\r\n\r\nhi\r\n--b--`, one field results, named
// "f" with data "hi".
std::vector<FormField> RecordedRequest::form() const {
  std::vector<FormField> fields;
  auto type = header("Content-Type");
  if (!type || lowercase(*type).rfind("multipart/form-data", 0) != 0) return fields;
  auto boundary = header_parameter(*type, "boundary");
  if (!boundary || boundary->empty()) return fields;
  const std::string delimiter = "--" + *boundary;
  std::size_t at = body.find(delimiter);
  while (at != std::string::npos) {
    at += delimiter.size();
    // After a delimiter, "--" ends the body and CRLF starts another part; anything else stops
    // parsing, keeping the fields found so far.
    if (body.compare(at, 2, "--") == 0) break;  // the closing delimiter
    if (body.compare(at, 2, "\r\n") != 0) break;
    at += 2;
    auto head_end = body.find("\r\n\r\n", at);
    if (head_end == std::string::npos) break;
    // A part's data ends at the CRLF before the next delimiter; that CRLF belongs to the
    // delimiter, not to the data.
    auto next = body.find("\r\n" + delimiter, head_end + 4);
    if (next == std::string::npos) break;
    FormField field;
    std::string_view head(body.data() + at, head_end - at);
    while (!head.empty()) {
      auto line_end = head.find("\r\n");
      std::string_view line = head.substr(0, line_end);
      // The last head line has no CRLF after it; npos then leaves an empty view so the loop ends
      // after handling that line.
      head = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string key = lowercase(trim(line.substr(0, colon)));
      std::string value = trim(line.substr(colon + 1));
      if (key == "content-disposition") {
        field.name = header_parameter(value, "name").value_or("");
        field.file_name = header_parameter(value, "filename");
      } else if (key == "content-type") {
        field.content_type = value;
      }
    }
    field.data = body.substr(head_end + 4, next - (head_end + 4));
    fields.push_back(std::move(field));
    // Skipping only the CRLF leaves at on the next delimiter's "--", whose size the loop top adds
    // again.
    at = next + 2;
  }
  return fields;
}

// Serializes a request for /_control/requests. Header names are lowered and repeats joined with ",
// ", so two Accept headers "a" and "b" become "a, b". The body appears both as text and as base64
// so binary uploads survive JSON; "json" and "form" stay null unless the body parses or has form
// fields.
ordered_json RecordedRequest::to_json() const {
  ordered_json header_object = ordered_json::object();
  for (const auto& [key, value] : headers) {
    std::string name = lowercase(key);
    if (header_object.contains(name)) {
      header_object[name] = header_object[name].get<std::string>() + ", " + value;
    } else {
      header_object[name] = value;
    }
  }
  ordered_json out{{"method", method},
                   {"path", path},
                   {"target", target},
                   {"headers", header_object},
                   {"body", body},
                   {"body_base64", base64_encode(body)},
                   {"json", nullptr},
                   {"form", nullptr},
                   {"chunks_sent_at_ms", chunks_sent_at_ms}};
  auto parsed = json();
  if (!parsed.is_discarded()) out["json"] = parsed;
  auto fields = form();
  if (!fields.empty()) {
    ordered_json list = ordered_json::array();
    for (const auto& field : fields) {
      list.push_back(ordered_json{{"name", field.name},
                                  {"file_name", field.file_name ? ordered_json(*field.file_name) : ordered_json()},
                                  {"content_type", field.content_type},
                                  {"size", field.data.size()},
                                  {"text", field.data},
                                  {"data_base64", base64_encode(field.data)}});
    }
    out["form"] = list;
  }
  return out;
}

// ---- FakeResponse ----

FakeResponse FakeResponse::json(int status, const ordered_json& body) {
  // Marks the body as JSON and serializes it compactly, replacing invalid UTF-8 rather than
  // throwing.
  FakeResponse response;
  response.status = status;
  response.headers = {{"Content-Type", "application/json"}};
  response.body = body.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  return response;
}

// A non-streamed completion with one assistant message, finish_reason "stop" and fixed usage
// counts.
FakeResponse FakeResponse::chat(std::string_view content, std::string_view model) {
  return json(200, ordered_json{{"id", "chatcmpl-fake"},
                                {"object", "chat.completion"},
                                {"created", 1700000000},
                                {"model", model},
                                {"choices", ordered_json::array({ordered_json{
                                                {"index", 0},
                                                {"message", {{"role", "assistant"}, {"content", content}}},
                                                {"finish_reason", "stop"}}})},
                                {"usage", {{"prompt_tokens", 9}, {"completion_tokens", 3}, {"total_tokens", 12}}}});
}

// Fragments {"Hel", "lo"} with done true give five pieces: an opening chunk with the role and
// empty content, one chunk per fragment, an empty-delta chunk with finish_reason "stop", and the
// [DONE] line; done false leaves that line off.
FakeResponse FakeResponse::chat_stream(const std::vector<std::string>& fragments, bool done, std::string_view model) {
  std::vector<std::string> pieces;
  pieces.push_back(sse_event(chunk_object(model, {{"role", "assistant"}, {"content", ""}}, nullptr)));
  for (const auto& fragment : fragments) {
    pieces.push_back(sse_event(chunk_object(model, {{"content", fragment}}, nullptr)));
  }
  pieces.push_back(sse_event(chunk_object(model, ordered_json::object(), "stop")));
  if (done) pieces.push_back("data: [DONE]\n\n");
  return sse(std::move(pieces));
}

// Setting chunks is what makes write_response use chunked transfer, one HTTP chunk per piece,
// instead of a Content-Length body.
FakeResponse FakeResponse::sse(std::vector<std::string> pieces) {
  FakeResponse response;
  response.headers = {{"Content-Type", "text/event-stream; charset=utf-8"}, {"Cache-Control", "no-cache"}};
  response.chunks = std::move(pieces);
  return response;
}

// Wraps the values as a single embedding at index 0.
FakeResponse FakeResponse::embedding(const std::vector<float>& values) {
  ordered_json list = ordered_json::array();
  for (float value : values) list.push_back(value);
  return json(200, ordered_json{{"object", "list"},
                                {"data", ordered_json::array({ordered_json{
                                             {"object", "embedding"}, {"index", 0}, {"embedding", list}}})},
                                {"model", "text-embedding-3-small"},
                                {"usage", {{"prompt_tokens", 5}, {"total_tokens", 5}}}});
}

FakeResponse FakeResponse::transcription(std::string_view text) { return json(200, ordered_json{{"text", text}}); }

FakeResponse FakeResponse::error(int status, std::string_view message, std::string_view type,
                                 std::optional<std::string> code) {
  // The code field is JSON null when no code is given, and param is always null.
  return json(status, ordered_json{{"error",
                                    {{"message", message},
                                     {"type", type},
                                     {"param", nullptr},
                                     {"code", code ? ordered_json(*code) : ordered_json()}}}});
}

// Picks one body kind from the first key present, in the order chat, stream, sse, embedding,
// transcription, error, json, body; later kinds in the same script are ignored. Status, reason,
// headers, cut and chunk_delay_ms then apply to whichever kind was built. For example, {"error":
// {"message": "slow down"}, "status": 429} yields an error body sent with status 429.
FakeResponse FakeResponse::from_script(const nlohmann::ordered_json& script) {
  if (!script.is_object()) throw std::invalid_argument("a scripted answer must be a JSON object");
  // Each caller checks contains before calling, so the key exists; a value of the wrong type
  // throws invalid_argument with the key's name.
  auto text = [&](const char* key) -> std::string {
    const auto& value = script.at(key);
    if (!value.is_string()) throw std::invalid_argument(std::string("\"") + key + "\" must be a string");
    return value.get<std::string>();
  };
  auto string_list = [&](const char* key) {
    const auto& value = script.at(key);
    if (!value.is_array()) throw std::invalid_argument(std::string("\"") + key + "\" must be an array of strings");
    std::vector<std::string> list;
    for (const auto& item : value) {
      if (!item.is_string()) throw std::invalid_argument(std::string("\"") + key + "\" must be an array of strings");
      list.push_back(item.get<std::string>());
    }
    return list;
  };

  FakeResponse response;
  if (script.contains("chat")) {
    response = chat(text("chat"), script.contains("model") ? text("model") : "gpt-4o-mini");
  } else if (script.contains("stream")) {
    // "done" defaults to true, so a scripted stream ends with the [DONE] line unless the script
    // turns it off.
    response = chat_stream(string_list("stream"), script.value("done", true),
                           script.contains("model") ? text("model") : "gpt-4o-mini");
  } else if (script.contains("sse")) {
    response = sse(string_list("sse"));
  } else if (script.contains("embedding")) {
    std::vector<float> values;
    for (const auto& item : script.at("embedding")) {
      // Each item must be a number; values are narrowed to float.
      if (!item.is_number()) throw std::invalid_argument("\"embedding\" must be an array of numbers");
      values.push_back(item.get<float>());
    }
    response = embedding(values);
  } else if (script.contains("transcription")) {
    response = transcription(text("transcription"));
  } else if (script.contains("error")) {
    const auto& error = script.at("error");
    if (!error.is_object()) throw std::invalid_argument("\"error\" must be an object");
    // Errors are sent with status 400 unless "status" overrides it; a code is kept only when it is
    // a string.
    response = FakeResponse::error(400, error.value("message", "error"), error.value("type", "invalid_request_error"),
                                   error.contains("code") && error["code"].is_string()
                                       ? std::optional<std::string>(error["code"].get<std::string>())
                                       : std::nullopt);
  } else if (script.contains("json")) {
    response = json(200, script.at("json"));
  } else if (script.contains("body")) {
    response.body = text("body");
  }
  if (script.contains("status")) {
    if (!script["status"].is_number_integer()) throw std::invalid_argument("\"status\" must be an integer");
    response.status = script["status"].get<int>();
  }
  if (script.contains("reason")) response.reason = text("reason");
  if (script.contains("headers")) {
    const auto& headers = script["headers"];
    if (!headers.is_object()) throw std::invalid_argument("\"headers\" must be an object");
    for (const auto& [name, value] : headers.items()) {
      if (!value.is_string()) throw std::invalid_argument("header values must be strings");
      std::string lower = lowercase(name);
      // Any header already present under the same name in another case is removed first, so a
      // script's "content-type" replaces the builder's "Content-Type" instead of sending both.
      std::erase_if(response.headers, [&](const auto& h) { return lowercase(h.first) == lower; });
      response.headers.emplace_back(name, value.get<std::string>());
    }
  }
  // cut and chunk_delay_ms are always taken from the script, defaulting to false and zero.
  response.cut = script.value("cut", false);
  response.chunk_delay = std::chrono::milliseconds(script.value("chunk_delay_ms", 0));
  return response;
}

// ---- FakeOpenAIServer ----

struct FakeOpenAIServer::Impl {
  // Lets control_answer reach the public reset and apply_script.
  FakeOpenAIServer* owner = nullptr;
  int listen_fd = -1;
  // The port actually bound, read back with getsockname, so a port of 0 given to the constructor
  // becomes the one the kernel chose.
  std::uint16_t port = 0;
  std::string host = "127.0.0.1";
  std::thread accept_thread;

  // One record per connection; the serving thread sets done when it finishes so accept_loop can
  // join and drop it.
  struct Connection {
    int fd;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  std::mutex connections_mutex;
  // A std::list keeps element addresses stable while others are added or erased, which each
  // serving thread's reference to its own Connection relies on.
  std::list<Connection> connections;
  // Guarded by connections_mutex, not by mutex.
  bool stopping = false;

  // Guards every field declared below it.
  mutable std::mutex mutex;
  std::map<std::string, std::deque<FakeResponse>> queues;
  std::map<std::string, FakeResponse> defaults;
  Handler handler;
  // nullopt turns the key check off; an empty list rejects every request.
  std::optional<std::vector<std::string>> accepted_keys;
  std::vector<RecordedRequest> recorded;
  std::uint64_t resets = 0;  // tells a record from one made after a reset
  // Only while this is true are paths under /_control/ answered as control requests; otherwise
  // they are recorded and answered like any other path.
  bool control = false;

  void accept_loop();
  void serve(Connection& connection);
  FakeResponse answer(const RecordedRequest& request);
  FakeResponse control_answer(const RecordedRequest& request);
  // `sent_at_ms` receives the time each chunk was handed to the socket.
  void write_response(int fd, const FakeResponse& response, std::vector<double>* sent_at_ms = nullptr);
};

FakeOpenAIServer::FakeOpenAIServer(std::uint16_t port) : FakeOpenAIServer(port, "127.0.0.1") {}

FakeOpenAIServer::FakeOpenAIServer(std::uint16_t port, const std::string& address_text)
    : impl_(std::make_unique<Impl>()) {
  impl_->host = address_text;
  impl_->owner = this;
  // SOCK_CLOEXEC keeps the listening socket from being inherited across exec by processes the
  // tests start.
  impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl_->listen_fd < 0) throw std::runtime_error("fake OpenAI server: socket failed");
  // SO_REUSEADDR lets a port still in TIME_WAIT from an earlier run be bound again.
  int on = 1;
  ::setsockopt(impl_->listen_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The address must be dotted IPv4 text; on failure the socket is closed before throwing so it
  // does not leak.
  if (::inet_pton(AF_INET, address_text.c_str(), &address.sin_addr) != 1) {
    ::close(impl_->listen_fd);
    throw std::runtime_error("fake OpenAI server: not an IPv4 address: " + address_text);
  }
  address.sin_port = htons(port);
  if (::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(impl_->listen_fd, 64) != 0) {
    ::close(impl_->listen_fd);
    throw std::runtime_error(std::string("fake OpenAI server: cannot listen: ") + std::strerror(errno));
  }
  socklen_t length = sizeof address;
  ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&address), &length);
  impl_->port = ntohs(address.sin_port);
  // The thread starts last, after the port is known, and captures the raw Impl pointer, which
  // stays valid because the destructor joins this thread first.
  impl_->accept_thread = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

// Setting stopping under connections_mutex means accept_loop, which reads it under the same lock,
// closes any connection accepted during shutdown; shutting down the listening socket makes the
// blocked accept4 fail so the loop returns.
FakeOpenAIServer::~FakeOpenAIServer() {
  {
    std::lock_guard lock(impl_->connections_mutex);
    impl_->stopping = true;
  }
  ::shutdown(impl_->listen_fd, SHUT_RDWR);
  impl_->accept_thread.join();
  ::close(impl_->listen_fd);
  std::list<Impl::Connection> remaining;
  {
    std::lock_guard lock(impl_->connections_mutex);
    // Shutting down each open socket wakes a serve thread blocked in recv; finished connections
    // hold fd -1 here.
    for (auto& connection : impl_->connections) ::shutdown(connection.fd, SHUT_RDWR);
    // The threads are joined after the lock is released because each serve thread takes
    // connections_mutex before it ends, so joining while holding it would deadlock.
    remaining.splice(remaining.end(), impl_->connections);
  }
  for (auto& connection : remaining) connection.thread.join();
}

std::uint16_t FakeOpenAIServer::port() const { return impl_->port; }

std::string FakeOpenAIServer::base_url() const {
  return "http://" + impl_->host + ":" + std::to_string(impl_->port) + "/v1";
}

// Queued answers for a path are handed out first in, first out, each only once; the path must
// match exactly, without any query string.
void FakeOpenAIServer::enqueue(const std::string& path, FakeResponse response) {
  std::lock_guard lock(impl_->mutex);
  impl_->queues[path].push_back(std::move(response));
}

// A default answers every request on its path once the queue is empty, and is copied rather than
// consumed.
void FakeOpenAIServer::set_default(const std::string& path, FakeResponse response) {
  std::lock_guard lock(impl_->mutex);
  impl_->defaults.insert_or_assign(path, std::move(response));
}

void FakeOpenAIServer::set_handler(Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

void FakeOpenAIServer::set_accepted_keys(std::optional<std::vector<std::string>> keys) {
  std::lock_guard lock(impl_->mutex);
  impl_->accepted_keys = std::move(keys);
}

void FakeOpenAIServer::enable_control(bool enabled) {
  std::lock_guard lock(impl_->mutex);
  impl_->control = enabled;
}

// Clears all scripted state and recorded requests but keeps the control flag; bumping resets tells
// serve that a record index saved earlier no longer points at its request.
void FakeOpenAIServer::reset() {
  std::lock_guard lock(impl_->mutex);
  impl_->queues.clear();
  impl_->defaults.clear();
  impl_->handler = nullptr;
  impl_->accepted_keys.reset();
  impl_->recorded.clear();
  ++impl_->resets;
}

void FakeOpenAIServer::apply_script(const nlohmann::ordered_json& script) {
  if (!script.is_object()) throw std::invalid_argument("a script must be a JSON object");
  // Everything is checked before anything changes, so a bad script leaves
  // the server as it was.
  std::optional<std::optional<std::vector<std::string>>> keys;
  if (script.contains("accepted_keys")) {
    const auto& value = script["accepted_keys"];
    if (value.is_null()) {
      keys.emplace(std::nullopt);
    } else if (value.is_array()) {
      std::vector<std::string> list;
      for (const auto& item : value) {
        if (!item.is_string()) throw std::invalid_argument("\"accepted_keys\" must be strings");
        list.push_back(item.get<std::string>());
      }
      keys.emplace(std::move(list));
    } else {
      throw std::invalid_argument("\"accepted_keys\" must be an array or null");
    }
  }
  std::vector<std::pair<std::string, FakeResponse>> defaults;
  if (script.contains("defaults")) {
    if (!script["defaults"].is_object()) throw std::invalid_argument("\"defaults\" must be an object");
    for (const auto& [path, answer] : script["defaults"].items()) {
      defaults.emplace_back(path, FakeResponse::from_script(answer));
    }
  }
  std::vector<std::pair<std::string, FakeResponse>> queued;
  if (script.contains("queue")) {
    if (!script["queue"].is_object()) throw std::invalid_argument("\"queue\" must be an object");
    for (const auto& [path, answers] : script["queue"].items()) {
      if (!answers.is_array()) throw std::invalid_argument("each \"queue\" entry must be an array");
      for (const auto& answer : answers) queued.emplace_back(path, FakeResponse::from_script(answer));
    }
  }
  // The reset runs only after every part has been validated and built, so a rejected script does
  // not wipe the server.
  if (script.value("reset", false)) reset();
  std::lock_guard lock(impl_->mutex);
  // Defaults replace earlier ones for the same path; queued answers go behind any already waiting.
  if (keys) impl_->accepted_keys = std::move(*keys);
  for (auto& [path, answer] : defaults) impl_->defaults.insert_or_assign(path, std::move(answer));
  for (auto& [path, answer] : queued) impl_->queues[path].push_back(std::move(answer));
}

std::vector<RecordedRequest> FakeOpenAIServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

std::vector<RecordedRequest> FakeOpenAIServer::requests(std::string_view path) const {
  std::vector<RecordedRequest> matching;
  // Filters a copy, so the mutex is not held while filtering; the match is on path, which excludes
  // the query string.
  for (auto& request : requests()) {
    if (request.path == path) matching.push_back(std::move(request));
  }
  return matching;
}

void FakeOpenAIServer::Impl::accept_loop() {
  for (;;) {
    // Blocks until a client connects, or until the destructor's shutdown makes it fail, which ends
    // the loop.
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    // TCP_NODELAY lets each small streamed chunk leave at once instead of waiting to be combined
    // with later writes.
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::lock_guard lock(connections_mutex);
    // Join the threads of connections that have ended, so a long run does
    // not pile them up.
    for (auto it = connections.begin(); it != connections.end();) {
      if (it->done) {
        it->thread.join();
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
    if (stopping) {
      ::close(fd);
      return;
    }
    auto& connection = connections.emplace_back();
    connection.fd = fd;
    // The thread holds a reference to its list element, which stays valid until accept_loop or the
    // destructor joins the thread.
    connection.thread = std::thread([this, &connection] { serve(connection); });
  }
}

// Reads one request, records it, answers it and closes; a request whose line, chunked body or
// Content-Length body is incomplete gets no answer and is not recorded.
void FakeOpenAIServer::Impl::serve(Connection& connection) {
  int fd = connection.fd;
  Reader reader(fd);
  // One request per connection: every answer says "Connection: close".
  if (auto head = reader.read_head()) {
    RecordedRequest request;
    std::string_view rest(*head);
    auto line_end = rest.find("\r\n");
    std::string_view request_line = rest.substr(0, line_end);
    // read_head returns only text ending in a blank line, so a CRLF is always found here.
    rest.remove_prefix(line_end + 2);
    auto first_space = request_line.find(' ');
    auto second_space = request_line.find(' ', first_space + 1);
    bool well_formed = first_space != std::string_view::npos && second_space != std::string_view::npos;
    if (well_formed) {
      request.method = std::string(request_line.substr(0, first_space));
      request.target = std::string(request_line.substr(first_space + 1, second_space - first_space - 1));
      // The path drops the query string while the target keeps it: "/v1/models?limit=2" gives path
      // "/v1/models".
      request.path = request.target.substr(0, request.target.find('?'));
      while (!rest.empty()) {
        line_end = rest.find("\r\n");
        std::string_view line = rest.substr(0, line_end);
        rest.remove_prefix(line_end + 2);
        if (line.empty()) break;
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        request.headers.emplace_back(std::string(line.substr(0, colon)), trim(line.substr(colon + 1)));
      }
      // A client that sent Expect: 100-continue may wait for this interim reply before sending its
      // body.
      if (auto expect = request.header("Expect"); expect && lowercase(*expect) == "100-continue") {
        send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
      }
      auto encoding = request.header("Transfer-Encoding");
      if (encoding && lowercase(*encoding).find("chunked") != std::string::npos) {
        for (;;) {
          auto size_line = reader.read_line();
          if (!size_line) {
            well_formed = false;
            break;
          }
          // The size is hex; strtoul stops at the first non-hex character, and a line with no hex
          // digits reads as 0, which ends the body.
          std::size_t size = std::strtoul(size_line->c_str(), nullptr, 16);
          if (size == 0) {
            while (auto trailer = reader.read_line()) {
              if (trailer->empty()) break;
            }
            break;
          }
          // Reads size + 2 bytes to consume the CRLF after the chunk data, but appends only the
          // size data bytes.
          auto piece = reader.read_exactly(size + 2);
          if (!piece) {
            well_formed = false;
            break;
          }
          request.body.append(*piece, 0, size);
        }
      } else if (auto length = request.header("Content-Length")) {
        // Without chunked encoding or Content-Length the body stays empty.
        auto body = reader.read_exactly(std::strtoull(length->c_str(), nullptr, 10));
        if (body) {
          request.body = std::move(*body);
        } else {
          well_formed = false;
        }
      }
    }
    if (well_formed) {
      bool is_control;
      std::size_t index = 0;
      std::uint64_t resets_then = 0;
      {
        std::lock_guard lock(mutex);
        // Control requests are not recorded, so reading /_control/requests does not list itself.
        is_control = control && request.path.rfind("/_control/", 0) == 0;
        // The index and reset count are taken under the lock so the record can be found again
        // after the response is written, without holding the lock during the write.
        index = recorded.size();
        resets_then = resets;
        if (!is_control) recorded.push_back(request);
      }
      std::vector<double> sent_at_ms;
      write_response(fd, is_control ? control_answer(request) : answer(request), &sent_at_ms);
      if (!is_control && !sent_at_ms.empty()) {
        std::lock_guard lock(mutex);
        // Timestamps are stored only if no reset happened meanwhile; after a reset the index could
        // name a request recorded since.
        if (resets == resets_then && index < recorded.size()) recorded[index].chunks_sent_at_ms = std::move(sent_at_ms);
      }
    }
  }
  {
    std::lock_guard lock(connections_mutex);
    ::close(fd);
    connection.fd = -1;
  }
  // Set last, after the fd is closed; accept_loop joins only threads marked done.
  connection.done = true;
}

FakeResponse FakeOpenAIServer::Impl::answer(const RecordedRequest& request) {
  // The handler is copied under the lock and called without it, so a handler may call server
  // methods that take the same mutex without deadlocking.
  Handler current_handler;
  {
    std::lock_guard lock(mutex);
    if (accepted_keys) {
      auto authorization = request.header("Authorization").value_or("");
      bool accepted = false;
      // The header must equal "Bearer " followed by one of the keys exactly, case and spacing
      // included.
      for (const auto& key : *accepted_keys) accepted = accepted || authorization == "Bearer " + key;
      if (!accepted) {
        // The key itself is never echoed, not even by the fake.
        return FakeResponse::error(401, "Incorrect API key provided. You can find your API key at "
                                        "https://platform.openai.com/account/api-keys.",
                                   "invalid_request_error", "invalid_api_key");
      }
    }
    current_handler = handler;
  }
  if (current_handler) {
    // A handler that returns nothing falls through to the queue and the defaults.
    if (auto scripted = current_handler(request)) return std::move(*scripted);
  }
  std::lock_guard lock(mutex);
  if (auto queue = queues.find(request.path); queue != queues.end() && !queue->second.empty()) {
    FakeResponse next = std::move(queue->second.front());
    queue->second.pop_front();
    return next;
  }
  // Returns a copy, leaving the default in place for later requests.
  if (auto fallback = defaults.find(request.path); fallback != defaults.end()) return fallback->second;
  return FakeResponse::error(404, "fake OpenAI server: nothing scripted for " + request.method + " " + request.path,
                             "invalid_request_error", "unknown_url");
}

FakeResponse FakeOpenAIServer::Impl::control_answer(const RecordedRequest& request) {
  // Copies the records under the lock and serializes them after releasing it.
  if (request.method == "GET" && request.path == "/_control/requests") {
    ordered_json list = ordered_json::array();
    std::vector<RecordedRequest> copy;
    {
      std::lock_guard lock(mutex);
      copy = recorded;
    }
    for (const auto& recorded_request : copy) list.push_back(recorded_request.to_json());
    return FakeResponse::json(200, list);
  }
  if (request.method == "POST" && request.path == "/_control/reset") {
    // reset takes the mutex itself; this function does not hold it here.
    owner->reset();
    return FakeResponse::json(200, ordered_json{{"ok", true}});
  }
  if (request.method == "POST" && request.path == "/_control/script") {
    auto script = ordered_json::parse(request.body, nullptr, false);
    if (script.is_discarded()) return FakeResponse::json(400, ordered_json{{"error", "the script is not JSON"}});
    try {
      owner->apply_script(script);
    } catch (const std::exception& e) {
      return FakeResponse::json(400, ordered_json{{"error", e.what()}});
    }
    return FakeResponse::json(200, ordered_json{{"ok", true}});
  }
  return FakeResponse::json(404, ordered_json{{"error", "unknown control request " + request.method + " " + request.path}});
}

// Timestamps are milliseconds since the epoch from the system clock, so they can be compared with
// wall-clock times taken in another process.
void FakeOpenAIServer::Impl::write_response(int fd, const FakeResponse& response, std::vector<double>* sent_at_ms) {
  auto now_ms = [] {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " +
                     (response.reason.empty() ? standard_reason(response.status) : response.reason) + "\r\n";
  for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
  // Always sent, matching serve's one request per connection.
  head += "Connection: close\r\n";
  if (response.chunks) {
    head += "Transfer-Encoding: chunked\r\n\r\n";
    if (!send_all(fd, head)) return;
    for (std::size_t i = 0; i < response.chunks->size(); ++i) {
      // The before_chunk hook runs before the delay for every index, empty pieces included.
      if (response.before_chunk) response.before_chunk(i);
      if (response.chunk_delay.count() > 0) std::this_thread::sleep_for(response.chunk_delay);
      const std::string& piece = (*response.chunks)[i];
      if (piece.empty()) {  // a zero-size chunk would end the body
        // The time is still recorded so there is one timestamp per piece.
        if (sent_at_ms != nullptr) sent_at_ms->push_back(now_ms());
        continue;
      }
      std::string chunk = [&] {
        char size[32];
        // Sizes are written in lowercase hex: a 26-byte piece starts with "1a\r\n".
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        return std::string(size) + piece + "\r\n";
      }();
      if (!send_all(fd, chunk)) return;
      if (sent_at_ms != nullptr) sent_at_ms->push_back(now_ms());
    }
    // With cut the terminating zero-size chunk is left out, so the body ends only when the socket
    // closes, without a proper end.
    if (!response.cut) send_all(fd, "0\r\n\r\n");
    return;
  }
  head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n\r\n";
  if (!send_all(fd, head)) return;
  // With cut the header still states the full length but only the first half, rounded down, is
  // sent: 11 bytes of a 23-byte body.
  send_all(fd, response.cut ? std::string_view(response.body).substr(0, response.body.size() / 2)
                            : std::string_view(response.body));
}

}  // namespace quillo::testing
