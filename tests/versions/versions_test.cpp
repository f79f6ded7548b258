// Asking for the newest reply again: versions kept and switched in the
// database, the version shown is what later turns, memories and exports
// read, refusals, Stop, and memory coverage that stays honest.
#include <filesystem>
#include <fstream>
#include <future>
#include <map>

#include "app/storage_commands.h"
#include "chat/regenerate.h"
#include "memory/generation.h"
#include "recall_fixture.h"
#include "search/search_commands.h"

namespace quillo::chat {
namespace {

using recalls::RecallTest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

class Versions : public RecallTest {
 protected:
  // Adds storage and search commands to the router and answers every embeddings request with {1,
  // 0}, so memories stored with {1, 0} match any query.
  void SetUp() override {
    RecallTest::SetUp();
    app::register_storage_commands(*router);
    search::register_search_commands(*router);
    server.set_default(kEmbeddings, FakeResponse::embedding({1.0f, 0.0f}));
  }

  // A conversation with one streamed exchange; answers its id and the reply's.
  std::pair<std::string, std::string> exchange(const std::string& question, const std::string& answer) {
    // conversation_with(0) makes a fresh empty conversation; exactly one chat reply is queued, so
    // the streamed turn consumes it and leaves the queue empty for the test.
    const std::string id = conversation_with(0);
    server.enqueue(kChat, FakeResponse::chat_stream({answer}));
    EXPECT_EQ(stream(id, question)["ok"], true);
    return {id, last_reply_id(id)};
  }

  json regenerate(const std::string& id, const std::string& message_id, const std::string& model = "gpt-4o") {
    return call("regenerate_reply", {{"conversationId", id}, {"messageId", message_id}, {"model", model}});
  }
  json show(const std::string& message_id, std::int64_t version) {
    return call("show_reply_version", {{"messageId", message_id}, {"version", version}});
  }

  std::vector<std::string> contents(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& m : messages(id)) out.push_back(m.content);
    return out;
  }

  // The query must name its count column n; a failed query records a test failure and yields -1.
  std::int64_t count_rows(const std::string& sql) {
    return with_db([&](db::Database& db) {
      auto conn = db.acquire();
      auto rows = db::query_all<std::int64_t>(*conn.value(), sql, [](db::Row& row) { return row.integer("n"); });
      EXPECT_TRUE(rows.ok()) << rows.message();
      return rows.ok() ? rows.value().front() : -1;
    });
  }
};

TEST_F(Versions, AskingAgainKeepsBothAndTheVersionShownIsWhatTheNextTurnCarries) {
  auto [id, reply] = exchange("Name a colour", "Blue");
  server.enqueue(kChat, FakeResponse::chat_stream({"Gre", "en"}));
  // Clears earlier events so the checks below see only what the regeneration streamed.
  timeline->clear();

  const json again = regenerate(id, reply, "gpt-4.1-mini");
  ASSERT_EQ(again["ok"], true) << again.dump();
  // Versions are numbered from 1; the new answer becomes version 2 and is the one shown.
  EXPECT_EQ(again["value"], json({{"message_id", reply}, {"shown", 2}, {"count", 2}}));
  // The new answer was asked with the model chosen, for the same question,
  // without the answer it replaces.
  const auto request = server.requests(kChat).at(1);
  EXPECT_EQ(request.json()["model"], "gpt-4.1-mini");
  const auto sent = sent_messages(request);
  // Two messages: a first one and the question at index 1, with no assistant message, so "Blue"
  // was not sent along.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], std::make_pair(std::string("user"), std::string("Name a colour")));
  // Streamed to the page like any reply: its fragments, then its end.
  std::string streamed;
  std::vector<std::string> kinds;
  for (const auto& event : timeline->events()) {
    kinds.push_back(event["event"].get<std::string>());
    if (event["event"] == "stream_chunk") streamed += event["payload"]["chunk"].get<std::string>();
  }
  EXPECT_EQ(streamed, "Green");
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.back(), "stream_end");
  EXPECT_EQ(timeline->events().back()["payload"]["full_response"], "Green");

