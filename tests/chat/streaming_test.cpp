// send_message_streaming: recall, the 15-message window, one event per
// fragment in order, the stored reply, every failure path, and two streams
// at once.
#include "chat_fixture.h"
#include "db/embedding_blob.h"
#include "support/utf16_chunks.h"

namespace quillo::chat {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// System prompt expected as the first message of every request. The recall test expects the memory
// block appended directly after it.
constexpr const char* kBasePrompt =
    "You are Quillo AI, an intelligent assistant with perfect memory. You remember everything from past "
    "conversations.";
// Exact text the reply and the error event carry for a 429. The log line still shows the raw
// "Invalid status code" text, so the user-facing text is chosen after logging.
constexpr const char* kRateLimitText =
    "\xE2\x9A\xA0\xEF\xB8\x8F OpenAI Rate Limit: Too many requests. Please wait 1-2 minutes and try again. Check your "
    "usage at platform.openai.com/usage";

// Arguments of one send_message_streaming call. The model given here is passed through unchanged
// into the request body.
json turn(const std::string& conversation_id, const std::string& message) {
  return json{{"conversationId", conversation_id}, {"message", message}, {"model", "gpt-4o"}};
}

// Expected event shapes. chunk, end and error_event differ only in the event name and the key that
// carries the text.
json chunk(const std::string& id, const std::string& text) {
  return json{{"event", "stream_chunk"}, {"payload", {{"conversation_id", id}, {"chunk", text}}}};
}
json end(const std::string& id, const std::string& text) {
  return json{{"event", "stream_end"}, {"payload", {{"conversation_id", id}, {"full_response", text}}}};
}
json error_event(const std::string& id, const std::string& text) {
  return json{{"event", "stream_error"}, {"payload", {{"conversation_id", id}, {"error", text}}}};
}

// A chunk event as the provider sends it, for hand-made streams.
std::string sse_chunk(const std::string& content) {
  // One provider data frame. The blank line after it ends the frame, so several can be joined into
  // one body.
  return "data: " + json{{"choices", json::array({json{{"index", 0}, {"delta", {{"content", content}}}}})}}.dump() +
         "\n\n";
}

class Streaming : public ChatTest {
 protected:
  // Every embedding request is answered with the vector {1, 0}. The first test therefore logs "2
  // dimensions", and recall scores are computed against this fixed query.
  void SetUp() override {
    ChatTest::SetUp();
    server.set_default(kEmbeddings, FakeResponse::embedding({1.0f, 0.0f}));
  }

