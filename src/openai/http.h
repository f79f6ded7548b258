// Blocking HTTP POST over libcurl, the one way the client reaches a server.
//
// Every call uses a fresh connection handle: TLS peer and host verification
// on, only http and https, no redirects followed (the bearer token must not
// travel to another host), a 30 s connect timeout and no limit on the
// transfer itself unless the request sets one, no signals (safe on worker
// threads).
//
// Dead connections are detected on every request: a peer that vanishes
// without closing the connection (host gone, link down, no FIN or RST) would
// otherwise leave the call waiting for good. TCP keep-alive probes start
// after kKeepAliveIdle without traffic and repeat every kKeepAliveInterval;
// once kDeadConnectionTimeout has passed with nothing received and a probe
// (or sent data) unanswered, the kernel drops the connection and the call
// fails with a transport error. A slow but live provider answers the probes
// from its kernel, so a long wait for the first token is never cut off.
// Calls block the calling thread until the exchange ends; run them on
// runtime workers, never on the UI thread.
//
// Thread safety: every function may be called from any thread; libcurl's
// global set-up happens once, on first use.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quillo::openai::http {

inline constexpr std::chrono::seconds kKeepAliveIdle{5};
inline constexpr std::chrono::seconds kKeepAliveInterval{5};
inline constexpr int kKeepAliveProbes = 3;
// Also the limit for sent data that stays unacknowledged (TCP_USER_TIMEOUT),
// so an upload into a dead connection ends as soon.
inline constexpr std::chrono::seconds kDeadConnectionTimeout{20};

// An error answer (status outside 2xx) is kept up to this many bytes; the
// rest is not read. Error texts are shown and logged, and a provider or a
// proxy that answers with megabytes of HTML must not turn into megabytes of
// failure text.
inline constexpr std::size_t kMaxErrorBodyBytes = std::size_t{1} << 20;
// A successful answer read whole (`post`) larger than this fails. Far above
// anything the provider sends (a full-size embedding is some 70 KB) while
// still bounding memory.
inline constexpr std::size_t kMaxAnswerBodyBytes = std::size_t{256} << 20;

struct Header {
  std::string name;
  std::string value;
};

// One part of a multipart/form-data body. A part with a file name is a file
// part; `content_type` may be left empty.
struct FormPart {
  std::string name;
  std::string data;
  std::string file_name;
  std::string content_type;
};

struct Request {
  std::string url;
  std::vector<Header> headers;
  std::string body;            // sent as is when `form` is empty
  std::vector<FormPart> form;  // when non-empty, sent as multipart/form-data instead of `body`
  // The whole exchange, connecting included, must end within this; zero
  // means no limit.
  std::chrono::milliseconds time_limit{0};
  // When set, the exchange ends within about a second of it turning true
  // (checked on every piece received and at least once a second while
  // waiting): the user's Stop. A streamed exchange ended this way is not an
  // error; any other fails with kStoppedText.
  std::shared_ptr<const std::atomic<bool>> stop = nullptr;
};

inline constexpr const char* kStoppedText = "The request was stopped";

struct Response {
  long status = 0;
  std::string content_type;  // as the server sent it, e.g. "application/json; charset=utf-8"
  std::string body;          // for an error status, at most kMaxErrorBodyBytes
};

// The answer, whatever its status; an error only when no answer came (the
// error text is libcurl's description), when a successful answer is larger
// than kMaxAnswerBodyBytes, when it comes in a content encoding (gzip, ...)
// that was never asked for, or when a header value holds a character that
// would change the request (CR, LF or another control character), in which
// case nothing is sent. An error answer longer than kMaxErrorBodyBytes is
// cut there and returned.
Result<Response> post(const Request& request);

struct StreamHead {
  long status = 0;
  std::string content_type;
  // The Content-Encoding the server declared, "" when none. Requests never
  // ask for one, so anything but "identity" means a body that is not text.
  std::string content_encoding;
};

// True for an empty or "identity" Content-Encoding value.
bool is_plain_encoding(std::string_view content_encoding);

// "The server sent its answer in an encoding that was not asked for: gzip"
std::string unrequested_encoding_text(std::string_view content_encoding);

// For answers read piece by piece. Either callback may return false to end
// the exchange at once; that is not an error.
struct StreamCallbacks {
  // Once, when the body starts (or when the answer ends without one).
  std::function<bool(const StreamHead& head)> on_head;
  // Each piece of the body as it arrives, in order.
  std::function<bool(std::string_view piece)> on_body;
};

// Ok when the answer was read to its end or a callback ended it; an error
// with libcurl's description when the transfer failed (including a body cut
// off before its announced end).
Result<void> post_streaming(const Request& request, const StreamCallbacks& callbacks);

// The standard reason phrase of an HTTP status ("Too Many Requests" for
// 429), or "" for a code without one.
std::string_view reason_phrase(long status);

// "429 Too Many Requests"; just the number when there is no phrase.
std::string describe_status(long status);

}  // namespace quillo::openai::http
