// Memory generation through the real core against the fake provider: the
// `generate_memory` command as the page invokes it, and the automatic job's
// run (`run_memory_generation` for a job).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "common/json_text.h"
#include "expected_prompts.h"
#include "memory/generation.h"
#include "memory_fixture.h"

namespace quillo::memory {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Fixture for the `generate_memory` command: it adds scripted provider answers and a shorthand for
// the call the page makes.
class Generation : public MemoryCore {
 protected:
  // Scripts one summary and one embedding.
  void answer(const std::string& summary, const std::vector<float>& embedding = {0.25f, -0.5f, 1.0f}) {
    // The summary reply is queued under the chat path and the vector under the embeddings path,
    // which matches the two requests one successful run sends, in that order.
    server.enqueue(kChat, FakeResponse::chat(summary));
    server.enqueue(kEmbeddings, FakeResponse::embedding(embedding));
  }
  // Sends only the conversation id, as the page does. The whole reply comes back, with "ok" and
  // either "value" or "error".
  json generate(const std::string& conversation) { return call("generate_memory", {{"conversationId", conversation}}); }

  // The reply shows the stored embedding as the encoded blob written out as a JSON array of byte
  // numbers, so expected values are built the same way.
  static json blob_json(const std::vector<float>& embedding) {
    json bytes = json::array();
    for (auto b : db::encode_embedding(embedding)) bytes.push_back(b);
    return bytes;
  }
};

TEST_F(Generation, SummarisesEmbedsAndStoresTheConversationWithEveryLogLine) {
  store_key();
  const std::string conversation = new_conversation();
  add_messages(conversation, {"Book the 9:15 train to Leeds.", "Booked: coach C, seat 42."});
  const std::string summary = "Train to Leeds at 9:15, coach C seat 42.";
  answer(summary);

  // call_logged returns the reply together with the debug lines printed during the call.
  auto [reply, lines] = call_logged("generate_memory", {{"conversationId", conversation}});
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  const json& memory = reply["value"];
  const std::string id = memory["id"].get<std::string>();
  // Only the id's length is checked, because its value is generated per run.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(memory["content"], summary);
  EXPECT_EQ(memory["embedding"], blob_json({0.25f, -0.5f, 1.0f}));
  // Three floats give 8 + 4 × 3 = 20 bytes: eight leading bytes, then four per float.
  EXPECT_EQ(memory["embedding"].size(), 8u + 4u * 3u);
  // A memory condensed from a conversation has no single source message.
  EXPECT_EQ(memory["source_message_id"], nullptr);
  EXPECT_EQ(memory["conversation_id"], conversation);
  // The two messages are indexed 0 and 1, so the memory covers up to index 1.
  EXPECT_EQ(memory["last_message_index"], 1);
  EXPECT_EQ(memory["is_active"], true);
  // created_at is in seconds since the epoch, and the five-second tolerance absorbs the run's own
  // duration.
  EXPECT_NEAR(memory["created_at"].get<double>(), static_cast<double>(std::time(nullptr)), 5.0);

  auto stored = memories(conversation);
  ASSERT_EQ(stored.size(), 1u);
  // The stored record, as the page reads it.
  EXPECT_EQ(json::parse(quillo::dump_json(db::to_json(stored[0]))), memory);

  auto chats = server.requests(kChat);
  ASSERT_EQ(chats.size(), 1u);
  // The stored key is sent as a Bearer token.
  EXPECT_EQ(chats[0].header("Authorization"), std::string("Bearer ") + kKey);
  // The transcript has one "role: content" line per message, joined by "\n" with no final break,
  // appended after the language's prompt text. English is chosen because no marker occurs.
  EXPECT_EQ(chats[0].json(),
            (json{{"model", "gpt-4o-mini"},
                  {"messages",
                   {{{"role", "system"}, {"content", expected::kEnglish.system}},
                    {{"role", "user"},
                     {"content", expected::kEnglish.user_before_transcript +
                                     "user: Book the 9:15 train to Leeds.\nassistant: Booked: coach C, seat 42."}}}}}));
  auto embeddings = server.requests(kEmbeddings);
  ASSERT_EQ(embeddings.size(), 1u);
  // The embedding is asked for the summary text, not for the transcript.
  EXPECT_EQ(embeddings[0].json(), (json{{"model", "text-embedding-3-small"}, {"input", summary}}));

  // The summary line ends in "..." even though nothing was cut, because the preview always adds
  // dots. "covers messages 0-1" runs from 0 to the new last index.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[DEBUG] Generating memory for conversation: " + conversation,
                       "[DEBUG] Full mode: no previous memory, processing all 2 messages",
                       "[DEBUG] Processing 2 messages for memory generation",
                       "[DEBUG] Summary generated: " + summary + "...",
                       "[DEBUG] Embedding generated (3 dimensions)",
                       "[DEBUG] Memory will cover up to message index: 1",
                       "[DEBUG] Memory saved with ID: " + id + " (covers messages 0-1)",
                   }));
}

