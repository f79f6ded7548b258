// What a memory must be before it is stored: text that is not blank (checked
// before any request) and an embedding of a usable shape, through the real
// core against the fake provider.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "memory_fixture.h"

namespace quillo::memory {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The conversation's memories have 4 values each; every case below answers
// with another shape.
struct ShapeCase {
  const char* name;
  std::size_t values;
  const char* reason;
};
const ShapeCase kWrongShapes[] = {
    {"empty", 0, "the embedding has no values"},
    {"fewer", 3, "3 values, but this conversation's other memories have 4"},
    {"more", 5, "5 values, but this conversation's other memories have 4"},
    {"absurd", 20000, "20000 values, more than the 16384"},
};

// Each test gets its own new conversation. The base setup runs first, so the conversation is
// created in a prepared core.
class MemoryInput : public MemoryCore {
 protected:
  void SetUp() override {
    MemoryCore::SetUp();
    conversation = new_conversation();
  }
  // Every value is 0.125, so only the count differs between the accepted and refused embeddings.
  static std::vector<float> values(std::size_t count) { return std::vector<float>(count, 0.125f); }

  std::string conversation;
};

TEST_F(MemoryInput, GenerationRefusesAnEmbeddingOfTheWrongShapeAndStoresNothing) {
  store_key();
  add_messages(conversation, {"one", "two"});
  server.enqueue(kChat, FakeResponse::chat("First summary"));
  // This first accepted embedding has 4 values and fixes the conversation's shape. The "fewer" and
  // "more" reasons name 4 because of it.
  server.enqueue(kEmbeddings, FakeResponse::embedding(values(4)));
  ASSERT_EQ(call("generate_memory", {{"conversationId", conversation}})["ok"], true);

  for (const auto& shape : kWrongShapes) {
    SCOPED_TRACE(shape.name);
    // Each round adds messages and scripts a new summary and a new embedding before asking again,
    // so every refusal comes from its own answers.
    add_messages(conversation, {"more", "and more"});
    server.enqueue(kChat, FakeResponse::chat("Another summary"));
    server.enqueue(kEmbeddings, FakeResponse::embedding(values(shape.values)));
    auto refused = call("generate_memory", {{"conversationId", conversation}});
    ASSERT_EQ(refused["ok"], false) << refused.dump().substr(0, 300);
    EXPECT_THAT(refused["error"].get<std::string>(), StartsWith("Failed to generate embedding: "));
    EXPECT_THAT(refused["error"].get<std::string>(), HasSubstr(shape.reason));
    // Only the memory from before the loop remains, so no refused round stored anything.
    EXPECT_EQ(memories(conversation).size(), 1u);
  }

  // The first memory of another conversation sets its own size.
  const std::string other = new_conversation();
  add_messages(other, {"one", "two"});
  server.enqueue(kChat, FakeResponse::chat("Elsewhere"));
  // Three values are refused above but accepted here, because the shape is kept per conversation.
  server.enqueue(kEmbeddings, FakeResponse::embedding(values(3)));
  EXPECT_EQ(call("generate_memory", {{"conversationId", other}})["ok"], true);
}

TEST_F(MemoryInput, AnEditRefusesAnEmbeddingOfTheWrongShapeAndKeepsTheMemory) {
  store_key();
  // Both rows get this same hex blob literal, which SQLite stores as the embedding bytes.
  const std::string four = "x'0400000000000000" + std::string(32, '0') + "'";
  exec("INSERT INTO memories (id, content, embedding, conversation_id, created_at, is_active) VALUES "
       "('m1', 'Likes tea', " + four + ", '" + conversation + "', 100, 1), "
       "('m2', 'Lives in Lyon', " + four + ", '" + conversation + "', 200, 1)");
  // The snapshot is taken before any refusal, so content and embedding can be compared row by row
  // afterwards.
  const auto before = memories(conversation);

  for (const auto& shape : kWrongShapes) {
    SCOPED_TRACE(shape.name);
    // An edit scripts no chat answer, only an embedding, because only the embedding is requested
    // for new text.
    server.enqueue(kEmbeddings, FakeResponse::embedding(values(shape.values)));
    auto refused = call("update_memory", {{"id", "m1"}, {"content", "Prefers coffee"}});
    ASSERT_EQ(refused["ok"], false) << refused.dump().substr(0, 300);
    EXPECT_THAT(refused["error"].get<std::string>(), StartsWith("Failed to generate embedding: "));
    EXPECT_THAT(refused["error"].get<std::string>(), HasSubstr(shape.reason));
  }
  const auto after = memories(conversation);
  ASSERT_EQ(after.size(), before.size());
  // The rows are compared by index, which relies on memories() returning them in the same order
  // both times.
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].content, before[i].content);
    EXPECT_EQ(after[i].embedding, before[i].embedding);
  }

  // A 4-value answer, the shape of the stored rows, is accepted for the same edit. This shows the
  // refusals came from the shape alone.
  server.enqueue(kEmbeddings, FakeResponse::embedding(values(4)));
  EXPECT_EQ(call("update_memory", {{"id", "m1"}, {"content", "Prefers coffee"}})["ok"], true);
  EXPECT_EQ(memories(conversation)[0].content, "Prefers coffee");
}

TEST_F(MemoryInput, BlankTextIsRefusedBeforeAnyRequestAndTheMemoryStays) {
  store_key();
  exec("INSERT INTO memories (id, content, embedding, conversation_id, created_at, is_active) VALUES "
       "('m1', 'Likes tea', x'01000000000000000000803f', '" + conversation + "', 100, 1)");
  // The four inputs are empty, a single space, mixed ASCII whitespace, and a non-ASCII sequence
  // that the core must also treat as blank.
  for (const std::string blank : {"", " ", "\n\t \r\n", "\xC2\xA0\xE3\x80\x80"}) {
    // The JSON dump makes invisible characters readable in the failure trace.
    SCOPED_TRACE(json(blank).dump());
    auto refused = call("update_memory", {{"id", "m1"}, {"content", blank}});
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["error"], "A memory cannot be empty: write its text, or delete the memory instead");
  }
  // Not one request reached the fake server for any of the four inputs, so the blank check runs
  // before the embedding is asked for.
  EXPECT_TRUE(server.requests().empty());
  ASSERT_EQ(memories(conversation).size(), 1u);
  EXPECT_EQ(memories(conversation)[0].content, "Likes tea");
}

}  // namespace
}  // namespace quillo::memory
