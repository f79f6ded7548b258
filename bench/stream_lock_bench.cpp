// How quickly the everyday read commands answer while a reply streams slowly,
// against the same commands with no stream running, in one run.
//
// A real core on a fresh data folder (a conversation of 200 messages with 50
// memories) talks to the tests' fake provider, which streams a reply of 600
// fragments over `seconds` (60 by default), as slowly as real providers write
// long answers. Meanwhile `get_conversations`, `get_messages` and
// `get_memories` are sent one after another every 20 ms, each timed from the
// page's invocation to the moment its answer's text reaches the page. The baseline sends the same commands the
// same way before the stream starts.
//
//   stream_lock_bench [seconds]
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "db/embedding_blob.h"
#include "fake_openai/fake_openai.h"
#include "page_recorder.h"

namespace {

using json = nlohmann::ordered_json;
using quillo::testing::FakeOpenAIServer;
using quillo::testing::FakeResponse;
using quillo::testing::PageRecorder;
using Clock = std::chrono::steady_clock;

const std::vector<std::string> kCommands = {"get_conversations", "get_messages", "get_memories"};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

void store_key(const std::filesystem::path& file) {
  sqlite3* handle = nullptr;
  sqlite3_open(file.c_str(), &handle);
  sqlite3_busy_timeout(handle, 5000);
  sqlite3_exec(handle,
               "INSERT OR REPLACE INTO api_keys (id, provider, encrypted_key, created_at, updated_at) "
               "VALUES ('k1', 'openai', 'sk-bench', 1, 1)",
               nullptr, nullptr, nullptr);
  sqlite3_close(handle);
}

// Times each command once per 20 ms until `until` says stop; returns the
// milliseconds per command.
template <class Until>
std::map<std::string, std::vector<double>> sample(quillo::core::Core& core, PageRecorder& page,
                                                  const std::string& conversation, Until until) {
  std::map<std::string, std::vector<double>> times;
  while (!until()) {
    for (const auto& command : kCommands) {
      json args = command == "get_conversations" ? json::object() : json{{"conversationId", conversation}};
      const auto sent = Clock::now();
      const std::size_t from = page.message_count();
      const std::uint64_t id = page.send(core, command, args);
      auto reply = page.wait_reply(id, std::chrono::seconds(120), from);
      // Up to the moment the core hands the reply's text to the page: the
      // page's own parsing is not the core's to answer for (and JSON.parse
      // in the web view is far quicker than this program's parser).
      const auto answered = page.arrival(page.reply_index(id, from).value());
      const double ms = std::chrono::duration<double, std::milli>(answered - sent).count();
      if (!reply || !(*reply)["ok"].get<bool>()) {
        std::fprintf(stderr, "%s failed\n", command.c_str());
        std::exit(1);
      }
      times[command].push_back(ms);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return times;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  constexpr int kFragments = 600;

  FakeOpenAIServer server;
  ::setenv("QUILLO_OPENAI_BASE_URL", server.base_url().c_str(), 1);
  const auto folder = std::filesystem::temp_directory_path() /
                      ("quillo-stream-lock-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);

  PageRecorder page;
  std::ostringstream log;
  auto started = quillo::core::Core::start(folder, page.sink(), log, {});
  if (!started) {
    std::fprintf(stderr, "core: %s\n", started.message().c_str());
    return 1;
  }
  auto core = std::move(started).value();
  store_key(folder / quillo::core::kDatabaseFileName);

  std::string conversation;
  {
    std::promise<void> seeded;
    core->state().db->with_lock([&](quillo::db::Database& db) {
      conversation = db.create_conversation("Long one").value().id;
      for (int i = 0; i < 200; ++i) {
        if (!db.create_message(conversation, i % 2 == 0 ? "user" : "assistant", std::string(400, 'a' + i % 26)).ok()) {
          std::abort();
        }
      }
      for (int i = 0; i < 50; ++i) {
        std::vector<float> embedding(1536, 0.01f * static_cast<float>(i));
        if (!db.create_memory("A memory " + std::to_string(i), quillo::db::encode_embedding(embedding), conversation,
                              std::nullopt, i)
                 .ok()) {
          std::abort();
        }
      }
      seeded.set_value();
    });
    seeded.get_future().wait();
  }

  const auto baseline_end = Clock::now() + std::chrono::seconds(std::min(seconds, 10));
  auto idle = sample(*core, page, conversation, [&] { return Clock::now() >= baseline_end; });

  std::vector<std::string> fragments;
  for (int i = 0; i < kFragments; ++i) fragments.push_back(" word" + std::to_string(i));
  FakeResponse slow = FakeResponse::chat_stream(fragments);
  slow.chunk_delay = std::chrono::milliseconds(seconds * 1000 / kFragments);
  server.set_default("/v1/embeddings", FakeResponse::embedding(std::vector<float>(1536, 0.02f)));
  server.enqueue("/v1/chat/completions", std::move(slow));

  const auto stream_started = Clock::now();
  const std::uint64_t streaming = page.send(
      *core, "send_message_streaming", {{"conversationId", conversation}, {"message", "Write at length"}, {"model", "gpt-4o"}});
  auto during = sample(*core, page, conversation, [&] {
    return page.wait_reply(streaming, std::chrono::milliseconds(0)).has_value();
  });
  const double stream_seconds = std::chrono::duration<double>(Clock::now() - stream_started).count();
  auto streamed = page.wait_reply(streaming, std::chrono::seconds(1));
  if (!streamed || !(*streamed)["ok"].get<bool>()) {
    std::fprintf(stderr, "the streamed reply failed\n");
    return 1;
  }

  std::printf("reply streamed for %.1f s; commands sent every 20 ms (p50 / p95 in ms)\n", stream_seconds);
  std::printf("%-18s %8s %16s %16s %10s\n", "command", "samples", "idle", "while streaming", "p95 ratio");
  for (const auto& command : kCommands) {
    const auto& a = idle[command];
    const auto& b = during[command];
    std::printf("%-18s %8zu %7.2f / %6.2f %7.2f / %6.2f %10.2f\n", command.c_str(), b.size(), percentile(a, 0.5),
                percentile(a, 0.95), percentile(b, 0.5), percentile(b, 0.95),
                percentile(b, 0.95) / std::max(percentile(a, 0.95), 0.001));
  }
  core.reset();
  std::filesystem::remove_all(folder);
  return 0;
}
