// The SSE reader over a large recorded chat stream, against a plain line
// split of the same bytes measured in the same run.
//
// The stream is 20,000 chat completion chunks in OpenAI's wire format (with
// an occasional keep-alive comment and a final "[DONE]"), fed to the reader
// in network-sized reads. The baseline splits the same bytes at LF with
// memchr and touches each line, the least any line-based reader must do.
// Each variant runs in interleaved rounds; the best round counts.
//
//   sse_bench [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "openai/chat_stream.h"
#include "openai/sse.h"

namespace {

using quillo::openai::SseEvent;
using quillo::openai::SseReader;

std::string recorded_stream(int fragments) {
  static const char* const words[] = {"The", " quick", " brown", " fox", " jumps", " over", " the", " lazy",
                                      " dog", ".", "\\n\\n", " Caf\xC3\xA9", " \\\"quoted\\\"", " 42", ","};
  std::string out;
  out += "data: {\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"created\":1700000000,"
         "\"model\":\"gpt-4o-mini\",\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"\"},"
         "\"finish_reason\":null}]}\n\n";
  for (int i = 0; i < fragments; ++i) {
    if (i % 1000 == 999) out += ": keep-alive\n\n";
    out += "data: {\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"created\":1700000000,"
           "\"model\":\"gpt-4o-mini\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"";
    out += words[i % (sizeof words / sizeof *words)];
    out += "\"},\"finish_reason\":null}]}\n\n";
  }
  out += "data: [DONE]\n\n";
  return out;
}

// Read sizes as a TCP connection delivers them: mostly full segments,
// sometimes short.
std::vector<std::string_view> as_reads(std::string_view bytes) {
  std::vector<std::string_view> reads;
  std::size_t at = 0;
  unsigned seed = 12345;
  while (at < bytes.size()) {
    seed = seed * 1103515245u + 12345u;
    std::size_t size = (seed >> 16) % 4 == 0 ? 1 + (seed >> 8) % 1400 : 1400;
    size = std::min(size, bytes.size() - at);
    reads.push_back(bytes.substr(at, size));
    at += size;
  }
  return reads;
}

volatile std::size_t sink;

std::size_t line_split(std::string_view bytes) {
  std::size_t lines = 0, total = 0, at = 0;
  while (at < bytes.size()) {
    const void* hit = std::memchr(bytes.data() + at, '\n', bytes.size() - at);
    std::size_t end = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - bytes.data()) : bytes.size();
    total += end - at;
    ++lines;
    at = end + 1;
  }
  return lines + total;
}

std::size_t sse_read(const std::vector<std::string_view>& reads) {
  std::size_t events = 0, total = 0;
  SseReader reader([&](const SseEvent& event) {
    ++events;
    total += event.data.size();
    return true;
  });
  for (auto piece : reads) reader.feed(piece);
  reader.finish();
  return events + total;
}

std::size_t sse_read_chunks(const std::vector<std::string_view>& reads) {
  std::size_t fragments = 0;
  SseReader reader([&](const SseEvent& event) {
    auto chunk = quillo::openai::read_stream_chunk(event.data);
    fragments += chunk.text.size() + 1;
    return chunk.kind != quillo::openai::StreamChunk::Kind::Done;
  });
  for (auto piece : reads) {
    if (!reader.feed(piece)) break;
  }
  return fragments;
}

template <class Work>
double seconds_of(Work work) {
  auto start = std::chrono::steady_clock::now();
  sink = work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const std::string stream = recorded_stream(20000);
  const auto reads = as_reads(stream);

  double best_split = 1e9, best_sse = 1e9, best_chunks = 1e9;
  for (int round = 0; round < rounds; ++round) {
    best_split = std::min(best_split, seconds_of([&] { return line_split(stream); }));
    best_sse = std::min(best_sse, seconds_of([&] { return sse_read(reads); }));
    if (round % 3 == 0) best_chunks = std::min(best_chunks, seconds_of([&] { return sse_read_chunks(reads); }));
  }

  double megabytes = static_cast<double>(stream.size()) / (1024.0 * 1024.0);
  std::printf("stream: 20000 fragments, %.2f MiB in %zu reads; best of %d rounds\n", megabytes, reads.size(), rounds);
  std::printf("%-34s %9.3f ms %9.1f MiB/s\n", "plain line split (baseline)", best_split * 1e3, megabytes / best_split);
  std::printf("%-34s %9.3f ms %9.1f MiB/s\n", "SSE reader", best_sse * 1e3, megabytes / best_sse);
  std::printf("%-34s %9.3f ms %9.1f MiB/s\n", "SSE reader + chunk JSON (context)", best_chunks * 1e3,
              megabytes / best_chunks);
  std::printf("ratio SSE reader / line split: %.2f\n", best_sse / best_split);
  std::printf("ratio SSE reader + chunk JSON / line split: %.2f\n", best_chunks / best_split);
  return 0;
}
