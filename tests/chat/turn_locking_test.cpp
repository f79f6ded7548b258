// A streamed reply never holds the database lock while the provider writes
// it: other commands answer meanwhile, Stop ends the provider request and
// keeps what had arrived, a conversation deleted mid-stream gets no rows, and
// the turns of one conversation still follow each other.
#include "app/storage_commands.h"
#include "chat_fixture.h"
#include "memory/commands.h"

namespace quillo::chat {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

json turn(const std::string& conversation_id, const std::string& message) {
  return json{{"conversationId", conversation_id}, {"message", message}, {"model", "gpt-4o"}};
}

// A provider reply that sends `fragments`, then holds the next chunk back
// until the gate opens (or a minute passes).
struct HeldStream {
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::promise<void> holding;
  std::atomic<bool> holding_told{false};

  FakeResponse response(const std::vector<std::string>& fragments) {
    FakeResponse reply = FakeResponse::chat_stream(fragments);
    // Chunk 0 is the role chunk; the fragments follow it.
    const std::size_t hold_at = fragments.size() + 1;
    reply.before_chunk = [this, hold_at](std::size_t index) {
      if (index != hold_at) return;
      if (!holding_told.exchange(true)) holding.set_value();
      gate.wait_for(60s);
    };
    return reply;
  }
  void release() {
    try {
      open.set_value();
    } catch (const std::future_error&) {
    }
  }
};

class TurnLocking : public ChatTest {
 protected:
  void SetUp() override {
    ChatTest::SetUp();
    app::register_storage_commands(*router);
    memory::register_memory_commands(*router);
    server.set_default(kEmbeddings, FakeResponse::embedding({1.0f, 0.0f}));
    store_key(kTestKey);
  }
  void TearDown() override {
    held.release();
    ChatTest::TearDown();
  }

  // Waits until the page has seen `count` events.
  bool wait_for_events(std::size_t count, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (timeline->events().size() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  std::int64_t count_rows(const std::string& sql) {
    return with_db([&](db::Database& db) {
      auto conn = db.acquire();
      EXPECT_TRUE(conn.ok());
      std::int64_t count = -1;
      auto rows = db::query_all<std::int64_t>(*conn.value(), sql, [](db::Row& row) { return row.integer("n"); });
      if (rows.ok() && !rows.value().empty()) count = rows.value().front();
      return count;
    });
  }

  HeldStream held;
};

TEST_F(TurnLocking, OtherCommandsAnswerWhileAReplyStreams) {
  const std::string id = conversation_with(4);
  server.enqueue(kChat, held.response({"Thinking", " slowly"}));
  const std::uint64_t streaming = send("send_message_streaming", turn(id, "Take your time"));
  held.holding.get_future().wait();

  // Before, each of these waited until the reply was stored; now they are
  // answered while the provider still holds it. The bound is generous (the
  // provider holds the reply for a minute); the benchmark measures the real
  // figure.
  for (const auto& [command, args] :
       std::vector<std::pair<std::string, json>>{{"get_conversations", json::object()},
                                                 {"get_messages", {{"conversationId", id}}},
                                                 {"get_memories", {{"conversationId", id}}},
                                                 {"get_memory_count", json::object()}}) {
    const auto started = std::chrono::steady_clock::now();
    json answer = timeline->wait_reply(send(command, args), 15s);
    EXPECT_EQ(answer["ok"], true) << command << ": " << answer.dump();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s) << command;
  }
  json listed = timeline->wait_reply(send("get_messages", {{"conversationId", id}}));
  EXPECT_EQ(listed["value"].size(), 5u) << "the question is stored, the reply not yet";
  EXPECT_EQ(lock->waiting_count(), 0u);

  held.release();
  EXPECT_EQ(timeline->wait_reply(streaming)["ok"], true);
  EXPECT_EQ(messages(id).back().content, "Thinking slowly");
}

TEST_F(TurnLocking, StopEndsTheProviderRequestAndStoresWhatHadArrived) {
  const std::string id = conversation_with(0);
  server.enqueue(kChat, held.response({"Half", " an answer"}));
  const std::uint64_t streaming = send("send_message_streaming", turn(id, "Tell me everything"));
  held.holding.get_future().wait();
  ASSERT_TRUE(wait_for_events(3));  // the role chunk and two fragments

  const auto pressed = std::chrono::steady_clock::now();
  EXPECT_EQ(call("stop_streaming", {{"conversationId", id}})["value"], true);
  json answer = timeline->wait_reply(streaming, 15s);
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_LT(std::chrono::steady_clock::now() - pressed, 15s) << "the provider still holds the rest for a minute";

  auto stored = messages(id);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].role, "assistant");
  EXPECT_EQ(stored[1].content, "Half an answer");
  EXPECT_TRUE(stored[1].stopped);
  EXPECT_FALSE(stored[0].stopped);
  EXPECT_EQ(db::to_json(stored[1])["stopped"], true);
  EXPECT_FALSE(db::to_json(stored[0]).contains("stopped")) << "other messages keep their form";
  const json last = timeline->events().back();
  EXPECT_EQ(last["event"], "stream_end");
  EXPECT_EQ(last["payload"], json({{"conversation_id", id}, {"full_response", "Half an answer"}, {"stopped", true}}));
  EXPECT_EQ(call("stop_streaming", {{"conversationId", id}})["value"], false) << "nothing left to stop";

