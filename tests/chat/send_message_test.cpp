// send_message: one plain turn with the whole history, its log lines, its
// failures, and the title job it starts after the first exchange.
#include "chat_fixture.h"

namespace quillo::chat {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// System message for plain turns; it differs from the vision prompt and is compared exactly in
// request bodies.
constexpr const char* kSystemPrompt =
    "You are Quillo AI, an intelligent assistant with perfect memory. You remember everything from past "
    "conversations.";

// Request payload for send_message; the model defaults to gpt-4o.
json turn(const std::string& conversation_id, const std::string& message, const std::string& model = "gpt-4o") {
  return json{{"conversationId", conversation_id}, {"message", message}, {"model", model}};
}

class SendMessage : public ChatTest {};

// The key is stored with surrounding whitespace. The header carries it trimmed and the logged
// length is the trimmed length. "Loaded 1 messages" shows the user message is saved before history
// is loaded, and "12 chars" is the length of "Hello there!". With a total of two messages, the
// turn starts the title job and logs no previous memory.
TEST_F(SendMessage, SendsTheWholeHistoryWithTheTrimmedKeyStoresTheReplyAndLogsEachStep) {
  store_key("  \t" + std::string(kTestKey) + "\n");
  const std::string id = conversation_with(0);
  server.enqueue(kChat, FakeResponse::chat("Hello there!"));

  auto [reply, lines] = call_logged("send_message", turn(id, "Hi"));
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["value"], "Hello there!");

  const std::string key_length = std::to_string(std::string(kTestKey).size());
  EXPECT_THAT(lines, ElementsAre("[DEBUG] Fetching API key for provider: openai",
                                 "[DEBUG] API key found (length: " + key_length + ")",
                                 "[DEBUG] Saving user message...", "[DEBUG] Loading conversation history...",
                                 "[DEBUG] Loaded 1 messages from history", "[DEBUG] Calling OpenAI API with model: gpt-4o",
                                 "[DEBUG] Received response from OpenAI (12 chars)",
                                 "[DEBUG] Saving assistant response...",
                                 "[AUTO-TITLE] Generating title for first exchange",
                                 "[DEBUG] No previous memory, total messages: 2", "[DEBUG] Message processing complete"));

  auto requests = server.requests(kChat);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + std::string(kTestKey));
  // A plain turn's body has no max_tokens, unlike the image turn's.
  EXPECT_EQ(requests[0].body,
            json({{"model", "gpt-4o"},
                  {"messages", json::array({json{{"role", "system"}, {"content", kSystemPrompt}},
                                            json{{"role", "user"}, {"content", "Hi"}}})}})
                .dump());
  auto stored = messages(id);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].role, "user");
  EXPECT_EQ(stored[0].content, "Hi");
  EXPECT_EQ(stored[1].role, "assistant");
  EXPECT_EQ(stored[1].content, "Hello there!");
}

TEST_F(SendMessage, SendsALongMessageWholeAfterEveryEarlierMessage) {
  store_key(kTestKey);
  // Thirty earlier messages alternate user and assistant, m0 to m29.
  const std::string id = conversation_with(30);
  const std::string long_message(6000, 'w');
  server.enqueue(kChat, FakeResponse::chat("ok"));

  ASSERT_EQ(call("send_message", turn(id, long_message))["ok"], true);
  auto sent = sent_messages(server.requests(kChat).at(0));
  // System message, all 30 earlier messages and the new one: no history window is applied.
  ASSERT_EQ(sent.size(), 32u);
  EXPECT_EQ(sent[0], (std::pair<std::string, std::string>{"system", kSystemPrompt}));
  EXPECT_EQ(sent[1], (std::pair<std::string, std::string>{"user", "m0"}));
  EXPECT_EQ(sent[30], (std::pair<std::string, std::string>{"assistant", "m29"}));
  // The 6000-character message is sent whole.
  EXPECT_EQ(sent[31], (std::pair<std::string, std::string>{"user", long_message}));
}