  // The timeline's events, then its answers, checked for order: every answer
  // comes after the last event.
  std::vector<json> events_before_reply() {
    // Checks that the command's answer is the last timeline entry, so no event can arrive after
    // the caller has its reply.
    auto entries = timeline->entries();
    EXPECT_FALSE(entries.empty());
    if (!entries.empty()) {
      EXPECT_EQ(entries.back()["kind"], "reply") << "the answer comes after every event";
    }
    return timeline->events();
  }
};

TEST_F(Streaming, ForwardsEveryFragmentInOrderThenStoresTheReplyAndAnswersLast) {
  // The key is stored with surrounding spaces. The Authorization header and the logged length both
  // use the key without them, so the key is trimmed before use.
  store_key(" " + std::string(kTestKey) + " ");
  const std::string id = conversation_with(0);
  // The empty fragment is still forwarded as its own chunk event. It adds nothing to
  // full_response.
  server.enqueue(kChat, FakeResponse::chat_stream({"Hel", "lo", "", " world"}));

  auto [reply, lines] = call_logged("send_message_streaming", turn(id, "Say hello"));
  EXPECT_EQ(reply["ok"], true) << reply.dump();
  // The command returns no value; the text reaches the page only through events.
  EXPECT_EQ(reply["value"], nullptr);
  auto events = events_before_reply();
  // OpenAI's first chunk carries the role and an empty content: it is a
  // fragment like any other.
  EXPECT_THAT(events, ElementsAre(chunk(id, ""), chunk(id, "Hel"), chunk(id, "lo"), chunk(id, ""),
                                  chunk(id, " world"), end(id, "Hello world")));
  // Member order is part of the payload's form.
  EXPECT_EQ(events[1]["payload"].dump(), "{\"conversation_id\":\"" + id + "\",\"chunk\":\"Hel\"}");
  // full_response joins "Hel" + "lo" + "" + " world" = "Hello world". That is 11 characters,
  // matching "full response length: 11" in the log.
  EXPECT_EQ(events.back()["payload"].dump(), "{\"conversation_id\":\"" + id + "\",\"full_response\":\"Hello world\"}");

  const std::string length = std::to_string(std::string(kTestKey).size());
  EXPECT_THAT(lines, ElementsAre("[STREAM] Starting streaming response for conversation: " + id,
                                 "[DEBUG] API Key loaded: ******** (length: " + length + ")",
                                 "[MEMORY-RAG] Generated embedding for user message (2 dimensions)",
                                 "[MEMORY-RAG] Found 0 relevant memories",
                                 "[STREAM] Stream complete, full response length: 11",
                                 "[AUTO-TITLE] Generating title for first exchange"));

  // The recall embedding is made from the raw user message alone.
  auto embedding = server.requests(kEmbeddings).at(0);
  EXPECT_EQ(embedding.json()["input"], "Say hello");
  auto request = server.requests(kChat).at(0);
  EXPECT_EQ(request.header("Authorization"), "Bearer " + std::string(kTestKey));
  // With no memories and no earlier messages, the body holds only the bare system prompt and the
  // question, with stream set to true.
  EXPECT_EQ(request.body, json({{"model", "gpt-4o"},
                                {"messages", json::array({json{{"role", "system"}, {"content", kBasePrompt}},
                                                          json{{"role", "user"}, {"content", "Say hello"}}})},
                                {"stream", true}})
                              .dump());
  // The question is stored first and the assembled reply second.
  auto stored = messages(id);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].role, "assistant");
  EXPECT_EQ(stored[1].content, "Hello world");
}

TEST_F(Streaming, SendsRecalledMemoriesAndTheLastFifteenMessages) {
  store_key(kTestKey);
  // 39 stored messages plus the new question make 40. The window keeps the last 15, m25 to m38 and
  // the question. Adding the system prompt gives the 16 sent messages.
  const std::string id = conversation_with(39);
  const std::string other = conversation_with(0);
  with_db([&](db::Database& db) {
    auto blob = [](std::vector<float> values) { return db::encode_embedding(values); };
    // Against the query {1, 0}, "Lives in Oslo" scores about 0.995 and "Likes tea" scores 0.6. The
    // prompt lists them in that order.
    ASSERT_TRUE(db.create_memory("Likes tea", blob({0.6f, 0.8f}), id, std::nullopt, 9).ok());
    ASSERT_TRUE(db.create_memory("Lives in Oslo", blob({1.0f, 0.1f}), id, std::nullopt, 19).ok());
    // This memory scores 1.0 against the query but belongs to another conversation. It is still
    // left out, so recall filters by conversation, not only by score.
    ASSERT_TRUE(db.create_memory("Of another chat", blob({1.0f, 0.0f}), other, std::nullopt, 1).ok());
    auto off = db.create_memory("Switched off", blob({1.0f, 0.0f}), id, std::nullopt, 29);
    // The inactive memory would also score 1.0, yet only 2 memories are found.
    ASSERT_TRUE(db.set_memory_active(off.value().id, false).ok());
  });
  server.enqueue(kChat, FakeResponse::chat_stream({"ok"}));

  auto [reply, lines] = call_logged("send_message_streaming", turn(id, "Where do I live?"));
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_THAT(lines, ::testing::Contains("[MEMORY-RAG] Found 2 relevant memories"));

  auto sent = sent_messages(server.requests(kChat).at(0));
  ASSERT_EQ(sent.size(), 16u);
  EXPECT_EQ(sent[0].first, "system");
  EXPECT_EQ(sent[0].second, std::string(kBasePrompt) +
                                "\n\n=== RELEVANT MEMORIES FROM PAST CONVERSATIONS ===\n"
                                "[Memory 1]: Lives in Oslo\n[Memory 2]: Likes tea\n"
                                "\n=== END OF MEMORIES ===\n"
                                "\nUse these memories to provide context-aware responses. Reference specific details "
                                "from memories when relevant.");
  EXPECT_EQ(sent[1], (std::pair<std::string, std::string>{"assistant", "m25"}));  // the 26th stored message
  EXPECT_EQ(sent[14], (std::pair<std::string, std::string>{"user", "m38"}));
  EXPECT_EQ(sent[15], (std::pair<std::string, std::string>{"user", "Where do I live?"}));
}