  // Still one message per line: the reply's row now holds the new version.
  EXPECT_THAT(contents(id), ElementsAre("Name a colour", "Green"));
  // The reply keeps its message id across versions; only its content changes.
  EXPECT_EQ(last_reply_id(id), reply);
  EXPECT_EQ(call("get_reply_versions", {{"conversationId", id}})["value"],
            json::array({{{"message_id", reply}, {"shown", 2}, {"count", 2}}}));

  // Showing version 1 brings back its text and what its prompt was.
  const json first = show(reply, 1);
  ASSERT_EQ(first["ok"], true) << first.dump();
  EXPECT_EQ(first["value"]["shown"], 1);
  EXPECT_EQ(first["value"]["message"]["content"], "Blue");
  EXPECT_THAT(contents(id), ElementsAre("Name a colour", "Blue"));
  // system_prompt_sent(0) is the prompt of chat request 0, the one that produced version 1.
  EXPECT_EQ(call("get_reply_prompt", {{"messageId", reply}})["value"]["system_prompt"], system_prompt_sent(0));

  // The next turn carries the version shown, never the other.
  server.enqueue(kChat, FakeResponse::chat_stream({"Sky"}));
  ASSERT_EQ(stream(id, "Something that colour?")["ok"], true);
  auto next = sent_messages(server.requests(kChat).at(2));
  // The four sent messages are, from index 1, the question, the shown "Blue" reply and the new
  // question, so sent[2] is the version shown.
  ASSERT_EQ(next.size(), 4u);
  EXPECT_EQ(next[2], std::make_pair(std::string("assistant"), std::string("Blue")));
  const std::string body = server.requests(kChat).at(2).body;
  EXPECT_EQ(body.find("Green"), std::string::npos);
  // The conversation went on from "Blue": its versions stay as they are.
  const json late = show(reply, 2);
  // Once a later turn exists, switching the reply's version is refused with kOnlyNewestVersions,
  // and the messages stay unchanged.
  EXPECT_EQ(late["ok"], false);
  EXPECT_EQ(late["error"], kOnlyNewestVersions);
  EXPECT_THAT(contents(id), ElementsAre("Name a colour", "Blue", "Something that colour?", "Sky"));
}

TEST_F(Versions, SwitchingBackAndForthKeepsEveryVersionAndItsOwnPrompt) {
  auto [id, reply] = exchange("Q", "one");
  for (const char* answer : {"two", "three"}) {
    server.enqueue(kChat, FakeResponse::chat_stream({answer}));
    ASSERT_EQ(regenerate(id, reply)["ok"], true);
  }
  // Chat requests 0, 1 and 2 produced versions one, two and three, in that order.
  std::vector<std::string> prompts_sent = {system_prompt_sent(0), system_prompt_sent(1), system_prompt_sent(2)};
  // Every order of visits lands on the right text, stopped mark and prompt.
  const std::vector<std::pair<std::int64_t, std::string>> visits = {
      {2, "two"}, {1, "one"}, {3, "three"}, {3, "three"}, {1, "one"}, {2, "two"}};
  for (const auto& [version, text] : visits) {
    SCOPED_TRACE(version);
    const json shown = show(reply, version);
    ASSERT_EQ(shown["ok"], true) << shown.dump();
    EXPECT_EQ(shown["value"]["count"], 3);
    EXPECT_EQ(shown["value"]["shown"], version);
    EXPECT_EQ(messages(id).back().content, text);
    // Three versions but two rows in message_versions: the shown version lives in the message row
    // itself, and switching moves text between the two without adding rows.
    EXPECT_EQ(count_rows("SELECT count(*) AS n FROM message_versions"), 2);
  }
  // Versions run from 1 to count, so 0 and 4 are refused; a failed switch leaves "two", the last
  // version shown, in place.
  EXPECT_EQ(show(reply, 4)["error"], "This reply has no such version");
  EXPECT_EQ(show(reply, 0)["error"], "This reply has no such version");
  EXPECT_EQ(show("no-such-message", 1)["error"], "Message not found");
  EXPECT_EQ(messages(id).back().content, "two");

  // Deleting the conversation takes every version and its recalls along.
  ASSERT_EQ(call("delete_conversation", {{"id", id}})["ok"], true);
  // Deleting the conversation removes every version row and every recall row kept with them.
  EXPECT_EQ(count_rows("SELECT count(*) AS n FROM message_versions"), 0);
  EXPECT_EQ(count_rows("SELECT count(*) AS n FROM version_recalls"), 0);
}