// The order of steps decides what survives: the key check comes first (nothing stored), then the
// user message is stored (a missing conversation fails here), then the provider call (the user
// message stays).
TEST_F(SendMessage, FailuresLeaveTheUserMessageStoredOnlyOnceItCouldBeStored) {
  const std::string id = conversation_with(0);

  // No key: nothing is stored and nothing is sent.
  auto [no_key, no_key_lines] = call_logged("send_message", turn(id, "Hi"));
  EXPECT_EQ(no_key["error"], "No API key configured. Please add your OpenAI API key in Settings.");
  EXPECT_THAT(no_key_lines, ElementsAre("[DEBUG] Fetching API key for provider: openai",
                                        "[ERROR] No API key found in database"));
  EXPECT_TRUE(messages(id).empty());

  // A conversation that does not exist: the store's own error.
  store_key(kTestKey);
  auto missing = call("send_message", turn("no-such-conversation", "Hi"));
  EXPECT_EQ(missing["ok"], false);
  // The store's foreign-key error is passed through as the reply's error.
  EXPECT_THAT(missing["error"].get<std::string>(), HasSubstr("FOREIGN KEY constraint failed"));

  // The provider refuses: the user message stays and the turn says why.
  server.enqueue(kChat, FakeResponse::error(500, "The server had an error", "server_error"));
  auto [refused, refused_lines] = call_logged("send_message", turn(id, "Hi"));
  EXPECT_EQ(refused["error"], "OpenAI API error: The server had an error");
  EXPECT_THAT(refused_lines, ::testing::Contains("[ERROR] OpenAI API call failed: The server had an error"));
  ASSERT_EQ(messages(id).size(), 1u);
  // One chat request so far: neither the no-key call nor the missing-conversation call reached the
  // provider.
  EXPECT_EQ(server.requests(kChat).size(), 1u);

  // The next turn sends the stranded message again; with three messages at
  // the first success the conversation never gets an automatic title.
  server.enqueue(kChat, FakeResponse::chat("Sorry about that."));
  auto [retried, retried_lines] = call_logged("send_message", turn(id, "Hello?"));
  EXPECT_EQ(retried["value"], "Sorry about that.");
  auto sent = sent_messages(server.requests(kChat).at(1));
  // System, the stranded "Hi" and the new "Hello?": the failed turn's message is resent as
  // history.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].second, "Hi");
  EXPECT_EQ(sent[2].second, "Hello?");
  EXPECT_THAT(retried_lines, Not(::testing::Contains(HasSubstr("[AUTO-TITLE]"))));
  EXPECT_THAT(retried_lines, ::testing::Contains("[DEBUG] No previous memory, total messages: 3"));
}

// The memory trigger's log lines and starts, for each kind of newest memory.
TEST_F(SendMessage, MemoryTriggerFollowsTheNewestMemory) {
  store_key(kTestKey);
  // The default answers every chat request, including any job's.
  server.set_default(kChat, FakeResponse::chat("ok"));
  // The total after the turn is before plus two. With the newest index at 19, 40 messages give 20
  // since the last memory and start a job, 39 give 19 and do not. In the last case only the newest
  // memory counts, and its missing index silences both the line and the start.
  struct Case {
    std::size_t before;  // messages before the turn; the turn adds two
    std::vector<std::optional<std::int64_t>> memory_indexes;  // oldest first
    std::string debug_line;
    bool starts;
  } cases[] = {
      {16, {}, "[DEBUG] No previous memory, total messages: 18", false},
      {18, {}, "[DEBUG] No previous memory, total messages: 20", true},
      {20, {}, "[DEBUG] No previous memory, total messages: 22", true},
      {38, {19}, "[DEBUG] 20 messages since last memory", true},
      {37, {19}, "[DEBUG] 19 messages since last memory", false},
      {40, {5, std::nullopt}, "", false},  // the newest has no index, an older one has
  };
  for (const auto& c : cases) {
    // A fresh conversation per case keeps memories from earlier cases out of the count.
    const std::string id = conversation_with(c.before);
    with_db([&](db::Database& db) {
      for (const auto& index : c.memory_indexes) {
        // Created oldest first, so the last one created is the newest memory.
        ASSERT_TRUE(db.create_memory("fact", std::nullopt, id, std::nullopt, index).ok());
      }
    });
    auto [reply, lines] = call_logged("send_message", turn(id, "next"));
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    SCOPED_TRACE(::testing::Message() << c.before << " messages before the turn");
    if (c.debug_line.empty()) {
      // No line may mention memory at all, neither the no-previous nor the since-last form.
      EXPECT_THAT(lines, Not(::testing::Contains(HasSubstr("memory"))));
    } else {
      EXPECT_THAT(lines, ::testing::Contains(c.debug_line));
    }
    // The trigger line must appear exactly once when a job starts and never otherwise.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[AUTO-MEMORY] Triggering auto-generation"), c.starts ? 1 : 0);
  }
}