TEST_F(Generation, AsksForTheSummaryInTheTranscriptsLanguage) {
  store_key();
  struct Case {
    std::vector<std::string> messages;
    const expected::Prompts* prompts;
  };
  // The first case is English prose, but its " de " counts as a French marker, so the French
  // prompts are expected.
  const Case cases[] = {
      {{"We spent a week at Costa de la Luz.", "Sounds lovely, which town?"}, &expected::kFrench},
      {{"Hola, ¿qué tal?", "Todo bien, gracias."}, &expected::kSpanish},
      {{"Je pense partir en mai.", "Bonne idée."}, &expected::kFrench},
      {{"Let us meet on Friday.", "Friday works."}, &expected::kEnglish},
  };
  for (const auto& c : cases) {
    // Clears the recorded requests, so the check below sees only this case's chat request.
    server.reset();
    // A fresh conversation per case means no earlier memory can make the run incremental.
    const std::string conversation = new_conversation();
    add_messages(conversation, c.messages);
    answer("Summary");
    ASSERT_EQ(generate(conversation)["ok"], true) << c.messages[0];
    auto chats = server.requests(kChat);
    ASSERT_EQ(chats.size(), 1u);
    const json body = chats[0].json();
    EXPECT_EQ(body["messages"][0]["content"], c.prompts->system) << c.messages[0];
    EXPECT_EQ(body["messages"][1]["content"],
              c.prompts->user_before_transcript + "user: " + c.messages[0] + "\nassistant: " + c.messages[1])
        << c.messages[0];
  }
}

TEST_F(Generation, EachRunCoversTheMessagesAfterTheLatestMemory) {
  store_key();
  const std::string conversation = new_conversation();
  add_messages(conversation, {"m0", "m1"});
  answer("first");
  // A first run has no previous memory, so it covers messages 0 and 1.
  EXPECT_EQ(generate(conversation)["value"]["last_message_index"], 1);

  add_messages(conversation, {"m2", "m3"});
  answer("second");
  // The latest memory ends at index 1, so this run starts at index 2 and sends only m2 and m3. The
  // saved-line still reports coverage from 0 to 3.
  auto [second, lines] = call_logged("generate_memory", {{"conversationId", conversation}});
  ASSERT_EQ(second["ok"], true) << second.dump();
  EXPECT_EQ(second["value"]["last_message_index"], 3);
  EXPECT_EQ(transcript_of(server.requests(kChat).back()), "user: m2\nassistant: m3");
  const std::string id = second["value"]["id"].get<std::string>();
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[DEBUG] Generating memory for conversation: " + conversation,
                       "[DEBUG] Incremental mode: processing messages from index 2 to 3",
                       "[DEBUG] Processing 2 messages for memory generation",
                       "[DEBUG] Summary generated: second...",
                       "[DEBUG] Embedding generated (3 dimensions)",
                       "[DEBUG] Memory will cover up to message index: 3",
                       "[DEBUG] Memory saved with ID: " + id + " (covers messages 0-3)",
                   }));

  // Nothing lies after index 3, so the run stops before any provider request.
  auto nothing_new = generate(conversation);
  EXPECT_EQ(nothing_new["error"], "No new messages since last memory");

  // One new message is too few: the run logs its incremental range 4 to 4, then fails without
  // sending anything.
  add_messages(conversation, {"m4"});
  auto [one_new, one_new_lines] = call_logged("generate_memory", {{"conversationId", conversation}});
  EXPECT_EQ(one_new["error"], "Not enough new messages to generate a memory");
  EXPECT_EQ(one_new_lines, (std::vector<std::string>{
                               "[DEBUG] Generating memory for conversation: " + conversation,
                               "[DEBUG] Incremental mode: processing messages from index 4 to 4",
                           }));
  EXPECT_EQ(server.requests(kChat).size(), 2u) << "failed preconditions send nothing";

  // m5 is added as the assistant to keep the turns alternating. Indexes 4 and 5 now give the two
  // new messages needed.
  add_messages(conversation, {"m5"}, "assistant");
  answer("third");
  auto third = generate(conversation);
  EXPECT_EQ(third["value"]["last_message_index"], 5);
  EXPECT_EQ(transcript_of(server.requests(kChat).back()), "user: m4\nassistant: m5");

  // A switched-off memory still moves the chain; deleting the newest one
  // leaves its stretch covered: it is not condensed again.
  const std::string third_id = third["value"]["id"].get<std::string>();
  // The newest memory is switched off, yet it still counts as the end of the chain.
  ASSERT_EQ(call("toggle_memory_active", {{"id", third_id}, {"isActive", false}})["ok"], true);
  EXPECT_EQ(generate(conversation)["error"], "No new messages since last memory");
  ASSERT_EQ(call("delete_memory", {{"id", third_id}})["ok"], true);
  // The request count is taken here so the next call can be shown to send nothing.
  const std::size_t requests = server.requests(kChat).size();
  EXPECT_EQ(generate(conversation)["error"], "No new messages since last memory");
  EXPECT_EQ(server.requests(kChat).size(), requests);
  EXPECT_EQ(memories(conversation).size(), 2u);
}

