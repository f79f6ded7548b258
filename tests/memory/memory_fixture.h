// A real core on a fresh data folder, pointed at the fake provider, with
// helpers to seed conversations, messages, memories and the API key.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "app/core.h"
#include "db/embedding_blob.h"
#include "fake_openai/fake_openai.h"
#include "support/page_recorder.h"
#include "support/temp_dir.h"

namespace quillo::memory {

class MemoryCore : public ::testing::Test {
 protected:
  using json = nlohmann::ordered_json;
  using FakeResponse = quillo::testing::FakeResponse;

  static constexpr const char* kChat = "/v1/chat/completions";
  static constexpr const char* kEmbeddings = "/v1/embeddings";
  static constexpr const char* kKey = "sk-memory-test";

  void SetUp() override {
    ::setenv("QUILLO_OPENAI_BASE_URL", server.base_url().c_str(), 1);
    std::ostringstream log;
    auto started = app::Core::start(temp.path(), page.sink(), log, {4});
    ASSERT_TRUE(started.ok()) << started.message();
    core = std::move(started).value();
  }
  void TearDown() override {
    core.reset();
    ::unsetenv("QUILLO_OPENAI_BASE_URL");
  }

  // Runs `work` under the core's database lock and waits for it.
  void with_db(const std::function<void(db::Database&)>& work) {
    std::promise<void> done;
    core->state().db->with_lock([&](db::Database& db) {
      work(db);
      done.set_value();
    });
    done.get_future().wait();
  }

  // A key row without the sealed marker is read back as stored, so no
  // credential store is involved.
  void store_key(const std::string& key = kKey) {
    with_db([&](db::Database& db) {
      auto conn = db.acquire();
      ASSERT_TRUE(conn.ok()) << conn.message();
      auto stored = (*conn.value())
                        .execute("INSERT INTO api_keys (id, provider, encrypted_key, created_at, updated_at) "
                                 "VALUES ('k1', 'openai', ?, 1, 1)",
                                 key);
      ASSERT_TRUE(stored.ok()) << stored.message();
    });
  }

  std::string new_conversation() {
    std::string id;
    with_db([&](db::Database& db) {
      auto made = db.create_conversation("Memories");
      ASSERT_TRUE(made.ok()) << made.message();
      id = made.value().id;
    });
    return id;
  }

  // Messages alternate user/assistant, starting with `first_role`.
  void add_messages(const std::string& conversation, const std::vector<std::string>& contents,
                    const std::string& first_role = "user") {
    with_db([&](db::Database& db) {
      bool user = first_role == "user";
      for (const auto& content : contents) {
        auto made = db.create_message(conversation, user ? "user" : "assistant", content);
        ASSERT_TRUE(made.ok()) << made.message();
        user = !user;
      }
    });
  }

  // Runs SQL on the core's database (for rows no store operation writes).
  void exec(const std::string& sql) {
    with_db([&](db::Database& db) {
      auto conn = db.acquire();
      ASSERT_TRUE(conn.ok()) << conn.message();
      auto done = (*conn.value()).execute_script(sql);
      ASSERT_TRUE(done.ok()) << done.message();
    });
  }

  std::vector<db::Memory> memories(const std::string& conversation) {
    std::vector<db::Memory> list;
    with_db([&](db::Database& db) {
      auto found = db.get_memories(conversation);
      ASSERT_TRUE(found.ok()) << found.message();
      list = std::move(found.value());
    });
    return list;
  }

  json call(const std::string& command, const json& args = json::object()) {
    return page.call(*core, command, args, std::chrono::seconds(20));
  }

  // The reply and the stdout lines written while the command ran.
  std::pair<json, std::vector<std::string>> call_logged(const std::string& command, const json& args) {
    ::testing::internal::CaptureStdout();
    json reply = call(command, args);
    return {reply, split_lines(::testing::internal::GetCapturedStdout())};
  }

  static std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The user content a summary request ends with, after the prompts.
  static std::string transcript_of(const quillo::testing::RecordedRequest& request) {
    const std::string user = request.json()["messages"][1]["content"].get<std::string>();
    const std::string marker = "\n\nConversation:\n";
    return user.substr(user.find(marker) + marker.size());
  }

  quillo::testing::FakeOpenAIServer server;
  quillo::testing::TempDir temp;
  quillo::testing::PageRecorder page;
  std::unique_ptr<app::Core> core;
};

}  // namespace quillo::memory