// Memory jobs are held back an hour; title_delay feeds the first delay and is zero here.
class TitleJobTest : public ChatTest {
 protected:
  ChatOptions options() const override { return ChatOptions{title_delay, std::chrono::hours(1)}; }
  std::chrono::milliseconds title_delay{0};

  // Same shape test as rename_test: exactly two messages, opening with the title system prompt.
  static bool is_title_request(const RecordedRequest& request) {
    auto sent = request.json()["messages"];
    return sent.size() == 2 && sent[0]["content"] == "You generate short conversation titles.";
  }
};

// The quoted, padded answer is cleaned to "Trip to Rome". The title request uses gpt-4o-mini
// whatever the turn's model, with the user's message after "Message: ".
TEST_F(TitleJobTest, StoresTheCleanedTitleAfterTheFirstExchange) {
  store_key(kTestKey);
  const std::string id = conversation_with(0);
  server.enqueue(kChat, FakeResponse::chat("Rome is lovely in spring."));
  server.enqueue(kChat, FakeResponse::chat("  \"'Trip to Rome'\"\n"));

  StdoutTap out;
  auto reply = call("send_message", turn(id, "Plan a trip to Rome"));
  ASSERT_TRUE(out.wait_for("[AUTO-TITLE] Generated: Trip to Rome\n")) << out.text();
  // The title is stored under the lock just after that line.
  EXPECT_EQ(wait_for_title(id, "Trip to Rome"), "Trip to Rome");
  out.stop();
  auto lines = out.lines();
  EXPECT_EQ(reply["value"], "Rome is lovely in spring.");

  // Index 0 is the turn's own request and index 1 the title job's.
  auto title_request = server.requests(kChat).at(1);
  EXPECT_EQ(title_request.header("Authorization"), "Bearer " + std::string(kTestKey));
  EXPECT_EQ(title_request.body,
            json({{"model", "gpt-4o-mini"},
                  {"messages",
                   json::array({json{{"role", "system"}, {"content", "You generate short conversation titles."}},
                                json{{"role", "user"},
                                     {"content",
                                      "Generate a short, concise title (max 5 words) for a conversation that starts "
                                      "with this message. Only return the title, nothing else.\n\nMessage: Plan a "
                                      "trip to Rome"}}})}})
                .dump());
  EXPECT_THAT(lines, ::testing::Contains("[AUTO-TITLE] Generated: Trip to Rome"));
  // The job was started by the turn (after its reply was stored); its
  // request needs no lock, so its line may come before or after the turn's
  // last one.
  auto triggered = std::find(lines.begin(), lines.end(), "[AUTO-TITLE] Generating title for first exchange");
  auto generated = std::find(lines.begin(), lines.end(), "[AUTO-TITLE] Generated: Trip to Rome");
  EXPECT_LT(triggered, generated);

  // The second turn holds four messages: no new title request.
  server.enqueue(kChat, FakeResponse::chat("Sure."));
  server.set_default(kChat, FakeResponse::chat("Should Not Be Asked"));
  ASSERT_EQ(call("send_message", turn(id, "And Florence?"))["ok"], true);
  // A later first exchange elsewhere shows that jobs run in order: when its
  // title is in, any job of the second turn would have run before it.
  const std::string other = conversation_with(0);
  server.enqueue(kChat, FakeResponse::chat("Hi."));
  server.enqueue(kChat, FakeResponse::chat("Greetings"));
  ASSERT_EQ(call("send_message", turn(other, "Hello"))["ok"], true);
  // Five requests: first turn, its title, second turn, the other turn and its title.
  ASSERT_TRUE(wait_for_requests(kChat, 5));
  EXPECT_EQ(wait_for_title(other, "Greetings"), "Greetings");
  auto all = server.requests(kChat);
  // Exactly two title requests, one per first exchange.
  EXPECT_EQ(std::count_if(all.begin(), all.end(), is_title_request), 2);
  EXPECT_EQ(title_of(id), "Trip to Rome");
}

