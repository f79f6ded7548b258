// A streamed reply through the core, from bytes on the socket to events
// handed to the event sink, against a baseline in the same run that only
// reads the same stream over HTTP.
//
// The fake provider serves a recorded chat stream of 20,000 fragments in
// OpenAI's wire format, one SSE event per HTTP chunk as OpenAI sends it. The
// core path is the streamed turn's own: OpenAIClient's SSE reader and chunk
// decoding, then `chat::stream_reply`, which emits one "stream_chunk" per
// fragment. The baseline makes the same request over the same HTTP layer and
// only counts the body bytes. Rounds alternate between the two; the best
// round of each counts, and the median is shown too.
//
//   stream_bench [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "chat/streaming.h"
#include "fake_openai/fake_openai.h"
#include "openai/http.h"
#include "openai/openai_client.h"

namespace {

using quillo::testing::FakeOpenAIServer;
using quillo::testing::FakeResponse;

constexpr int kFragments = 20000;
constexpr const char* kKey = "sk-bench";

// Counts what it is handed, touching each fragment as a page sink would.
class CountingSink final : public quillo::app::EventSink {
 public:
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    ++events;
    if (event == quillo::chat::kStreamChunkEvent) bytes += payload["chunk"].get_ref<const std::string&>().size();
  }
  std::size_t events = 0;
  std::size_t bytes = 0;
};

std::vector<std::string> recorded_fragments() {
  static const char* const words[] = {"The", " quick", " brown", " fox", " jumps", " over", " the", " lazy",
                                      " dog", ".", "\n\n", " Caf\xC3\xA9", " \"quoted\"", " 42", ","};
  std::vector<std::string> fragments;
  for (int i = 0; i < kFragments; ++i) fragments.emplace_back(words[i % (sizeof words / sizeof *words)]);
  return fragments;
}

const quillo::openai::ChatMessages kRequest{{"system", "You are Quillo AI."}, {"user", "Write at length."}};

std::size_t read_over_http(const std::string& url) {
  std::size_t bytes = 0;
  quillo::openai::http::Request request{
      url,
      {{"Authorization", std::string("Bearer ") + kKey},
       {"Content-Type", "application/json"},
       {"Accept", "text/event-stream"}},
      R"({"model":"gpt-4o-mini","messages":[{"role":"system","content":"You are Quillo AI."},{"role":"user","content":"Write at length."}],"stream":true})",
      {}};
  quillo::openai::http::StreamCallbacks callbacks;
  callbacks.on_head = [](const quillo::openai::http::StreamHead& head) { return head.status == 200; };
  callbacks.on_body = [&](std::string_view piece) {
    bytes += piece.size();
    return true;
  };
  auto done = quillo::openai::http::post_streaming(request, callbacks);
  if (!done) {
    std::fprintf(stderr, "baseline failed: %s\n", done.message().c_str());
    std::exit(1);
  }
  return bytes;
}

std::size_t through_the_core(const std::string& base_url) {
  quillo::openai::ClientOptions options;
  options.base_url = base_url;
  quillo::openai::OpenAIClient client(kKey, options);
  CountingSink sink;
  auto reply = quillo::chat::stream_reply(client, kRequest, "gpt-4o-mini", "3f1c2a9e-0000-4000-8000-000000000000", sink);
  if (!reply || sink.events != kFragments + 1) {  // the role chunk's empty fragment, then the rest
    std::fprintf(stderr, "core path failed: %s (%zu events)\n", reply ? "wrong count" : reply.message().c_str(),
                 sink.events);
    std::exit(1);
  }
  return sink.bytes;
}

template <class Work>
double seconds_of(Work work) {
  const auto start = std::chrono::steady_clock::now();
  volatile std::size_t sink = work();
  (void)sink;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  FakeOpenAIServer server;
  server.set_default("/v1/chat/completions", FakeResponse::chat_stream(recorded_fragments()));
  const std::string url = server.base_url() + "/chat/completions";

  const std::size_t body_bytes = read_over_http(url);  // warm-up, and the size for the report
  through_the_core(server.base_url());

  std::vector<double> baseline, core;
  for (int round = 0; round < rounds; ++round) {
    baseline.push_back(seconds_of([&] { return read_over_http(url); }));
    core.push_back(seconds_of([&] { return through_the_core(server.base_url()); }));
  }
  const double best_baseline = *std::min_element(baseline.begin(), baseline.end());
  const double best_core = *std::min_element(core.begin(), core.end());

  std::printf("stream: %d fragments, %.2f MiB, one SSE event per HTTP chunk; %d rounds\n", kFragments,
              static_cast<double>(body_bytes) / (1024.0 * 1024.0), rounds);
  std::printf("%-40s best %8.2f ms  median %8.2f ms\n", "HTTP read only (baseline)", best_baseline * 1e3,
              median(baseline) * 1e3);
  std::printf("%-40s best %8.2f ms  median %8.2f ms\n", "socket to event sink (core path)", best_core * 1e3,
              median(core) * 1e3);
  std::printf("ratio core path / baseline: %.2f (best), %.2f (median); goal <= 1.5\n", best_core / best_baseline,
              median(core) / median(baseline));
  return 0;
}
