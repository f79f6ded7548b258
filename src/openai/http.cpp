/*
 * Sends one POST per call through a fresh libcurl easy handle that prepare fills with the address,
 * transport limits, keep-alive, the stop check, the headers and either a multipart form or a raw
 * body. post then installs collect_body and collect_header to gather the whole answer under the
 * size caps. post_streaming instead installs stream_body, which announces the head at most once
 * and then hands each piece to the caller's callbacks. Both paths share collect_header's
 * Content-Encoding tracking and the error text buffer in Prepared, which must live until
 * curl_easy_perform returns. reason_phrase and describe_status turn a status number into text for
 * messages.
 */
#include "openai/http.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <memory>
#include <mutex>

namespace quillo::openai::http {

namespace {

// call_once runs the global set-up a single time, even when several threads make their first
// request together, and makes later callers wait until it has finished.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// These deleters let unique_ptr free the handle, the header list and the form with their matching
// libcurl functions on every return path of prepare, post and post_streaming.
struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct MimeDeleter {
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};

// Refuses control bytes other than tab, and DEL, so a CR or LF in a name or value cannot end the
// header line and start another. Bytes 0x80 and above pass, because c is unsigned.
bool is_safe_header_text(std::string_view text) {
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// Keep-alive and the unacknowledged-data limit on each new connection
// (libcurl's own options cannot set the probe count on this version).
// Failing to set an option leaves the connection usable, just without the
// detection, so it is not an error.
int tune_socket(void*, curl_socket_t socket, curlsocktype purpose) {
  // Only the socket of the main connection is tuned; sockets made for any other purpose are left
  // as libcurl made them.
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  const int on = 1;
  const int idle = static_cast<int>(kKeepAliveIdle.count());
  const int interval = static_cast<int>(kKeepAliveInterval.count());
  const int probes = kKeepAliveProbes;
  // TCP_USER_TIMEOUT is given in milliseconds, so the 20 s limit is passed as 20000.
  const unsigned int user_timeout_ms =
      static_cast<unsigned int>(std::chrono::milliseconds(kDeadConnectionTimeout).count());
  setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  setsockopt(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);
  return CURL_SOCKOPT_OK;
}

// A configured handle with everything but the response callbacks.
struct Prepared {
  // The handle, the header list and the form are owned together because the handle points at the
  // other two until the transfer ends.
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  std::unique_ptr<curl_mime, MimeDeleter> mime;
  // libcurl writes its detailed message here during the transfer; it starts zeroed, so an empty
  // string means libcurl wrote nothing.
  char error_text[CURL_ERROR_SIZE] = {};
};

// libcurl calls this while data moves and about once a second while the
// connection is idle; a non-zero answer ends the transfer.
int end_when_stopped(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // The user data is the request's stop flag. A non-zero return makes libcurl abort the transfer
  // with an error code, and the callers then read the flag to tell a stop from a real failure.
  return static_cast<const std::atomic<bool>*>(stop)->load() ? 1 : 0;
}

// A request that carries no stop flag never counts as stopped.
bool stop_requested(const Request& request) { return request.stop && request.stop->load(); }

// Every header is checked before any handle exists, so a bad header means nothing is sent. A colon
// in a name is refused because it would move the split between name and value.
Result<void> prepare(const Request& request, Prepared& prepared) {
  for (const auto& header : request.headers) {
    if (!is_safe_header_text(header.name) || !is_safe_header_text(header.value) ||
        header.name.find(':') != std::string::npos) {
      return make_error("Invalid value for the HTTP header " + header.name);
    }
  }
  global_init_once();
  prepared.easy.reset(curl_easy_init());
  if (!prepared.easy) return make_error("Failed to create an HTTP client");
  CURL* easy = prepared.easy.get();

  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, prepared.error_text);
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 30L);
  // libcurl's own keep-alive options cover the idle time and the interval; the probe count and the
  // unacknowledged-data limit come from tune_socket.
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, static_cast<long>(kKeepAliveIdle.count()));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, static_cast<long>(kKeepAliveInterval.count()));
  curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, tune_socket);
  // Zero or a negative limit leaves the transfer unlimited. For example, 15000 ms sets
  // CURLOPT_TIMEOUT_MS to 15000, and that limit covers connecting as well.
  if (request.time_limit.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.time_limit.count()));
  }
  if (request.stop) {
    // Progress callbacks are off until NOPROGRESS is cleared. The const_cast is needed only
    // because libcurl's user data is a plain void pointer; end_when_stopped only loads the flag.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, end_when_stopped);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(request.stop.get()));
  }

  curl_slist* list = nullptr;
  for (const auto& header : request.headers) {
    std::string line = header.name + ": " + header.value;
    curl_slist* grown = curl_slist_append(list, line.c_str());
    // The list built so far is not yet owned by prepared.headers, so it is freed here when an
    // append fails.
    if (!grown) {
      curl_slist_free_all(list);
      return make_error("Failed to build the HTTP request");
    }
    list = grown;
  }
  // Without this libcurl asks large bodies for "100 Continue" first and
  // stalls a second on servers that do not answer it.
  if (curl_slist* grown = curl_slist_append(list, "Expect:")) list = grown;
  // The list is owned before the handle is told about it, so it is freed however the call ends.
  prepared.headers.reset(list);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);

  if (!request.form.empty()) {
    prepared.mime.reset(curl_mime_init(easy));
    for (const auto& part : request.form) {
      curl_mimepart* mime_part = curl_mime_addpart(prepared.mime.get());
      // Any part that cannot be added ends the call before anything is sent; the form made so far
      // is freed with prepared.
      if (!mime_part) return make_error("Failed to build the HTTP request");
      curl_mime_name(mime_part, part.name.c_str());
      curl_mime_data(mime_part, part.data.data(), part.data.size());
      if (!part.file_name.empty()) curl_mime_filename(mime_part, part.file_name.c_str());
      if (!part.content_type.empty()) curl_mime_type(mime_part, part.content_type.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_MIMEPOST, prepared.mime.get());
  } else {
    // Setting the size before the data means the body may hold zero bytes and is not measured with
    // strlen. The body is not copied, so request.body must stay unchanged until perform returns;
    // this holds because the request is borrowed for the whole call.
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
  }
  return {};
}