// A 401 answer logs the error body's message and leaves the existing title as it was.
TEST_F(TitleJobTest, LogsAFailedRequestAndKeepsTheTitle) {
  store_key(kTestKey);
  const std::string id = conversation_with(0, "My chat");
  server.enqueue(kChat, FakeResponse::chat("Hello!"));
  server.enqueue(kChat, FakeResponse::error(401, "Incorrect API key provided", "invalid_request_error"));

  StdoutTap out;
  ASSERT_EQ(call("send_message", turn(id, "Hi"))["ok"], true);
  ASSERT_TRUE(out.wait_for("[AUTO-TITLE] Generation failed: Incorrect API key provided\n")) << out.text();
  EXPECT_EQ(title_of(id), "My chat");
  out.stop();
  auto lines = out.lines();
  EXPECT_THAT(lines, Not(::testing::Contains(HasSubstr("[AUTO-TITLE] Generated"))));
}

// An empty choices array makes the title job log "No response from OpenAI", a different text from
// the turn's "No content in response".
TEST_F(TitleJobTest, AnswerWithoutContentIsLoggedAsNoResponse) {
  store_key(kTestKey);
  const std::string id = conversation_with(0, "My chat");
  server.enqueue(kChat, FakeResponse::chat("Hello!"));
  server.enqueue(kChat, FakeResponse::json(200, json{{"choices", json::array()}}));

  StdoutTap out;
  ASSERT_EQ(call("send_message", turn(id, "Hi"))["ok"], true);
  ASSERT_TRUE(out.wait_for("[AUTO-TITLE] Generation failed: No response from OpenAI\n")) << out.text();
  EXPECT_EQ(title_of(id), "My chat");
}

class DelayedTitleJob : public TitleJobTest {
 protected:
  // The title job waits 200 ms before asking.
  ChatOptions options() const override { return ChatOptions{200ms, std::chrono::hours(1)}; }
};

TEST_F(DelayedTitleJob, WaitsItsDelayBeforeAsking) {
  store_key(kTestKey);
  const std::string id = conversation_with(0);
  server.enqueue(kChat, FakeResponse::chat("Hello!"));
  server.enqueue(kChat, FakeResponse::chat("Greeting"));
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(call("send_message", turn(id, "Hi"))["ok"], true);
  ASSERT_TRUE(wait_for_requests(kChat, 2));
  // Only a lower bound is checked, since scheduling can make the job later but never earlier.
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 200ms);  // a lower bound: the job may never be early
  EXPECT_EQ(wait_for_title(id, "Greeting"), "Greeting");
}

// A lone low-surrogate escape in the JSON reply is decoded into the replacement character's three
// UTF-8 bytes, both in the reply and in the stored message.
TEST_F(SendMessage, AReplyWithALoneSurrogateEscapeIsStoredWithAReplacementCharacter) {
  store_key(kTestKey);
  const std::string id = conversation_with(0);
  FakeResponse reply;
  reply.headers = {{"Content-Type", "application/json"}};
  reply.body = R"({"choices":[{"index":0,"message":{"role":"assistant","content":"half \udc00 here"}}]})";
  server.enqueue(kChat, reply);
  auto answer = call("send_message", json{{"conversationId", id}, {"message", "Hi"}, {"model", "gpt-4o"}});
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["value"], "half \xEF\xBF\xBD here");
  auto stored = messages(id);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].content, "half \xEF\xBF\xBD here");
}

}  // namespace
}  // namespace quillo::chat
