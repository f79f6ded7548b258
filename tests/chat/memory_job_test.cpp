// The automatic memory job started by the turns: its delay, the lock, its
// one outcome line, and two jobs started close together. Also: no line of
// standard output ever holds the key, across turns and jobs.
#include <map>

#include "chat_fixture.h"
#include "chat/jobs.h"

namespace quillo::chat {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

json turn(const std::string& id, const std::string& message) {
  return json{{"conversationId", id}, {"message", message}, {"model", "gpt-4o"}};
}

bool is_summary_request(const RecordedRequest& request) {
  return request.body.find("Conversation:\\n") != std::string::npos;
}

class MemoryJobTest : public ChatTest {
 protected:
  ChatOptions options() const override { return ChatOptions{std::chrono::hours(1), 0ms}; }

  // Summaries and embeddings for the jobs; the turns' own replies otherwise.
  void answer_jobs_with(std::string summary) {
    server.set_handler([summary](const RecordedRequest& request) -> std::optional<FakeResponse> {
      if (request.path != kChat) return std::nullopt;
      if (is_summary_request(request)) return FakeResponse::chat(summary);
      if (request.body.find("\"stream\":true") != std::string::npos) return FakeResponse::chat_stream({"Noted."});
      return std::nullopt;
    });
    server.set_default(kEmbeddings, FakeResponse::embedding({0.5f, 0.25f}));
    server.set_default(kChat, FakeResponse::chat("Noted."));
  }
};

TEST_F(MemoryJobTest, TheTwentiethMessageStartsAJobThatStoresOneMemoryAfterTheTurn) {
  store_key(kTestKey);
  const std::string id = conversation_with(18);
  // 49 bytes, then an accented letter across bytes 50 and 51.
  const std::string summary = std::string(49, 's') + "\xC3\xA9t\xC3\xA9 and more";
  answer_jobs_with(summary);

  StdoutTap out;
  auto reply = call("send_message", turn(id, "last one"));
  ASSERT_TRUE(out.wait_for("[AUTO-MEMORY] Generated: ")) << out.text();
  auto stored = memories(id);
  auto lines = out.lines();
  ASSERT_EQ(reply["ok"], true) << reply.dump();

  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].content, summary);
  EXPECT_EQ(stored[0].last_message_index, 19);
  auto triggered = std::find(lines.begin(), lines.end(), "[AUTO-MEMORY] Triggering auto-generation");
  auto complete = std::find(lines.begin(), lines.end(), "[DEBUG] Message processing complete");
  auto outcome = std::find(lines.begin(), lines.end(), "[AUTO-MEMORY] Generated: " + std::string(49, 's') + "...");
  ASSERT_NE(outcome, lines.end()) << ::testing::PrintToString(lines);
  EXPECT_LT(triggered, complete);
  EXPECT_LT(complete, outcome) << "the job waits for the turn to release the lock";
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("[AUTO-MEMORY]") == 0; }),
            2);

  auto summaries = server.requests(kChat);
  EXPECT_EQ(std::count_if(summaries.begin(), summaries.end(), is_summary_request), 1);
}

