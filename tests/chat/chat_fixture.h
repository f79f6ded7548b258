// The chat commands on a real router, runtime, database lock and SQLite file,
// against the fake provider. Events and answers land on one timeline, so
// tests can check what the page would see and in which order.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/router.h"
#include "chat/chat_commands.h"
#include "core/core.h"
#include "fake_openai/fake_openai.h"
#include "support/provider_setup.h"
#include "support/temp_dir.h"

namespace quillo::chat {

using json = nlohmann::ordered_json;
using quillo::testing::FakeOpenAIServer;
using quillo::testing::FakeResponse;
using quillo::testing::RecordedRequest;
using quillo::testing::split_lines;
using namespace std::chrono_literals;

inline constexpr const char* kChat = quillo::testing::kChatPath;
inline constexpr const char* kEmbeddings = quillo::testing::kEmbeddingsPath;
inline constexpr const char* kTestKey = "sk-chat-test-9f3a7c1e5b";

// Every event and every answer, in the order they were handed over.
class Timeline final : public app::EventSink {
 public:
  void emit(std::string_view event, const json& payload) override {
    add(json{{"kind", "event"}, {"event", std::string(event)}, {"payload", payload}});
  }
  void add(json entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
    changed_.notify_all();
  }
  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }
  std::vector<json> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  // The events only, as {"event", "payload"} objects.
  std::vector<json> events() const {
    std::vector<json> out;
    for (const auto& entry : entries()) {
      if (entry["kind"] == "event") out.push_back(json{{"event", entry["event"]}, {"payload", entry["payload"]}});
    }
    return out;
  }
  json wait_reply(std::uint64_t id, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mutex_);
    json found;
    changed_.wait_for(lock, timeout, [&] {
      for (const auto& entry : entries_) {
        if (entry["kind"] == "reply" && entry["id"] == id) {
          found = entry;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<json> entries_;
};

// Standard output, read while it is written, so a test can wait for the
// line a detached job writes when it is done.
class StdoutTap {
 public:
  StdoutTap() {
    std::fflush(stdout);
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
    read_end_ = fds[0];
    reader_ = std::thread([this] {
      char buffer[4096];
      for (;;) {
        const ssize_t got = ::read(read_end_, buffer, sizeof buffer);
        if (got <= 0) break;
        std::lock_guard lock(mutex_);
        text_.append(buffer, static_cast<std::size_t>(got));
        changed_.notify_all();
      }
    });
  }
  ~StdoutTap() { stop(); }
  StdoutTap(const StdoutTap&) = delete;
  StdoutTap& operator=(const StdoutTap&) = delete;

  // Puts standard output back; everything written until now is kept.
  void stop() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);  // closes the pipe's last write end: the reader sees its end
    ::close(saved_);
    saved_ = -1;
    reader_.join();
    ::close(read_end_);
  }

  // On a timeout the tap is stopped, so the test's failure report reaches
  // the real output.
  bool wait_for(std::string_view needle, std::chrono::milliseconds timeout = 20s) {
    bool found;
    {
      std::unique_lock lock(mutex_);
      found = changed_.wait_for(lock, timeout, [&] { return text_.find(needle) != std::string::npos; });
    }
    if (!found) stop();
    return found;
  }

  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  int saved_ = -1;
  int read_end_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
};

class ChatTest : public ::testing::Test {
 protected:
  // Jobs wait an hour unless a test asks otherwise: a job that never fires
  // cannot take a provider answer scripted for the turn under test.
  virtual ChatOptions options() const { return ChatOptions{std::chrono::hours(1), std::chrono::hours(1)}; }

  void SetUp() override {
    address.emplace(server.base_url());
    runtime = std::make_unique<app::Runtime>(4);
    auto opened = db::Database::open(database_path());
    ASSERT_TRUE(opened.ok()) << opened.message();
    lock = app::DatabaseLock::make(std::move(opened).value(), *runtime);
    app::CommandContext context;
    context.state.db = lock;
    context.events = timeline;
    context.data_dir = temp.path();
    context.runtime = runtime.get();
    router = std::make_unique<app::Router>(context);
    register_chat_commands(*router, options());
  }

  void TearDown() override {
    runtime.reset();  // drops jobs still waiting; joins the workers
    router.reset();
    lock.reset();
    address.reset();
  }

  std::string database_path() const { return (temp.path() / core::kDatabaseFileName).string(); }

  // Sends an invocation and returns its id; the answer lands on the timeline.
  std::uint64_t send(const std::string& command, const json& args) {
    const std::uint64_t id = next_id++;
    router->invoke(command, nlohmann::json::parse(args.dump()), [this, id](app::CommandOutcome outcome) {
      json entry{{"kind", "reply"}, {"id", id}, {"ok", outcome.ok()}};
      if (outcome.ok()) {
        entry["value"] = outcome.value();
      } else {
        entry["error"] = outcome.message();
      }
      timeline->add(std::move(entry));
    });
    return id;
  }

  json call(const std::string& command, const json& args) { return timeline->wait_reply(send(command, args)); }

  // The call's stdout lines (jobs it starts are not waited for).
  std::pair<json, std::vector<std::string>> call_logged(const std::string& command, const json& args) {
    ::testing::internal::CaptureStdout();
    json reply = call(command, args);
    return {reply, split_lines(::testing::internal::GetCapturedStdout())};
  }

  // Runs `work` with the database under the lock, after everything queued
  // before it (commands, jobs that already asked for the lock).
  template <class Work>
  auto with_db(Work work) {
    using Value = decltype(work(std::declval<db::Database&>()));
    std::promise<Value> done;
    auto future = done.get_future();
    lock->with_lock([&](db::Database& db) {
      if constexpr (std::is_void_v<Value>) {
        work(db);
        done.set_value();
      } else {
        done.set_value(work(db));
      }
    });
    return future.get();
  }

  void store_key(const std::string& key) { quillo::testing::store_plain_key(database_path(), key); }

  // A conversation holding `count` alternating messages "m0", "m1", ...
  std::string conversation_with(std::size_t count, const std::string& title = "New chat") {
    return with_db([&](db::Database& db) {
      auto conversation = db.create_conversation(title);
      EXPECT_TRUE(conversation.ok());
      for (std::size_t i = 0; i < count; ++i) {
        auto stored = db.create_message(conversation.value().id, i % 2 == 0 ? "user" : "assistant",
                                        "m" + std::to_string(i));
        EXPECT_TRUE(stored.ok()) << stored.message();
      }
      return conversation.value().id;
    });
  }

  std::vector<db::Message> messages(const std::string& conversation_id) {
    return with_db([&](db::Database& db) {
      auto list = db.get_messages(conversation_id);
      EXPECT_TRUE(list.ok()) << list.message();
      return list.ok() ? list.value() : std::vector<db::Message>{};
    });
  }

  std::vector<db::Memory> memories(const std::string& conversation_id) {
    return with_db([&](db::Database& db) {
      auto list = db.get_memories(conversation_id);
      EXPECT_TRUE(list.ok()) << list.message();
      return list.ok() ? list.value() : std::vector<db::Memory>{};
    });
  }

  std::string title_of(const std::string& conversation_id) {
    return with_db([&](db::Database& db) {
      auto list = db.get_conversations();
      for (const auto& conversation : list.value()) {
        if (conversation.id == conversation_id) return conversation.title;
      }
      return std::string("<missing>");
    });
  }

  // A title job stores its answer after the provider replied, so the request
  // arriving is not yet the title being in.
  std::string wait_for_title(const std::string& conversation_id, const std::string& expected,
                             std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string title = title_of(conversation_id);
    while (title != expected && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
      title = title_of(conversation_id);
    }
    return title;
  }

  // Waits until the provider has seen `count` requests on `path`.
  bool wait_for_requests(const std::string& path, std::size_t count, std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (server.requests(path).size() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  FakeOpenAIServer server;
  std::optional<quillo::testing::ProviderAddress> address;
  testing::TempDir temp;
  std::shared_ptr<Timeline> timeline = std::make_shared<Timeline>();
  std::unique_ptr<app::Runtime> runtime;
  std::shared_ptr<app::DatabaseLock> lock;
  std::unique_ptr<app::Router> router;
  std::uint64_t next_id = 1;
};

// The chat messages of a recorded request as (role, content) pairs.
inline std::vector<std::pair<std::string, std::string>> sent_messages(const RecordedRequest& request) {
  std::vector<std::pair<std::string, std::string>> out;
  const json body = request.json();
  for (const auto& message : body["messages"]) {
    out.emplace_back(message["role"].get<std::string>(),
                     message["content"].is_string() ? message["content"].get<std::string>() : message["content"].dump());
  }
  return out;
}

}  // namespace quillo::chat