TEST_F(Generation, AMemoryWithoutIndexLeadsToTheWholeConversation) {
  store_key();
  const std::string conversation = new_conversation();
  add_messages(conversation, {"a", "b", "c"});
  // A raw insert leaves last_message_index null, a row the store's own operations never write.
  exec("INSERT INTO memories (id, content, conversation_id, created_at) VALUES ('old', 'old fact', '" + conversation +
       "', 4000000000)");
  answer("all of it");
  auto [reply, lines] = call_logged("generate_memory", {{"conversationId", conversation}});
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  // Full mode covers all three messages, so the last index is 2.
  EXPECT_EQ(reply["value"]["last_message_index"], 2);
  EXPECT_EQ(transcript_of(server.requests(kChat).back()), "user: a\nassistant: b\nuser: c");
  ASSERT_GE(lines.size(), 3u);
  // lines[0] is the "Generating memory" line.
  EXPECT_EQ(lines[1], "[DEBUG] Full mode: old memory without index, processing all messages");
  EXPECT_EQ(lines[2], "[DEBUG] Processing 3 messages for memory generation");
}

TEST_F(Generation, PreconditionsFailWithTheirTextsAndSendNothing) {
  const std::string empty = new_conversation();
  const std::string single = new_conversation();
  add_messages(single, {"only one"});
  const std::string pair = new_conversation();
  add_messages(pair, {"one", "two"});

  // The key is checked before the messages, whatever their number.
  for (const auto& conversation : {empty, pair}) {
    auto [reply, lines] = call_logged("generate_memory", {{"conversationId", conversation}});
    // Without a key, only the opening line is logged before the error.
    EXPECT_EQ(reply["error"], "No API key configured");
    EXPECT_EQ(lines, std::vector<std::string>{"[DEBUG] Generating memory for conversation: " + conversation});
  }

  store_key();
  // An unknown id fails like an empty conversation, with the same text, not "Conversation not
  // found".
  for (const std::string& conversation : {empty, single, std::string("no-such-conversation")}) {
    EXPECT_EQ(generate(conversation)["error"], "Not enough messages to generate a memory") << conversation;
  }
  // No request reached the provider on any path.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(call("get_memory_count")["value"], 0);
}

TEST_F(Generation, ProviderFailuresArePrefixedAndStoreNothing) {
  store_key();
  const std::string conversation = new_conversation();
  add_messages(conversation, {"one", "two"});

  // The 401 fails the summary step. Its provider message is kept after the "Failed to generate
  // summary: " prefix, and the embedding step is never reached.
  server.enqueue(kChat, FakeResponse::error(401, "Incorrect API key provided: sk-memo*test.", "invalid_request_error",
                                            "invalid_api_key"));
  auto refused = generate(conversation);
  EXPECT_THAT(refused["error"].get<std::string>(), StartsWith("Failed to generate summary: "));
  EXPECT_THAT(refused["error"].get<std::string>(), HasSubstr("Incorrect API key provided"));
  EXPECT_TRUE(server.requests(kEmbeddings).empty());

  // This time the summary succeeds and the embedding fails. The provider's message follows the
  // prefix unchanged.
  server.enqueue(kChat, FakeResponse::chat("A summary"));
  server.enqueue(kEmbeddings, FakeResponse::error(400, "This model's maximum context length is 8192 tokens.",
                                                  "invalid_request_error"));
  auto unembedded = generate(conversation);
  EXPECT_EQ(unembedded["error"], "Failed to generate embedding: This model's maximum context length is 8192 tokens.");

  // Neither failed run stored a memory.
  EXPECT_TRUE(memories(conversation).empty());
}