TEST_F(Versions, OnlyTheNewestReplyCanBeAskedAgainAndNothingChangesWhenRefused) {
  // Messages alternate user and assistant from m0, so list[1] is an earlier reply and list[2] a
  // question.
  const std::string id = conversation_with(4);  // m0 (user) .. m3 (assistant)
  const auto list = messages(id);
  const std::string other = conversation_with(2, "Other");
  struct Refusal {
    const char* name;
    std::string conversation, message;
    std::string error;
  };
  const std::vector<Refusal> refusals = {
      {"an earlier reply", id, list[1].id, kOnlyNewestReply},
      {"a question", id, list[2].id, kOnlyNewestReply},
      {"an unknown message", id, "no-such-message", kOnlyNewestReply},
      {"the newest reply of another conversation", id, messages(other).back().id, kOnlyNewestReply},
      {"an empty conversation", conversation_with(0), list[3].id, kOnlyNewestReply},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    const json reply = regenerate(r.conversation, r.message);
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["error"], r.error);
  }
  // Every refusal fails before anything is done: the messages are unchanged, no chat request went
  // out and no version row was written.
  EXPECT_THAT(contents(id), ElementsAre("m0", "m1", "m2", "m3"));
  EXPECT_EQ(server.requests(kChat).size(), 0u);
  EXPECT_EQ(count_rows("SELECT count(*) AS n FROM message_versions"), 0);
}