  // The next turn's history carries the partial reply.
  server.enqueue(kChat, FakeResponse::chat_stream({"Fine."}));
  ASSERT_EQ(call("send_message_streaming", turn(id, "Go on"))["ok"], true);
  auto sent = sent_messages(server.requests(kChat).back());
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_THAT(std::vector(sent.begin() + 1, sent.end()),
              ElementsAre(Pair("user", "Tell me everything"), Pair("assistant", "Half an answer"),
                          Pair("user", "Go on")));
}

TEST_F(TurnLocking, StopBeforeTheFirstFragmentStoresNoReply) {
  const std::string id = conversation_with(0);
  FakeResponse silent = FakeResponse::chat_stream({"never shown"});
  silent.before_chunk = [this](std::size_t) {
    if (!held.holding_told.exchange(true)) held.holding.set_value();
    held.gate.wait_for(60s);
  };
  server.enqueue(kChat, std::move(silent));
  const std::uint64_t streaming = send("send_message_streaming", turn(id, "Anyone there?"));
  held.holding.get_future().wait();

  EXPECT_EQ(call("stop_streaming", {{"conversationId", id}})["value"], true);
  json answer = timeline->wait_reply(streaming, 15s);
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  auto stored = messages(id);
  ASSERT_EQ(stored.size(), 1u) << "the question stays, unanswered";
  EXPECT_EQ(stored[0].content, "Anyone there?");
  EXPECT_EQ(timeline->events().back()["payload"],
            json({{"conversation_id", id}, {"full_response", ""}, {"stopped", true}}));
}

TEST_F(TurnLocking, AConversationDeletedMidStreamGetsNoRows) {
  const std::string id = conversation_with(2);
  server.enqueue(kChat, held.response({"Too", " late"}));
  const std::uint64_t streaming = send("send_message_streaming", turn(id, "Question"));
  held.holding.get_future().wait();

  // The delete is answered while the reply streams, not after it.
  json deleted = timeline->wait_reply(send("delete_conversation", {{"id", id}}), 15s);
  ASSERT_EQ(deleted["ok"], true) << deleted.dump();
  held.release();
  json answer = timeline->wait_reply(streaming);
  EXPECT_EQ(answer["ok"], true) << answer.dump();

  EXPECT_EQ(count_rows("SELECT COUNT(*) AS n FROM messages"), 0);
  EXPECT_EQ(count_rows("SELECT COUNT(*) AS n FROM conversations"), 0);
  EXPECT_EQ(count_rows("SELECT COUNT(*) AS n FROM memories"), 0);
}

TEST_F(TurnLocking, TurnsOfOneConversationFollowEachOther) {
  const std::string id = conversation_with(0);
  server.enqueue(kChat, held.response({"First", " reply"}));
  server.enqueue(kChat, FakeResponse::chat_stream({"Second reply"}));
  const std::uint64_t a = send("send_message_streaming", turn(id, "first"));
  held.holding.get_future().wait();
  const std::uint64_t b = send("send_message_streaming", turn(id, "second"));
  // The second turn waits for the first without holding anything: the
  // database stays free and its question is not stored yet.
  EXPECT_EQ(timeline->wait_reply(send("get_conversations", json::object()), 15s)["ok"], true);
  EXPECT_EQ(messages(id).size(), 1u);
  held.release();
  EXPECT_EQ(timeline->wait_reply(a)["ok"], true);
  EXPECT_EQ(timeline->wait_reply(b)["ok"], true);

  std::vector<std::pair<std::string, std::string>> order;
  for (const auto& message : messages(id)) order.emplace_back(message.role, message.content);
  EXPECT_THAT(order, ElementsAre(Pair("user", "first"), Pair("assistant", "First reply"), Pair("user", "second"),
                                 Pair("assistant", "Second reply")));
}

}  // namespace
}  // namespace quillo::chat