TEST_F(Streaming, AStreamWithoutFragmentsStoresAnEmptyReply) {
  store_key(kTestKey);
  const std::string id = conversation_with(0);
  // The stream is finished at once with no role chunk. No chunk event is sent, but an end event
  // and an empty assistant row still are.
  server.enqueue(kChat, FakeResponse::sse({"data: [DONE]\n\n"}));

  auto reply = call("send_message_streaming", turn(id, "Anything?"));
  EXPECT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_THAT(events_before_reply(), ElementsAre(end(id, "")));
  auto stored = messages(id);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].role, "assistant");
  EXPECT_EQ(stored[1].content, "");
}

TEST_F(Streaming, AFailedStreamSendsOneErrorStoresNoReplyAndStartsNoJob) {
  store_key(kTestKey);
  // The case expects the role chunk and both fragments as events before the error.
  FakeResponse cut_after_two = FakeResponse::chat_stream({"Par", "tial"}, false);
  cut_after_two.cut = true;
  struct Case {
    std::string name;
    FakeResponse response;
    std::vector<std::string> fragments;  // events before the error
    std::string log_line;
    std::string error;  // empty: the failure text, which must begin with "Stream error: "
  } cases[] = {
      {"rate limit",
       FakeResponse::error(429, "Rate limit reached for gpt-4o", "requests", "rate_limit_exceeded"),
       {},
       "[STREAM ERROR] Stream error: Invalid status code: 429 Too Many Requests",
       kRateLimitText},
      {"server error",
       FakeResponse::error(500, "The server had an error", "server_error"),
       {},
       "[STREAM ERROR] Stream error: Invalid status code: 500 Internal Server Error",
       "Stream error: Invalid status code: 500 Internal Server Error"},
      {"cut after fragments", cut_after_two, {"", "Par", "tial"}, "", ""},
      {"error inside the stream",
       FakeResponse::sse({sse_chunk("A"), "data: {\"error\":{\"message\":\"The model is overloaded\"}}\n\n"}),
       {"A"},
       "[STREAM ERROR] Stream error: The model is overloaded",
       "Stream error: The model is overloaded"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    timeline->clear();
    const std::string id = conversation_with(0);
    server.enqueue(kChat, c.response);

    auto [reply, lines] = call_logged("send_message_streaming", turn(id, "Hi"));
    ASSERT_EQ(reply["ok"], false);
    const std::string error = reply["error"];
    if (c.error.empty()) {
      EXPECT_THAT(error, ::testing::StartsWith("Stream error: "));
    } else {
      EXPECT_EQ(error, c.error);
    }
    std::vector<json> expected;
    for (const auto& fragment : c.fragments) expected.push_back(chunk(id, fragment));
    // Every failure sends exactly one stream_error event. It carries the same text as the reply's
    // error.
    expected.push_back(error_event(id, error));
    EXPECT_EQ(events_before_reply(), expected);

    EXPECT_THAT(lines, ::testing::Contains(c.log_line.empty() ? "[STREAM ERROR] " + error : c.log_line));
    // A failed stream logs no completion and starts no auto-title or other "[AUTO-" job.
    EXPECT_THAT(lines, Not(::testing::Contains(HasSubstr("Stream complete"))));
    EXPECT_THAT(lines, Not(::testing::Contains(HasSubstr("[AUTO-"))));
    auto stored = messages(id);
    // Only the question survives; partial fragments are never stored.
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].role, "user");
  }
}

