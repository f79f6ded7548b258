// A real core on a fresh data folder, pointed at the fake provider, with
// helpers to seed conversations, messages, memories and the API key.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <vector>

#include "db/embedding_blob.h"
#include "support/provider_setup.h"

namespace quillo::memory {

class MemoryCore : public quillo::testing::ProviderCoreTest {
 protected:
  using FakeResponse = quillo::testing::FakeResponse;

  static constexpr const char* kChat = quillo::testing::kChatPath;
  static constexpr const char* kEmbeddings = quillo::testing::kEmbeddingsPath;
  static constexpr const char* kKey = "sk-memory-test";

  // Runs `work` under the core's database lock and waits for it.
  void with_db(const std::function<void(db::Database&)>& work) {
    std::promise<void> done;
    core->state().db->with_lock([&](db::Database& db) {
      work(db);
      done.set_value();
    });
    done.get_future().wait();
  }

  void store_key(const std::string& key = kKey) { store_plain_key(key); }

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

  // The user content a summary request ends with, after the prompts.
  static std::string transcript_of(const quillo::testing::RecordedRequest& request) {
    const std::string user = request.json()["messages"][1]["content"].get<std::string>();
    const std::string marker = "\n\nConversation:\n";
    return user.substr(user.find(marker) + marker.size());
  }
};

}  // namespace quillo::memory