TEST_F(Versions, RefusedWhileAReplyStreamsAndStoppedLikeOne) {
  auto [id, reply] = exchange("Tell a story", "Once");
  // A streamed turn held after its first fragment.
  std::promise<void> reached;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  FakeResponse held = FakeResponse::chat_stream({"Part one", " part two"});
  // The hook runs on the fake server before it sends each chunk; at index 2 it signals reached and
  // holds for at most 20 seconds, so a release that never comes cannot hang the server. released
  // is copied into the lambda, while reached is captured by reference and must outlive the stream.
  held.before_chunk = [&reached, released](std::size_t index) {
    if (index != 2) return;
    reached.set_value();
    released.wait_for(20s);
  };
  server.enqueue(kChat, held);
  const std::uint64_t turn = send("send_message_streaming",
                                  json{{"conversationId", id}, {"message", "Go on"}, {"model", "gpt-4o"}});
  reached.get_future().wait();
  // While a turn is still streaming in this conversation, regenerating is refused with
  // kStillAnswering.
  const json refused = regenerate(id, reply);
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["error"], kStillAnswering);
  // Released only after the refusal is checked, so the turn is still running while regenerate is
  // attempted.
  release.set_value();
  ASSERT_EQ(timeline->wait_reply(turn)["ok"], true);
  // The reply just streamed is now the newest one, and only it may be asked again.
  const std::string newest = last_reply_id(id);

  // Stopped mid-stream: what had arrived is kept as a version, marked stopped.
  std::promise<void> second_reached;
  std::promise<void> second_release;
  std::shared_future<void> second_released = second_release.get_future().share();
  FakeResponse slow = FakeResponse::chat_stream({"Half", " and the rest"});
  slow.before_chunk = [&second_reached, second_released](std::size_t index) {
    if (index != 2) return;
    second_reached.set_value();
    second_released.wait_for(20s);
  };
  server.enqueue(kChat, slow);
  const std::uint64_t asked = send("regenerate_reply", {{"conversationId", id}, {"messageId", newest}, {"model", "gpt-4o"}});
  second_reached.get_future().wait();
  // The fragment before the held one has reached the page.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  auto half_arrived = [&] {
    for (const auto& event : timeline->events()) {
      if (event["event"] == "stream_chunk" && event["payload"]["chunk"] == "Half") return true;
    }
    return false;
  };
  while (!half_arrived() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(half_arrived());
  ASSERT_EQ(call("stop_streaming", {{"conversationId", id}})["value"], true);
  // Released after the stop, so the rest of the stream arrives too late to be kept: the stored
  // version stays "Half".
  second_release.set_value();
  const json stopped = timeline->wait_reply(asked);
  ASSERT_EQ(stopped["ok"], true) << stopped.dump();
  // The stopped answer still counts as a version: the original "Part one part two" and "Half" make
  // 2.
  EXPECT_EQ(stopped["value"]["count"], 2);
  EXPECT_EQ(messages(id).back().content, "Half");
  EXPECT_TRUE(messages(id).back().stopped);
  // The stopped version can be asked again.
  server.enqueue(kChat, FakeResponse::chat_stream({"Whole"}));
  const json again = regenerate(id, newest);
  ASSERT_EQ(again["ok"], true) << again.dump();
  EXPECT_EQ(again["value"]["count"], 3);
  // The new version is shown and is not marked stopped; showing version 2 again brings the stopped
  // mark back with it.
  EXPECT_FALSE(messages(id).back().stopped);
  // And the stopped one shown again keeps its mark.
  ASSERT_EQ(show(newest, 2)["ok"], true);
  EXPECT_TRUE(messages(id).back().stopped);
}

TEST_F(Versions, AMemoryMadeFromAReplacedVersionNoLongerCountsItAsCovered) {
  // memory(id, text, embedding, last index) covers messages up to that index: the question is
  // index 0, the reply index 1.
  auto [id, reply] = exchange("Where do I live?", "Oslo");  // indexes 0, 1
  // One memory ending at the question (stays), one ending at the reply,
  // and a forgotten memory's coverage reaching the reply.
  const std::string before = memory(id, "Asked about home", {1.0f, 0.0f}, 0);
  const std::string covering = memory(id, "Lives in Oslo", {1.0f, 0.0f}, 1);
  const std::string forgotten = memory(id, "To forget", {0.0f, 1.0f}, 1);
  ASSERT_EQ(call("delete_memory", {{"id", forgotten}})["ok"], true);

  // Before regenerating, every message is covered, so planning finds nothing to condense.
  EXPECT_EQ(with_db([&](db::Database& db) {
              return memory::plan_memory(db, id, memory::MemoryRunKind::Job, kTestKey).message();
            }),
            "No new messages");
  server.enqueue(kChat, FakeResponse::chat_stream({"Bergen"}));
  ASSERT_EQ(regenerate(id, reply)["ok"], true);
  std::map<std::string, std::optional<std::int64_t>> index;
  for (const auto& m : memories(id)) index[m.id] = m.last_message_index;
  EXPECT_EQ(index[before], 0);
  // Coverage that reached the replaced reply is pulled back to the question, index 0, and the
  // forgotten memory's coverage follows it.
  EXPECT_EQ(index[covering], 0);
  const auto coverage = with_db([&](db::Database& db) { return db.get_forgotten_coverage(id).value(); });
  EXPECT_EQ(coverage, 0);

  // The next memory condenses the version shown, from the reply on.
  auto plan = [&] {
    return with_db([&](db::Database& db) { return memory::plan_memory(db, id, memory::MemoryRunKind::Job, kTestKey); });
  };
  // Only the reply, now "Bergen", is uncovered, which is too little to plan a memory.
  EXPECT_EQ(plan().message(), "Not enough new messages");  // one message, the reply, is uncovered
  server.enqueue(kChat, FakeResponse::chat_stream({"Rainy"}));
  ASSERT_EQ(stream(id, "Weather there?")["ok"], true);
  const auto next = plan();
  ASSERT_TRUE(next.ok()) << next.message();
  // The transcript starts at the reply, holds the version shown ("Bergen", not "Oslo") and ends
  // with the new turn.
  EXPECT_EQ(next.value().transcript, "assistant: Bergen\nuser: Weather there?\nassistant: Rainy");
}