TEST_F(Generation, StorageFailuresPassTheirTextOnAndAFailedInsertIsPrefixed) {
  store_key();
  const std::string conversation = new_conversation();
  add_messages(conversation, {"one", "two"});
  // The trigger aborts every insert into memories, so this run fails only at the save, after both
  // provider calls succeed.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON memories BEGIN SELECT RAISE(ABORT, 'the disk is full'); END;");
  answer("lost");
  auto refused = generate(conversation);
  EXPECT_THAT(refused["error"].get<std::string>(), StartsWith("Failed to save memory: "));
  EXPECT_THAT(refused["error"].get<std::string>(), HasSubstr("the disk is full"));

  // With the messages table gone, reading the conversation fails. The SQLite text is passed on
  // without a "Failed" prefix, and no provider request is made.
  exec("DROP TABLE message_attachments; DROP TABLE messages;");
  auto unreadable = generate(conversation);
  EXPECT_THAT(unreadable["error"].get<std::string>(), HasSubstr("no such table: messages"));
  EXPECT_THAT(unreadable["error"].get<std::string>(), ::testing::Not(StartsWith("Failed")));
}

TEST_F(Generation, ThePreviewStopsBeforeACharacterTheCutWouldSplit) {
  store_key();
  const std::string conversation = new_conversation();
  add_messages(conversation, {"one", "two"});
  const std::string head(99, 'x');
  const std::string summary = head + "é suite";  // é takes bytes 99 and 100
  answer(summary);
  auto [reply, lines] = call_logged("generate_memory", {{"conversationId", conversation}});
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["value"]["content"], summary) << "stored whole";
  ASSERT_GE(lines.size(), 4u);
  // The preview is cut at 99 bytes, before é, rather than at 100, which would split it.
  EXPECT_EQ(lines[3], "[DEBUG] Summary generated: " + head + "...");
}

TEST_F(Generation, TwoRunsNeverCoverTheSameMessagesAndTheLockIsFreeMeanwhile) {
  store_key();
  const std::string conversation = new_conversation();
  add_messages(conversation, {"one", "two"});

  // The promises signal when each provider request arrives and hold its response until the test
  // releases it.
  std::promise<void> chat_arrived, embedding_arrived, release_chat, release_embedding;
  auto chat_gate = release_chat.get_future().share();
  auto embedding_gate = release_embedding.get_future().share();
  // The chat request blocks until release_chat. Any other path is treated as the embedding request
  // and blocks until release_embedding.
  server.set_handler([&](const quillo::testing::RecordedRequest& request) -> std::optional<FakeResponse> {
    if (request.path == kChat) {
      chat_arrived.set_value();
      chat_gate.wait();
      return FakeResponse::chat("held");
    }
    embedding_arrived.set_value();
    embedding_gate.wait();
    return FakeResponse::embedding({1.0f});
  });

  auto first = page.send(*core, "generate_memory", {{"conversationId", conversation}});
  // Waiting here means the second run is sent while the first is held inside its chat request.
  chat_arrived.get_future().wait();
  auto second = page.send(*core, "generate_memory", {{"conversationId", conversation}});
  // Neither provider request holds the database lock.
  auto count = page.send(*core, "get_memory_count", json::object());
  // A reply within 15 seconds shows that the count ran while the chat request was still held.
  auto answered = page.wait_reply(count, std::chrono::seconds(15));
  ASSERT_TRUE(answered.has_value()) << "answered while the summary is being written";
  // The count is 0 because the first run has not stored yet.
  EXPECT_EQ((*answered)["value"], 0);
  release_chat.set_value();
  embedding_arrived.get_future().wait();
  // The same check is repeated while the embedding request is held.
  auto during_embedding = page.send(*core, "get_memory_count", json::object());
  EXPECT_TRUE(page.wait_reply(during_embedding, std::chrono::seconds(15)).has_value());
  release_embedding.set_value();

  EXPECT_EQ((*page.wait_reply(first, std::chrono::seconds(10)))["ok"], true);
  // Queued behind the first run, the second plans after the first stored.
  EXPECT_EQ((*page.wait_reply(second, std::chrono::seconds(10)))["error"], "No new messages since last memory");
  // One memory and one chat request: the second run never reached the provider.
  EXPECT_EQ(memories(conversation).size(), 1u);
  EXPECT_EQ(server.requests(kChat).size(), 1u);
}

