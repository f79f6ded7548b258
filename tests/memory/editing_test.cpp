// The memory editing commands through the real core, as the memory panel
// invokes them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "memory_fixture.h"

namespace quillo::memory {
namespace {

// Fixture with two conversations: m1 and m2 belong to conversation and m3 to other, so listing and
// counting can tell them apart.
class Editing : public MemoryCore {
 protected:
  // m2 has a NULL embedding and a NULL last_message_index. m3, with created_at 150, falls between
  // m1 and m2 in time but belongs to the other conversation.
  void SetUp() override {
    MemoryCore::SetUp();
    conversation = new_conversation();
    other = new_conversation();
    // Two memories here (the second switched off, with no index), one elsewhere.
    exec("INSERT INTO memories (id, content, embedding, conversation_id, source_message_id, created_at, "
         "last_message_index, is_active) VALUES "
         "('m1', 'Likes tea', x'01000000000000000000803f', '" + conversation + "', NULL, 100, 7, 1), "
         "('m2', 'Lives in Lyon', NULL, '" + conversation + "', NULL, 200, NULL, 0), "
         "('m3', 'Elsewhere', NULL, '" + other + "', NULL, 150, 3, 1)");
  }

  // Success means ok is true and value is present as JSON null, not absent.
  static void expect_null_answer(const json& reply) {
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_TRUE(reply.contains("value") && reply["value"].is_null()) << reply.dump();
  }

  // Returns only the value of get_memories for the fixture's main conversation.
  json listed() { return call("get_memories", {{"conversationId", conversation}})["value"]; }

  std::string conversation, other;
};

TEST_F(Editing, GetMemoriesListsActiveAndInactiveOldestFirst) {
  json list = listed();
  ASSERT_EQ(list.size(), 2u) << list.dump();
  // The listing fixes the field order and shows the stored embedding as its raw bytes, the same
  // bytes as the x'' literal inserted in SetUp. to_review was never inserted and reads false.
  EXPECT_EQ(list[0].dump(),
            R"({"id":"m1","content":"Likes tea","embedding":[1,0,0,0,0,0,0,0,0,0,128,63],"source_message_id":null,)"
            R"("conversation_id":")" + conversation + R"(","created_at":100,"last_message_index":7,"is_active":true,"to_review":false})");
  EXPECT_EQ(list[1]["id"], "m2");
  EXPECT_EQ(list[1]["is_active"], false);
  EXPECT_EQ(list[1]["last_message_index"], nullptr);
  // An unknown conversation yields an empty array, not null.
  EXPECT_EQ(call("get_memories", {{"conversationId", "none"}})["value"], json::array());
}

TEST_F(Editing, ToggleSetsTheFlagAndNothingElse) {
  const json before = listed();
  struct Step {
    const char* id;
    bool active;
  };
  // m1 is switched off twice to show that repeating a toggle is harmless, and an unknown id still
  // answers null.
  for (const Step step : {Step{"m1", false}, Step{"m1", false}, Step{"m2", true}, Step{"nobody", true}}) {
    expect_null_answer(call("toggle_memory_active", {{"id", step.id}, {"isActive", step.active}}));
  }
  json after = listed();
  EXPECT_EQ(after[0]["is_active"], false);
  EXPECT_EQ(after[1]["is_active"], true);
  // Flipping both flags back and comparing the whole listings proves that no other field moved.
  after[0]["is_active"] = true;
  after[1]["is_active"] = false;
  EXPECT_EQ(after, before) << "only is_active changed";

  // The string "false" is rejected rather than read as a boolean.
  auto wrong = call("toggle_memory_active", {{"id", "m1"}, {"isActive", "false"}});
  EXPECT_EQ(wrong["ok"], false) << "isActive must be a boolean";
}

TEST_F(Editing, UpdateReplacesTextAndEmbeddingTogether) {
  store_key();
  // The queued fake embedding answers the single request the update sends.
  server.enqueue(kEmbeddings, FakeResponse::embedding({0.5f, -0.25f}));
  const std::string content = "  Prefers green tea\n";
  auto [reply, lines] = call_logged("update_memory", {{"id", "m1"}, {"content", content}});
  expect_null_answer(reply);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[MEMORY-UPDATE] Updating memory m1 with new content",
                       "[MEMORY-UPDATE] Generated new embedding (2 dimensions)",
                       "[MEMORY-UPDATE] Memory updated successfully with new embedding",
                   }));

  auto requests = server.requests(kEmbeddings);
  ASSERT_EQ(requests.size(), 1u);
  // The body carries the content exactly as given, leading spaces and trailing newline included.
  EXPECT_EQ(requests[0].json(), (json{{"model", "text-embedding-3-small"}, {"input", content}})) << "not trimmed";
  EXPECT_EQ(requests[0].header("Authorization"), std::string("Bearer ") + kKey);

  auto stored = memories(conversation);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].content, content);
  EXPECT_EQ(stored[0].embedding, db::encode_embedding(std::vector<float>{0.5f, -0.25f}));
  // The stored blob is 8 + 4 × 2 = 16 bytes: the count, then two floats.
  EXPECT_EQ(stored[0].embedding->size(), 8u + 4u * 2u);
  // The creation time, index, flag, conversation and absent source all stay as inserted; only the
  // text and embedding change.
  EXPECT_EQ(stored[0].created_at, 100);
  EXPECT_EQ(stored[0].last_message_index, 7);
  EXPECT_TRUE(stored[0].is_active);
  EXPECT_EQ(stored[0].conversation_id, conversation);
  EXPECT_FALSE(stored[0].source_message_id.has_value());

  // A response is queued so the unknown-id call has an embedding answer available; the call still
  // answers null.
  server.enqueue(kEmbeddings, FakeResponse::embedding({1.0f}));
  expect_null_answer(call("update_memory", {{"id", "nobody"}, {"content", "x"}}));  // an unknown id is no error
}

TEST_F(Editing, AFailedUpdateChangesNothing) {
  const json before = listed();
  // With no stored key the command fails after its first log line and sends nothing to the server.
  auto [no_key, lines] = call_logged("update_memory", {{"id", "m1"}, {"content", "New"}});
  EXPECT_EQ(no_key["error"], "No API key configured");
  EXPECT_EQ(lines, std::vector<std::string>{"[MEMORY-UPDATE] Updating memory m1 with new content"});
  EXPECT_TRUE(server.requests().empty());

  store_key();
  // A 500 from the embeddings endpoint surfaces as an error with this prefix. The listing, text
  // and embedding alike, is left unchanged, so the text is never saved without its new embedding.
  server.enqueue(kEmbeddings, FakeResponse::error(500, "The server had an error.", "server_error"));
  auto failed = call("update_memory", {{"id", "m1"}, {"content", "New"}});
  EXPECT_THAT(failed["error"].get<std::string>(), ::testing::StartsWith("Failed to generate embedding: "));
  EXPECT_EQ(listed(), before);
}

TEST_F(Editing, DeleteRemovesOneMemoryAndCountCoversEveryConversation) {
  // The count spans every conversation, so m3 is included: 3 before the deletes and 2 after.
  EXPECT_EQ(call("get_memory_count")["value"], 3);
  expect_null_answer(call("delete_memory", {{"id", "m2"}}));
  expect_null_answer(call("delete_memory", {{"id", "m2"}}));  // deleting again is no error
  EXPECT_EQ(call("get_memory_count")["value"], 2);
  json list = listed();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], "m1");
}

}  // namespace
}  // namespace quillo::memory