// Returns libcurl's detailed message when it wrote one, and otherwise the generic text for the
// code.
std::string transfer_error(CURLcode code, const Prepared& prepared) {
  std::string text = prepared.error_text;
  return text.empty() ? std::string(curl_easy_strerror(code)) : text;
}

// Folds only ASCII A to Z, which is enough for header names and encoding tokens.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Trailing CR and LF are trimmed as well because header lines arrive from libcurl still ending in
// CRLF.
std::string_view trim_header_space(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// Keeps the Content-Encoding of the answer being read (a new status line
// starts a new header block, e.g. after an interim 1xx answer). The value is
// bounded, whatever number of such lines the server sends.
size_t collect_header(char* data, size_t size, size_t count, void* user) {
  auto* encoding = static_cast<std::string*>(user);
  std::string_view line(data, size * count);
  // For example, after "HTTP/1.1 100 Continue" and its headers, the "HTTP/1.1 200 OK" line clears
  // whatever the interim block declared.
  if (line.substr(0, 5) == "HTTP/") {
    encoding->clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos &&
                                            equals_ignoring_case(trim_header_space(line.substr(0, colon)),
                                                                 "content-encoding")) {
    std::string_view value = trim_header_space(line.substr(colon + 1));
    // Repeated Content-Encoding headers are joined with ", ". Appending stops once the value
    // reaches 256 bytes, and each piece adds at most 256, so the value never exceeds 255 + 2 + 256
    // = 513 bytes.
    if (encoding->size() < 256) {
      if (!encoding->empty() && !value.empty()) *encoding += ", ";
      encoding->append(value.substr(0, 256));
    }
  }
  // Returning the full count tells libcurl the header was taken; any other value would abort the
  // transfer.
  return size * count;
}

// Status and type come from the handle, and the encoding is the one collect_header gathered.
// Content-Type stays empty when the server sent none.
StreamHead read_head(CURL* easy, const std::string& content_encoding) {
  StreamHead head;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &head.status);
  const char* type = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) head.content_type = type;
  head.content_encoding = content_encoding;
  return head;
}

// Only 2xx counts as success; the caps and the cut rule depend on this.
bool is_success_status(long status) { return status >= 200 && status <= 299; }

// The whole body of a `post`, with the caps of http.h.
struct BodyState {
  CURL* easy = nullptr;
  std::string* body = nullptr;
  bool cut = false;        // an error body reached kMaxErrorBodyBytes
  bool too_large = false;  // a successful body passed kMaxAnswerBodyBytes
};

// The cap depends on the status of the answer whose body is arriving. Example: with 100 bytes of
// room left under kMaxErrorBodyBytes and an error chunk of 300 bytes, 100 are appended, cut is set
// and reading stops. A successful body that would pass kMaxAnswerBodyBytes appends nothing and
// sets too_large.
size_t collect_body(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<BodyState*>(user);
  const size_t bytes = size * count;
  long status = 0;
  curl_easy_getinfo(state->easy, CURLINFO_RESPONSE_CODE, &status);
  const std::size_t limit = is_success_status(status) ? kMaxAnswerBodyBytes : kMaxErrorBodyBytes;
  if (state->body->size() + bytes > limit) {
    if (is_success_status(status)) {
      state->too_large = true;
    } else {
      state->body->append(data, limit - state->body->size());
      state->cut = true;
    }
    // This return makes perform fail with a write error; post tells the two cases apart through
    // cut and too_large.
    return CURL_WRITEFUNC_ERROR;
  }
  state->body->append(data, bytes);
  return bytes;
}