TEST_F(MemoryJobTest, TwoJobsStartedCloseTogetherNeverCoverTheSameMessage) {
  store_key(kTestKey);
  const std::string id = conversation_with(18);
  answer_jobs_with("Short summary");

  // Two turns sent at once, each starting a job: the jobs run one after the
  // other, each planning from what the previous one stored.
  StdoutTap out;
  const std::uint64_t first = send("send_message_streaming", turn(id, "twentieth"));
  const std::uint64_t second = send("send_message", turn(id, "twenty-second"));
  EXPECT_EQ(timeline->wait_reply(first)["ok"], true);
  EXPECT_EQ(timeline->wait_reply(second)["ok"], true);
  // A job starts for each turn whose trigger fired (one or both, depending
  // on whether the first job stored before the second turn counted); every
  // job that started ends with one outcome line.
  auto count_lines = [&](auto matches) {
    auto lines = out.lines();
    return std::count_if(lines.begin(), lines.end(), matches);
  };
  auto started = [&] {
    return count_lines([](const std::string& line) { return line.rfind("[AUTO-MEMORY] Triggering", 0) == 0; });
  };
  auto outcomes = [&] {
    return count_lines([](const std::string& line) {
      return line.rfind("[AUTO-MEMORY] Generated: ", 0) == 0 || line.rfind("[AUTO-MEMORY] Failed: ", 0) == 0;
    });
  };
  for (auto until = std::chrono::steady_clock::now() + 20s;
       outcomes() < started() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  const auto jobs = started();
  ASSERT_GE(jobs, 1);
  ASSERT_EQ(outcomes(), jobs);
  out.stop();
  const auto generated = count_lines([](const std::string& line) {
    return line.rfind("[AUTO-MEMORY] Generated: ", 0) == 0;
  });

  // Whichever turn came first and however the runs fell, no message went
  // into two summaries, and each memory starts after the one before.
  std::map<std::string, int> seen;
  auto requests = server.requests(kChat);
  for (const auto& request : requests) {
    if (!is_summary_request(request)) continue;
    const std::string user = request.json()["messages"][1]["content"].get<std::string>();
    std::istringstream transcript(user.substr(user.find("Conversation:\n") + 14));
    for (std::string line; std::getline(transcript, line);) ++seen[line];
  }
  EXPECT_FALSE(seen.empty());
  for (const auto& [line, count] : seen) EXPECT_EQ(count, 1) << line;
  EXPECT_EQ(seen.count("user: m0"), 1u) << "the first run covers the conversation from its start";
  auto stored = memories(id);
  EXPECT_EQ(static_cast<std::ptrdiff_t>(stored.size()), generated);
  ASSERT_FALSE(stored.empty());
  EXPECT_GE(stored.back().last_message_index, 19);
  for (std::size_t i = 1; i < stored.size(); ++i) {
    EXPECT_LT(*stored[i - 1].last_message_index, *stored[i].last_message_index);
  }
}

TEST_F(MemoryJobTest, AFailedJobIsLoggedAndTheConversationGoesOn) {
  store_key(kTestKey);
  const std::string id = conversation_with(18);
  server.set_handler([](const RecordedRequest& request) -> std::optional<FakeResponse> {
    if (request.path == kChat && is_summary_request(request)) {
      return FakeResponse::error(401, "Incorrect API key provided", "invalid_request_error", "invalid_api_key");
    }
    return std::nullopt;
  });
  server.set_default(kChat, FakeResponse::chat("Noted."));

  StdoutTap out;
  ASSERT_EQ(call("send_message", turn(id, "twentieth"))["ok"], true);
  ASSERT_TRUE(out.wait_for("[AUTO-MEMORY] Failed: Failed to generate summary: Incorrect API key provided"))
      << out.text();
  EXPECT_TRUE(memories(id).empty());
  EXPECT_EQ(call("send_message", turn(id, "still here"))["value"], "Noted.");
}

// The job waits two seconds before it plans, so a memory the user makes
// right after the turn is there when it does.
class DelayedMemoryJob : public MemoryJobTest {
 protected:
  ChatOptions options() const override { return ChatOptions{std::chrono::hours(1), 2000ms}; }
};

TEST_F(DelayedMemoryJob, AMemoryMadeBeforeTheJobRunsLeavesItNothingToDo) {
  store_key(kTestKey);
  const std::string id = conversation_with(18);
  answer_jobs_with("From the job");

  StdoutTap out;
  ASSERT_EQ(call("send_message", turn(id, "twentieth"))["ok"], true);
  with_db([&](db::Database& db) {
    EXPECT_TRUE(db.create_memory("made by the user", std::nullopt, id, std::nullopt, 19).ok());
  });
  ASSERT_TRUE(out.wait_for("[AUTO-MEMORY] Failed: No new messages\n")) << out.text();
  EXPECT_THAT(out.lines(), Contains("[AUTO-MEMORY] Triggering auto-generation"));
  EXPECT_EQ(memories(id).size(), 1u);
  EXPECT_TRUE(server.requests(kEmbeddings).empty());
}

// Every turn and both jobs, with stdout captured throughout: the key's
// length may show, the key may not.
class EveryLine : public ChatTest {
 protected:
  ChatOptions options() const override { return ChatOptions{0ms, 0ms}; }
};

TEST_F(EveryLine, NeverHoldsTheKey) {
  store_key(std::string("\n") + kTestKey + "  ");
  server.set_handler([](const RecordedRequest& request) -> std::optional<FakeResponse> {
    if (request.path == kChat && request.body.find("\"stream\":true") != std::string::npos) {
      return FakeResponse::chat_stream({"streamed"});
    }
    return std::nullopt;
  });
  server.set_default(kChat, FakeResponse::chat("Answer"));
  server.set_default(kEmbeddings, FakeResponse::embedding({0.5f}));
  const std::string fresh = conversation_with(0);
  const std::string long_one = conversation_with(18);

  StdoutTap tap;
  EXPECT_EQ(call("send_message_streaming", turn(fresh, "one"))["ok"], true);  // title job
  EXPECT_EQ(call("send_message_streaming", turn(long_one, "two"))["ok"], true);  // memory job
  EXPECT_EQ(call("send_message", turn(fresh, "three"))["ok"], true);
  EXPECT_EQ(call("send_message_with_images",
                 json{{"conversationId", fresh}, {"message", "four"}, {"images", {"data:image/png;base64,AA=="}},
                      {"model", "gpt-4o"}})["ok"],
            true);
  EXPECT_EQ(call("send_message_streaming", turn("no-such-conversation", "five"))["ok"], false);
  EXPECT_TRUE(tap.wait_for("[AUTO-TITLE] Generated: Answer\n"));
  EXPECT_TRUE(tap.wait_for("[AUTO-MEMORY] Generated: Answer...\n"));
  tap.stop();
  const std::string out = tap.text();

  EXPECT_THAT(out, HasSubstr("(length: " + std::to_string(std::string(kTestKey).size()) + ")"));
  const std::string key = kTestKey;
  EXPECT_EQ(out.find(key), std::string::npos);
  EXPECT_EQ(out.find(key.substr(3)), std::string::npos);  // not even without its "sk-"
  EXPECT_EQ(out.find(key.substr(key.size() - 8)), std::string::npos);
}

}  // namespace
}  // namespace quillo::chat
