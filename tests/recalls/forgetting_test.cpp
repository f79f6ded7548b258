// Forgetting a memory: its text and embedding leave the database file (the
// table, the word indexes, the texts replies recalled), while the stretch of
// conversation it covered stays covered for both the command and the
// automatic job.
#include <fstream>
#include <iterator>

#include "db/sqlite.h"
#include "memory/generation.h"
#include "recall_fixture.h"

namespace quillo::recalls {
namespace {

// Every byte of the database folder's SQLite files (the database, and a
// journal or log if one is left).
std::string database_bytes(const std::filesystem::path& folder) {
  std::string all;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(core::kDatabaseFileName, 0) != 0) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return all;
}

std::string bytes_of(const std::vector<std::uint8_t>& blob, std::size_t from, std::size_t count) {
  return std::string(reinterpret_cast<const char*>(blob.data()) + from, count);
}

class Forgetting : public RecallTest {};

TEST_F(Forgetting, ADeletedMemoryLeavesNoTraceInTheFile) {
  server.set_default(kEmbeddings, FakeResponse::embedding({1.0f, 0.0f}));
  const std::string id = conversation_with(2);
  const std::vector<float> embedding{0.7071234f, 0.7070987f};
  const std::string secret = memory(id, "Zanzibarmarmalade quokkaflute 秘密の合言葉", embedding);
  const std::string kept = memory(id, "Keeps bees", {0.0f, 1.0f});
  server.enqueue(kChat, FakeResponse::chat_stream({"ok"}));
  ASSERT_EQ(stream(id, "Tell me")["ok"], true);  // the reply recalls both

  const std::vector<std::uint8_t> blob = db::encode_embedding(embedding);
  const std::string float_bytes = bytes_of(blob, blob.size() - 8, 8);
  // The checks below can fail: everything is in the file now.
  {
    const std::string before = database_bytes(temp.path());
    ASSERT_NE(before.find("Zanzibarmarmalade"), std::string::npos);
    ASSERT_NE(before.find("quokkaflute"), std::string::npos);  // the word index keeps it lowercased
    ASSERT_NE(before.find("合言葉"), std::string::npos);
    ASSERT_NE(before.find(float_bytes), std::string::npos);
  }

  ASSERT_EQ(call("delete_memory", {{"id", secret}})["ok"], true);

  const std::string after = database_bytes(temp.path());
  for (const std::string& trace : {std::string("Zanzibarmarmalade"), std::string("zanzibarmarmalade"),
                                   std::string("quokkaflute"), std::string("合言葉"), std::string("言葉"), float_bytes}) {
    EXPECT_EQ(after.find(trace), std::string::npos) << "still in the file: " << trace;
  }
  EXPECT_NE(after.find("Keeps bees"), std::string::npos) << "other memories stay";
  // The reply still shows that a memory was recalled, without its text.
  const json recalls = call("get_reply_recalls", {{"conversationId", id}})["value"][0]["recalls"];
  ASSERT_EQ(recalls.size(), 2u);
  EXPECT_EQ(recalls[0]["memory_id"], secret);
  EXPECT_EQ(recalls[0]["content"], nullptr);
  EXPECT_EQ(recalls[1]["content"], "Keeps bees");
  // The word indexes no longer find it, and still find the other one.
  EXPECT_EQ(with_db([](db::Database& db) {
              auto conn = db.acquire();
              auto rows = db::query_all<std::int64_t>(
                  *conn.value(), "SELECT count(*) AS n FROM memory_words WHERE memory_words MATCH 'bees'",
                  [](db::Row& row) { return row.integer("n"); });
              return rows.value().at(0);
            }),
            1);
  // Deleting again, or an unknown id, is no error and changes nothing.
  EXPECT_EQ(call("delete_memory", {{"id", secret}})["ok"], true);
  EXPECT_EQ(call("delete_memory", {{"id", "no-such-memory"}})["ok"], true);
  EXPECT_EQ(memories(id).size(), 1u);
}

class Coverage : public RecallTest {
 protected:
  void SetUp() override {
    RecallTest::SetUp();
    server.set_default(kEmbeddings, FakeResponse::embedding({1.0f, 0.0f}));
  }