TEST_F(Streaming, FailuresBeforeTheStreamSendNoEvent) {
  // No key is stored yet. The turn stops before storing the question or making any request.
  const std::string id = conversation_with(0);
  // No key: nothing stored, nothing asked.
  EXPECT_EQ(call("send_message_streaming", turn(id, "Hi"))["error"], "No API key configured");
  EXPECT_TRUE(messages(id).empty());

  store_key(kTestKey);
  // An unknown conversation fails when the question is inserted. The database error text is
  // returned as it is.
  EXPECT_THAT(call("send_message_streaming", turn("no-such-conversation", "Hi"))["error"].get<std::string>(),
              HasSubstr("FOREIGN KEY constraint failed"));

  // Recall fails: the user message stays, the model is never asked.
  server.enqueue(kEmbeddings, FakeResponse::error(400, "Invalid input", "invalid_request_error"));
  // The question is already stored when recall fails, so one row remains.
  EXPECT_EQ(call("send_message_streaming", turn(id, "Hi"))["error"], "Failed to generate embedding: Invalid input");
  EXPECT_EQ(messages(id).size(), 1u);

  // One undecodable memory stops the turn, however good the others are.
  with_db([&](db::Database& db) {
    ASSERT_TRUE(db.create_memory("good", db::encode_embedding(std::vector<float>{1.0f, 0.0f}), id, std::nullopt, 0).ok());
    // A three-byte blob cannot be decoded and fails the whole turn, even though the other memory
    // is valid.
    ASSERT_TRUE(db.create_memory("bad", std::vector<std::uint8_t>{1, 2, 3}, id, std::nullopt, 0).ok());
  });
  EXPECT_THAT(call("send_message_streaming", turn(id, "Hi"))["error"].get<std::string>(),
              ::testing::StartsWith("Failed to deserialize embedding: "));
  // The second "Hi" was stored before recall failed, making two rows.
  EXPECT_EQ(messages(id).size(), 2u);

  // Every failure in this test happens before the chat request, so no request and no event exist.
  EXPECT_TRUE(server.requests(kChat).empty());
  EXPECT_TRUE(timeline->events().empty());
}