TEST_F(Generation, ARunWhoseConversationIsDeletedMeanwhileStoresNothing) {
  store_key();
  const std::string conversation = new_conversation();
  add_messages(conversation, {"one", "two"});
  std::promise<void> chat_arrived, release_chat;
  auto chat_gate = release_chat.get_future().share();
  server.set_handler([&](const quillo::testing::RecordedRequest& request) -> std::optional<FakeResponse> {
    if (request.path == kChat) {
      chat_arrived.set_value();
      chat_gate.wait();
      return FakeResponse::chat("orphan to be");
    }
    return FakeResponse::embedding({1.0f});
  });

  auto run = page.send(*core, "generate_memory", {{"conversationId", conversation}});
  // The conversation is deleted while the summary request is held. The delete answers because the
  // lock is free during the provider call.
  chat_arrived.get_future().wait();
  auto deleted = page.send(*core, "delete_conversation", {{"id", conversation}});
  auto deleted_answer = page.wait_reply(deleted, std::chrono::seconds(15));
  ASSERT_TRUE(deleted_answer.has_value());
  EXPECT_EQ((*deleted_answer)["ok"], true);
  release_chat.set_value();

  // After release, the run finds its conversation gone at the save and stores nothing.
  EXPECT_EQ((*page.wait_reply(run, std::chrono::seconds(10)))["error"], "Conversation not found");
  EXPECT_EQ((*page.wait_reply(page.send(*core, "get_memory_count", json::object()), std::chrono::seconds(10)))["value"],
            0);
}

// ---- the automatic job's run ----

class AutoGeneration : public Generation {
 protected:
  // run_memory_generation reports through a callback. The promise turns that into a blocking call
  // that returns the Result.
  Result<db::Memory> run(const std::string& conversation, const std::string& key) {
    std::promise<Result<db::Memory>> outcome;
    run_memory_generation(core->state(), conversation, MemoryRunKind::Job, key,
                          [&](Result<db::Memory> made) { outcome.set_value(std::move(made)); });
    return outcome.get_future().get();
  }
};

TEST_F(AutoGeneration, UsesTheGivenKeyAndWritesNoLines) {
  // No key stored: the job brings its own.
  const std::string conversation = new_conversation();
  add_messages(conversation, {"Je pense que oui.", "D'accord."});
  // A two-float vector shows the embedding is stored as given, whatever its length.
  answer("Accord trouvé.", {0.5f, 0.5f});

  ::testing::internal::CaptureStdout();
  // No key is stored: the key passed to the job is used for both requests. Job runs print nothing
  // to stdout, unlike the command's debug lines.
  auto made = run(conversation, "sk-from-the-turn");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(made.ok()) << made.message();
  EXPECT_EQ(made.value().content, "Accord trouvé.");
  EXPECT_EQ(made.value().last_message_index, 1);
  EXPECT_EQ(made.value().embedding, db::encode_embedding(std::vector<float>{0.5f, 0.5f}));
  EXPECT_TRUE(made.value().is_active);
  EXPECT_FALSE(made.value().source_message_id.has_value());

  auto chats = server.requests(kChat);
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0].header("Authorization"), "Bearer sk-from-the-turn");
  // "je pense" is a French marker, so the French system prompt is sent.
  EXPECT_EQ(chats[0].json()["messages"][0]["content"], expected::kFrench.system);
  EXPECT_EQ(server.requests(kEmbeddings).at(0).header("Authorization"), "Bearer sk-from-the-turn");
}

TEST_F(AutoGeneration, PreconditionsUseTheShortTexts) {
  const std::string conversation = new_conversation();
  add_messages(conversation, {"one"});
  // The job kind reports the same preconditions with shorter texts than the command.
  EXPECT_EQ(run(conversation, kKey).message(), "Not enough messages");
  add_messages(conversation, {"two"}, "assistant");
  answer("covered");
  ASSERT_TRUE(run(conversation, kKey).ok());
  EXPECT_EQ(run(conversation, kKey).message(), "No new messages");
  add_messages(conversation, {"three"});
  EXPECT_EQ(run(conversation, kKey).message(), "Not enough new messages");

  add_messages(conversation, {"four"}, "assistant");
  server.enqueue(kChat, FakeResponse::error(401, "Incorrect API key provided.", "invalid_request_error"));
  // A provider failure keeps the same prefixed text as the command's.
  EXPECT_EQ(run(conversation, "sk-revoked").message(), "Failed to generate summary: Incorrect API key provided.");
  // Only the memory from the successful run exists.
  EXPECT_EQ(memories(conversation).size(), 1u);
}

}  // namespace
}  // namespace quillo::memory