  void add(const std::string& conversation_id, const std::vector<std::string>& texts) {
    with_db([&](db::Database& db) {
      for (std::size_t i = 0; i < texts.size(); ++i) {
        ASSERT_TRUE(db.create_message(conversation_id, i % 2 == 0 ? "user" : "assistant", texts[i]).ok());
      }
    });
  }

  json generate(const std::string& conversation_id) {
    return call("generate_memory", {{"conversationId", conversation_id}});
  }

  std::string last_transcript() {
    const json body = server.requests(kChat).back().json();
    return body["messages"].back()["content"].get<std::string>();
  }

  // What the automatic job would plan now.
  Result<memory::MemoryPlan> job_plan(const std::string& conversation_id) {
    return with_db([&](db::Database& db) {
      return memory::plan_memory(db, conversation_id, memory::MemoryRunKind::Job, kTestKey);
    });
  }
};

TEST_F(Coverage, TheStretchOfADeletedMemoryIsNeverCondensedAgain) {
  const std::string id = conversation_with(4);  // m0..m3
  server.enqueue(kChat, FakeResponse::chat("first summary"));
  const json first = generate(id);
  ASSERT_EQ(first["ok"], true) << first.dump();
  EXPECT_EQ(first["value"]["last_message_index"], 3);
  add(id, {"m4", "m5"});
  server.enqueue(kChat, FakeResponse::chat("second summary"));
  const json second = generate(id);
  ASSERT_EQ(second["ok"], true) << second.dump();

  // Deleting the newest memory, then the only one left: neither stretch
  // comes back.
  ASSERT_EQ(call("delete_memory", {{"id", second["value"]["id"]}})["ok"], true);
  EXPECT_EQ(generate(id)["error"], "No new messages since last memory");
  EXPECT_EQ(job_plan(id).message(), "No new messages");
  ASSERT_EQ(call("delete_memory", {{"id", first["value"]["id"]}})["ok"], true);
  EXPECT_EQ(generate(id)["error"], "No new messages since last memory");
  EXPECT_EQ(job_plan(id).message(), "No new messages");
  const std::size_t summaries = server.requests(kChat).size();

  // Only what came after is condensed.
  add(id, {"m6", "m7"});
  auto plan = job_plan(id);
  ASSERT_TRUE(plan.ok()) << plan.message();
  EXPECT_EQ(plan.value().transcript, "user: m6\nassistant: m7");
  server.enqueue(kChat, FakeResponse::chat("third summary"));
  const json third = generate(id);
  ASSERT_EQ(third["ok"], true) << third.dump();
  EXPECT_EQ(third["value"]["last_message_index"], 7);
  EXPECT_EQ(server.requests(kChat).size(), summaries + 1);
  EXPECT_THAT(last_transcript(), ::testing::HasSubstr("user: m6\nassistant: m7"));
  EXPECT_THAT(last_transcript(), ::testing::Not(::testing::HasSubstr("m5")));
}

TEST_F(Coverage, AnOlderDeletedMemoryDoesNotLowerTheCoverage) {
  const std::string id = conversation_with(6);
  const std::string older = memory(id, "older", {1.0f, 0.0f}, 1);
  memory(id, "newer", {1.0f, 0.0f}, 5);
  ASSERT_EQ(call("delete_memory", {{"id", older}})["ok"], true);
  EXPECT_EQ(job_plan(id).message(), "No new messages");
  EXPECT_EQ(with_db([&](db::Database& db) { return db.get_forgotten_coverage(id).value(); }), 1);
}

}  // namespace
}  // namespace quillo::recalls