struct StreamState {
  CURL* easy = nullptr;
  const StreamCallbacks* callbacks = nullptr;
  std::string content_encoding;
  bool head_sent = false;
  // stopped records that a callback asked to end, so post_streaming reports success instead of
  // libcurl's write error.
  bool stopped = false;

  // head_sent is set before the callback runs, so on_head is offered at most once, even when it
  // refuses.
  bool send_head() {
    head_sent = true;
    if (callbacks->on_head && !callbacks->on_head(read_head(easy, content_encoding))) stopped = true;
    return !stopped;
  }
};

size_t stream_body(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<StreamState*>(user);
  size_t bytes = size * count;
  // The head is announced with the first body piece, when the status and all headers are known.
  if (!state->head_sent && !state->send_head()) return CURL_WRITEFUNC_ERROR;
  if (state->callbacks->on_body && !state->callbacks->on_body(std::string_view(data, bytes))) {
    state->stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return bytes;
}

}  // namespace

// Error statuses come back as an ordinary Response; only a missing, oversized or encoded answer, a
// stop or a bad header becomes an error.
Result<Response> post(const Request& request) {
  Prepared prepared;
  if (auto ready = prepare(request, prepared); !ready) return ready.error();
  Response response;
  std::string content_encoding;
  BodyState body{prepared.easy.get(), &response.body};
  curl_easy_setopt(prepared.easy.get(), CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(prepared.easy.get(), CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(prepared.easy.get(), CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(prepared.easy.get(), CURLOPT_HEADERDATA, &content_encoding);
  CURLcode code = curl_easy_perform(prepared.easy.get());
  // A stop is checked first, so a stopped exchange fails with kStoppedText even when perform
  // succeeded or the body was cut.
  if (stop_requested(request)) return make_error(kStoppedText);
  if (body.too_large) {
    return make_error("The answer is larger than " + std::to_string(kMaxAnswerBodyBytes >> 20) + " MB");
  }
  // A cut error body shows up as a write error from libcurl but is still returned as the answer.
  if (code != CURLE_OK && !body.cut) return make_error(transfer_error(code, prepared));
  StreamHead head = read_head(prepared.easy.get(), content_encoding);
  // The encoding is checked after the body is read, because a compressed body would be bytes
  // rather than text.
  if (!is_plain_encoding(head.content_encoding)) return make_error(unrequested_encoding_text(head.content_encoding));
  response.status = head.status;
  response.content_type = std::move(head.content_type);
  return response;
}

Result<void> post_streaming(const Request& request, const StreamCallbacks& callbacks) {
  Prepared prepared;
  if (auto ready = prepare(request, prepared); !ready) return ready.error();
  StreamState state;
  state.easy = prepared.easy.get();
  state.callbacks = &callbacks;
  curl_easy_setopt(prepared.easy.get(), CURLOPT_WRITEFUNCTION, stream_body);
  curl_easy_setopt(prepared.easy.get(), CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(prepared.easy.get(), CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(prepared.easy.get(), CURLOPT_HEADERDATA, &state.content_encoding);
  CURLcode code = curl_easy_perform(prepared.easy.get());
  // An exchange ended by a callback or a stop is a success, even though perform returned a write
  // or abort code.
  if (state.stopped || stop_requested(request)) return {};
  if (code != CURLE_OK) return make_error(transfer_error(code, prepared));
  // An answer without a body never reached stream_body, so on_head is offered here. Its return
  // value no longer matters because nothing is left to read.
  if (!state.head_sent) state.send_head();
  return {};
}

// For example, " Identity " is plain, while "gzip" and "identity, gzip" are not.
bool is_plain_encoding(std::string_view content_encoding) {
  content_encoding = trim_header_space(content_encoding);
  return content_encoding.empty() || equals_ignoring_case(content_encoding, "identity");
}

std::string unrequested_encoding_text(std::string_view content_encoding) {
  // The value is the server's: keep it short and printable.
  std::string shown;
  // Keeps at most 64 bytes and replaces every byte outside printable ASCII with '?', so a
  // multi-byte character shows as several question marks.
  for (char c : content_encoding.substr(0, 64)) shown += (c >= 0x20 && c < 0x7F) ? c : '?';
  return "The server sent its answer in an encoding that was not asked for: " + shown;
}

// Codes not listed, such as 299 or 599, give an empty phrase.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// For example, 429 gives "429 Too Many Requests" and 299 gives just "299".
std::string describe_status(long status) {
  std::string text = std::to_string(status);
  std::string_view phrase = reason_phrase(status);
  if (!phrase.empty()) {
    text += ' ';
    text += phrase;
  }
  return text;
}

}  // namespace quillo::openai::http
