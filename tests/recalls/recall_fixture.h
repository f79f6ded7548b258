// The chat, memory and recall commands on one router, a real SQLite file and
// the fake provider, with helpers to place memories whose embeddings the
// test chooses.
#pragma once

#include "chat/chat_fixture.h"
#include "db/embedding_blob.h"
#include "memory/commands.h"
#include "recalls/recall_commands.h"

namespace quillo::recalls {

using chat::json;
using chat::kChat;
using chat::kEmbeddings;
using chat::kTestKey;
using quillo::testing::FakeResponse;

class RecallTest : public chat::ChatTest {
 protected:
  void SetUp() override {
    ChatTest::SetUp();
    memory::register_memory_commands(*router);
    register_recall_commands(*router);
    store_key(kTestKey);
  }

  std::string memory(const std::string& conversation_id, const std::string& text, std::vector<float> embedding,
                     std::int64_t last_index = 1) {
    return with_db([&](db::Database& db) {
      auto made = db.create_memory(text, db::encode_embedding(embedding), conversation_id, std::nullopt, last_index);
      EXPECT_TRUE(made.ok()) << made.message();
      return made.ok() ? made.value().id : std::string();
    });
  }

  json stream(const std::string& conversation_id, const std::string& message) {
    return call("send_message_streaming",
                json{{"conversationId", conversation_id}, {"message", message}, {"model", "gpt-4o"}});
  }

  // The system message of the n-th chat request the provider received.
  std::string system_prompt_sent(std::size_t n) {
    auto sent = chat::sent_messages(server.requests(kChat).at(n));
    EXPECT_FALSE(sent.empty());
    EXPECT_EQ(sent.at(0).first, "system");
    return sent.at(0).second;
  }

  // The memory ids a reply recalled, in order.
  static std::vector<std::string> ids_of(const json& recalls) {
    std::vector<std::string> ids;
    for (const auto& recall : recalls) ids.push_back(recall["memory_id"].get<std::string>());
    return ids;
  }

  std::string last_reply_id(const std::string& conversation_id) {
    auto list = messages(conversation_id);
    EXPECT_FALSE(list.empty());
    return list.empty() ? std::string() : list.back().id;
  }
};

}  // namespace quillo::recalls