TEST_F(Versions, ForgettingAMemoryReachesTheRepliesItWasRecalledByInEveryVersion) {
  const std::string id = conversation_with(0);
  // Stored with embedding {1, 0}, equal to the default embedding answer, so it is recalled for the
  // turn that follows.
  const std::string secret = memory(id, "Secret plan", {1.0f, 0.0f});
  server.enqueue(kChat, FakeResponse::chat_stream({"First"}));
  ASSERT_EQ(stream(id, "Plans?")["ok"], true);
  const std::string reply = last_reply_id(id);
  server.enqueue(kChat, FakeResponse::chat_stream({"Second"}));
  ASSERT_EQ(regenerate(id, reply)["ok"], true);
  // After regenerating, one version_recalls row holds the memory's text.
  EXPECT_EQ(count_rows("SELECT count(*) AS n FROM version_recalls WHERE content = 'Secret plan'"), 1);

  ASSERT_EQ(call("delete_memory", {{"id", secret}})["ok"], true);
  // Forgetting the memory leaves no version_recalls row with content, in any version.
  EXPECT_EQ(count_rows("SELECT count(*) AS n FROM version_recalls WHERE content IS NOT NULL"), 0);
  ASSERT_EQ(show(reply, 1)["ok"], true);
  const json prompt = call("get_reply_prompt", {{"messageId", reply}});
  // The prompt shown for version 1 is marked incomplete and no longer contains the forgotten text.
  EXPECT_EQ(prompt["value"]["complete"], false);
  EXPECT_THAT(prompt["value"]["system_prompt"].get<std::string>(), ::testing::Not(HasSubstr("Secret plan")));
}

TEST_F(Versions, TheExportHoldsTheVersionShownOnce) {
  auto [id, reply] = exchange("Q", "old answer");
  server.enqueue(kChat, FakeResponse::chat_stream({"new answer"}));
  ASSERT_EQ(regenerate(id, reply)["ok"], true);
  // Version 1 is shown again, so the export and the search index must hold "old answer", with the
  // reply appearing once.
  ASSERT_EQ(show(reply, 1)["ok"], true);
  testing::TempDir elsewhere;  // exports never go inside the data folder
  const auto target = elsewhere.path() / "export.json";
  const json exported = call("export_all_data", {{"path", target.string()}});
  ASSERT_EQ(exported["ok"], true) << exported.dump();
  const auto file = nlohmann::json::parse(std::ifstream(target));
  std::vector<std::string> texts;
  for (const auto& conversation : file["conversations"]) {
    for (const auto& message : conversation["messages"]) texts.push_back(message["content"].get<std::string>());
  }
  // One entry per message: the question and only the version shown.
  EXPECT_THAT(texts, ElementsAre("Q", "old answer"));
  // The search index follows the version shown.
  const json found = call("search_history", {{"query", "new answer"}, {"limit", 10}});
  ASSERT_EQ(found["ok"], true) << found.dump();
  // Searching the replaced text finds nothing, while the shown text finds exactly one message.
  EXPECT_EQ(found["value"]["messages"].size(), 0u);
  const json old = call("search_history", {{"query", "old answer"}, {"limit", 10}});
  EXPECT_EQ(old["value"]["messages"].size(), 1u);
}

}  // namespace
}  // namespace quillo::chat