TEST_F(Streaming, ASecondConversationStreamsWhileTheFirstIsHeldAndEventsTellThemApart) {
  store_key(kTestKey);
  const std::string first = conversation_with(0);
  const std::string second = conversation_with(0);
  std::promise<void> reached;
  std::promise<void> release;
  // The future is shared so the chunk callback can hold its own copy and wait on it from the
  // server's thread.
  auto released = release.get_future().share();
  server.set_handler([&](const RecordedRequest& request) -> std::optional<FakeResponse> {
    if (request.path != kChat) return std::nullopt;
    if (request.body.find("first question") != std::string::npos) {
      FakeResponse response = FakeResponse::chat_stream({"One", " two", " three"});
      // Index 0 is the role chunk and index 1 is "One". Holding at index 2 pauses the stream just
      // before " two", after two events.
      response.before_chunk = [&reached, released](std::size_t index) {
        if (index != 2) return;
        reached.set_value();
        released.wait();
      };
      return response;
    }
    return FakeResponse::chat_stream({"Four", " five"});
  });

  // send returns the request id without waiting, so the test can act while the stream is paused.
  const std::uint64_t a = send("send_message_streaming", turn(first, "first question"));
  reached.get_future().wait();  // the first stream is under way
  // Fragments reach the page as they are read, not when the stream ends.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       timeline->events().size() < 2 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_THAT(timeline->events(), ElementsAre(chunk(first, ""), chunk(first, "One")));

  // No lock is held across the first reply: the second conversation's whole
  // turn runs and is stored while the first provider still holds its reply.
  const std::uint64_t b = send("send_message_streaming", turn(second, "second question"));
  // The second turn must finish while the first stream is still paused. A lock held across the
  // first reply would make this wait time out.
  auto reply_b = timeline->wait_reply(b, 10s);
  EXPECT_EQ(reply_b["ok"], true) << reply_b.dump();
  EXPECT_EQ(messages(second).back().content, "Four five");
  EXPECT_EQ(messages(first).size(), 1u) << "the first reply is not stored before it is whole";
  // Unblocks the first stream so its remaining fragments and the end event can follow.
  release.set_value();

  auto reply_a = timeline->wait_reply(a);
  EXPECT_EQ(reply_a["ok"], true);
  std::vector<json> of_first, of_second;
  // Events of both streams interleave on one timeline; conversation_id splits them for the
  // per-stream order checks.
  for (const auto& event : timeline->events()) {
    (event["payload"]["conversation_id"] == first ? of_first : of_second).push_back(event);
  }
  EXPECT_THAT(of_first, ElementsAre(chunk(first, ""), chunk(first, "One"), chunk(first, " two"),
                                    chunk(first, " three"), end(first, "One two three")));
  EXPECT_THAT(of_second, ElementsAre(chunk(second, ""), chunk(second, "Four"), chunk(second, " five"),
                                     end(second, "Four five")));
  EXPECT_EQ(messages(first).back().content, "One two three");
}

// Servers that cut a reply by UTF-16 length send the two halves of an emoji
// in two chunks; the page and the stored reply get whole characters.
TEST_F(Streaming, CharactersCutBetweenChunksArriveWholeInEventsAndTheStoredReply) {
  store_key(kTestKey);
  const std::string fffd = "\xEF\xBF\xBD";
  const std::string family =  // man, ZWJ, woman, ZWJ, girl, ZWJ, boy
      "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7\xE2\x80\x8D\xF0\x9F\x91\xA6";
  const std::string mixed = "\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 ok \xF0\x9F\x8E\x89";
  const struct {
    const char* name;
    std::vector<std::string> contents;  // JSON string literals, one chunk each
    std::string expected;
  } cases[] = {
      {"ZWJ family cut at every unit", quillo::testing::utf16_pieces(family, 1, quillo::testing::EscapeStyle::Raw),
       family},
      {"CJK and emoji, 3 units a chunk", quillo::testing::utf16_pieces(mixed, 3, quillo::testing::EscapeStyle::Raw),
       mixed},
      {"the last chunk ends on a high half", {"see \\ud83d"}, "see " + fffd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    timeline->clear();
    const std::string id = conversation_with(0);
    std::vector<std::string> events;
    // Each piece is wrapped as a content frame, then the stream is ended with [DONE]. No role
    // chunk is sent here.
    for (const auto& content : c.contents) events.push_back(quillo::testing::sse_content_event(content));
    events.push_back("data: [DONE]\n\n");
    server.enqueue(kChat, FakeResponse::sse(events));

    auto reply = call("send_message_streaming", turn(id, "Hi"));
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    auto seen = events_before_reply();
    ASSERT_FALSE(seen.empty());
    std::string from_chunks;
    // Every event but the last must be a chunk. Joining them must rebuild exactly the expected
    // text, the same text the end event and the stored row carry.
    for (std::size_t i = 0; i + 1 < seen.size(); ++i) {
      ASSERT_EQ(seen[i]["event"], "stream_chunk");
      from_chunks += seen[i]["payload"]["chunk"].get<std::string>();
    }
    EXPECT_EQ(from_chunks, c.expected);
    EXPECT_EQ(seen.back(), end(id, c.expected));
    auto stored = messages(id);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[1].content, c.expected);
  }
}

}  // namespace
}  // namespace quillo::chat
