// What a streamed reply recalled: stored with the reply (the text as sent,
// rank and similarity), read back per conversation, the system prompt
// rebuilt exactly, pinned memories of other conversations above the floor,
// and edits or deletions while the reply streams.
#include <atomic>

#include "app/data_export.h"
#include "chat/recall.h"
#include "recall_fixture.h"

namespace quillo::recalls {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class Recalls : public RecallTest {
 protected:
  void SetUp() override {
    RecallTest::SetUp();
    server.set_default(kEmbeddings, FakeResponse::embedding({1.0f, 0.0f}));
  }
};

// The question's embedding is (1, 0), so each memory's similarity is its cosine with (1, 0): best
// 1.0, second 0.6, third 0.0 and "Dislikes rain" -1.0. Only the top three of the conversation's
// own memories are recalled, so the fourth is left out even though nothing else is ranked below
// it.
TEST_F(Recalls, AReplyKeepsExactlyWhatItsSystemPromptCarried) {
  const std::string here = conversation_with(2);
  const std::string there = conversation_with(2, "Elsewhere");
  // The question's embedding is (1, 0).
  const std::string best = memory(here, "Lives in Oslo", {1.0f, 0.0f});
  const std::string second = memory(here, "Likes tea", {0.6f, 0.8f});
  const std::string third = memory(here, "Plays chess", {0.0f, 1.0f});
  memory(here, "Dislikes rain", {-1.0f, 0.0f});  // fourth of its own: not recalled
  const std::string off = memory(here, "Switched off", {1.0f, 0.0f});
  const std::string pinned_near = memory(there, "Allergic to nuts", {0.8f, 0.6f});
  const std::string pinned_far = memory(there, "Owns a red bike", {0.2f, 0.98f});
  memory(there, "Not pinned, same topic", {1.0f, 0.0f});
  // The switched-off memory scores 1.0, the best possible, yet must not appear among the recalls,
  // so inactive memories are dropped before ranking.
  ASSERT_EQ(call("toggle_memory_active", {{"id", off}, {"isActive", false}})["ok"], true);
  // Pinning lets memories of another conversation be recalled. The unpinned "same topic" memory
  // there also scores 1.0 and is still expected to stay out.
  ASSERT_EQ(call("set_memory_pinned", {{"id", pinned_near}, {"isPinned", true}})["ok"], true);
  ASSERT_EQ(call("set_memory_pinned", {{"id", pinned_far}, {"isPinned", true}})["ok"], true);
  server.enqueue(kChat, FakeResponse::chat_stream({"Hi"}));

  ASSERT_EQ(stream(here, "Where do I live?")["ok"], true);

  const json replies = call("get_reply_recalls", {{"conversationId", here}})["value"];
  ASSERT_EQ(replies.size(), 1u) << replies.dump();
  const std::string reply_id = last_reply_id(here);
  EXPECT_EQ(replies[0]["message_id"], reply_id);
  const json& recalls = replies[0]["recalls"];
  // Own memories fill ranks 1 to 3 in order of similarity. pinned_near comes after them at rank 4,
  // although its 0.8 is above second's 0.6. pinned_far, at about 0.2, is expected to stay out.
  EXPECT_THAT(ids_of(recalls), ElementsAre(best, second, third, pinned_near));
  EXPECT_EQ(recalls[0]["rank"], 1);
  EXPECT_EQ(recalls[3]["rank"], 4);
  EXPECT_NEAR(recalls[0]["similarity"].get<double>(), 1.0, 1e-6);
  EXPECT_NEAR(recalls[1]["similarity"].get<double>(), 0.6, 1e-6);
  EXPECT_NEAR(recalls[3]["similarity"].get<double>(), 0.8, 1e-6);
  EXPECT_EQ(recalls[1]["content"], "Likes tea");
  EXPECT_EQ(recalls[0]["from_elsewhere"], false);
  EXPECT_EQ(recalls[3]["from_elsewhere"], true);
  EXPECT_EQ(recalls[3]["memory"]["conversation_id"], there);
  EXPECT_EQ(recalls[3]["memory"]["is_pinned"], true);

  // The rebuilt prompt is, byte for byte, the one the provider received.
  const json prompt = call("get_reply_prompt", {{"messageId", reply_id}});
  ASSERT_EQ(prompt["ok"], true) << prompt.dump();
  EXPECT_EQ(prompt["value"]["complete"], true);
  // get_reply_prompt rebuilds the prompt from the stored recalls. It must equal the system message
  // of the first chat request the fake provider received.
  EXPECT_EQ(prompt["value"]["system_prompt"], system_prompt_sent(0));
  // The number in each "[Memory n]" label is the recall's rank.
  EXPECT_THAT(system_prompt_sent(0), HasSubstr("[Memory 4]: Allergic to nuts\n"));
  EXPECT_THAT(system_prompt_sent(0), ::testing::Not(HasSubstr("Owns a red bike")));
}

TEST_F(Recalls, RepliesWithoutRecallsAndEarlierRepliesAreToldApart) {
  const std::string id = conversation_with(2);
  // conversation_with seeds this reply without any recall data, so it stands for a reply stored
  // before recalls were kept.
  const std::string earlier_reply = messages(id).back().id;  // stored as an earlier release did
  server.enqueue(kChat, FakeResponse::chat_stream({"Nothing to recall"}));
  ASSERT_EQ(stream(id, "Hello")["ok"], true);

  const json replies = call("get_reply_recalls", {{"conversationId", id}})["value"];
  ASSERT_EQ(replies.size(), 1u);
  // Only the streamed reply is listed. Its empty array means "recalled nothing", while the earlier
  // reply is not listed at all.
  EXPECT_EQ(replies[0]["recalls"], json::array());
  const json prompt = call("get_reply_prompt", {{"messageId", last_reply_id(id)}});
  EXPECT_EQ(prompt["value"]["system_prompt"], system_prompt_sent(0));

  // Bad input: an earlier reply, a user message, an unknown id, an unknown
  // conversation.
  for (const std::string& message_id : {earlier_reply, messages(id).front().id, std::string("no-such-id")}) {
    const json answer = call("get_reply_prompt", {{"messageId", message_id}});
    EXPECT_EQ(answer["ok"], false) << message_id;
    EXPECT_EQ(answer["error"], "No system prompt was kept for this message");
  }
  // An unknown conversation gives an empty list, not an error.
  EXPECT_EQ(call("get_reply_recalls", {{"conversationId", "no-such-conversation"}})["value"], json::array());
  // Unlike delete_memory, which accepts unknown ids, pinning an unknown id is an error.
  EXPECT_EQ(call("set_memory_pinned", {{"id", "no-such-memory"}, {"isPinned", true}})["error"], "Memory not found");
}

// The stream is held at its second fragment while the test edits or deletes
// a recalled memory; the stored recall must keep what was sent, or nothing
// of a memory deleted meanwhile.
TEST_F(Recalls, EditsAndDeletionsDuringTheStream) {
  const std::string id = conversation_with(2);
  const std::string edited = memory(id, "Original wording", {1.0f, 0.0f});
  const std::string deleted = memory(id, "Soon forgotten secret", {0.9f, 0.1f});
  FakeResponse held = FakeResponse::chat_stream({"first ", "second"});
  std::atomic<bool> changed{false};
  // The hook runs before each fragment. Index 1 is the second fragment, so the first has already
  // gone out and the prompt was already sent. exchange makes the change happen once, even if the
  // hook runs again.
  held.before_chunk = [&](std::size_t index) {
    if (index != 1 || changed.exchange(true)) return;
    with_db([&](db::Database& db) {
      // The memory is rewritten and another is forgotten after the prompt was built, but before
      // the reply and its recalls are stored.
      ASSERT_TRUE(db.update_memory_with_embedding(edited, "Rewritten later", db::encode_embedding(std::vector<float>{1.0f, 0.0f})).ok());
      ASSERT_TRUE(db.forget_memory(deleted).ok());
    });
  };
  server.enqueue(kChat, std::move(held));

  ASSERT_EQ(stream(id, "Question")["ok"], true);
  ASSERT_TRUE(changed.load());

  const json recalls = call("get_reply_recalls", {{"conversationId", id}})["value"][0]["recalls"];
  ASSERT_THAT(ids_of(recalls), ElementsAre(edited, deleted));
  // The stored recall keeps the wording that was sent, not the later edit.
  EXPECT_EQ(recalls[0]["content"], "Original wording");
  EXPECT_EQ(recalls[0]["memory"]["is_active"], true);
  // A memory forgotten meanwhile keeps its id and place in the recalls, but loses both its text
  // and its memory record.
  EXPECT_EQ(recalls[1]["content"], nullptr);
  EXPECT_EQ(recalls[1]["memory"], nullptr);

  const json prompt = call("get_reply_prompt", {{"messageId", last_reply_id(id)}})["value"];
  // The rebuild is marked incomplete because one memory's text is gone.
  EXPECT_EQ(prompt["complete"], false);
  EXPECT_THAT(system_prompt_sent(0), HasSubstr("Soon forgotten secret"));
  EXPECT_THAT(prompt["system_prompt"].get<std::string>(), ::testing::Not(HasSubstr("Soon forgotten secret")));
  // The forgotten memory's slot is filled with kForgottenText instead of its original text.
  EXPECT_THAT(prompt["system_prompt"].get<std::string>(), HasSubstr(std::string("[Memory 2]: ") + kForgottenText));
  EXPECT_THAT(prompt["system_prompt"].get<std::string>(), HasSubstr("[Memory 1]: Original wording\n"));
}

// The rule for a pinned memory whose conversation is deleted: it goes with
// its conversation, and what other replies recalled from it loses its text.
TEST_F(Recalls, APinnedMemoryGoesWithItsConversation) {
  const std::string here = conversation_with(2);
  const std::string there = conversation_with(2, "Source");
  const std::string pinned = memory(there, "Pinned fact", {1.0f, 0.0f});
  ASSERT_EQ(call("set_memory_pinned", {{"id", pinned}, {"isPinned", true}})["ok"], true);
  server.enqueue(kChat, FakeResponse::chat_stream({"ok"}));
  ASSERT_EQ(stream(here, "Question")["ok"], true);
  ASSERT_EQ(call("get_reply_recalls", {{"conversationId", here}})["value"][0]["recalls"][0]["content"], "Pinned fact");

  // The conversation is deleted straight through the database, not through a command.
  ASSERT_TRUE(with_db([&](db::Database& db) { return db.delete_conversation(there).ok(); }));

  const json recall = call("get_reply_recalls", {{"conversationId", here}})["value"][0]["recalls"][0];
  EXPECT_EQ(recall["memory_id"], pinned);
  EXPECT_EQ(recall["content"], nullptr);
  EXPECT_EQ(recall["memory"], nullptr);
  // The pinned memory went with its conversation, so no pinned memory remains.
  EXPECT_EQ(call("get_all_memories", {{"pinnedOnly", true}})["value"], json::array());
}

// The export carries, on each reply that kept them, the base prompt and the
// recalled memories as sent; a pinned memory says so; earlier replies have
// no member.
TEST_F(Recalls, TheExportCarriesWhatEachReplyRecalled) {
  const std::string id = conversation_with(2);
  const std::string kept = memory(id, "Kept text", {1.0f, 0.0f});
  const std::string gone = memory(id, "Gone text", {0.5f, 0.5f});
  ASSERT_EQ(call("set_memory_pinned", {{"id", kept}, {"isPinned", true}})["ok"], true);
  server.enqueue(kChat, FakeResponse::chat_stream({"ok"}));
  ASSERT_EQ(stream(id, "Question")["ok"], true);
  ASSERT_EQ(call("delete_memory", {{"id", gone}})["ok"], true);

  auto snapshot = with_db([](db::Database& db) { return db.read_export_snapshot(); });
  ASSERT_TRUE(snapshot.ok()) << snapshot.message();
  app::ExportSummary summary;
  // The document is dumped and parsed again, so the checks see the serialized form.
  const json document = json::parse(app::export_document(snapshot.value(), 1, summary).dump());
  const json& conversation = document["conversations"][0];
  // The four messages are the two seeded ones, the question and the streamed reply. Only the last
  // carries recall data.
  ASSERT_EQ(conversation["messages"].size(), 4u);
  EXPECT_FALSE(conversation["messages"][1].contains("recall")) << "an earlier reply";
  EXPECT_FALSE(conversation["messages"][2].contains("recall")) << "a question";
  const json& recall = conversation["messages"][3]["recall"];
  // base_prompt must be a leading part of the system prompt that was sent.
  EXPECT_EQ(recall["base_prompt"], system_prompt_sent(0).substr(0, recall["base_prompt"].get<std::string>().size()));
  ASSERT_EQ(recall["memories"].size(), 2u);
  // The export names the field from_other_conversation, where get_reply_recalls says
  // from_elsewhere. Similarity is 1.0 because (1, 0) matches the question exactly.
  EXPECT_EQ(recall["memories"][0],
            (json{{"memory_id", kept}, {"rank", 1}, {"similarity", 1.0}, {"content", "Kept text"},
                  {"from_other_conversation", false}}));
  EXPECT_EQ(recall["memories"][1]["memory_id"], gone);
  // gone was deleted after the reply, so its recall keeps its id and rank but not its text.
  EXPECT_EQ(recall["memories"][1]["content"], nullptr);
  // Only kept remains among the conversation's memories, and it still shows as pinned.
  ASSERT_EQ(conversation["memories"].size(), 1u);
  EXPECT_EQ(conversation["memories"][0]["is_pinned"], true);
}

TEST_F(Recalls, TheListOfEveryMemoryIsNewestFirstWithTitles) {
  const std::string a = conversation_with(0, "Alpha");
  const std::string b = conversation_with(0, "Beta");
  const std::string first = memory(a, "one", {1.0f, 0.0f});
  const std::string second = memory(b, "two", {1.0f, 0.0f});
  const std::string third = memory(a, "three", {1.0f, 0.0f});
  const json pinned_reply = call("set_memory_pinned", {{"id", second}, {"isPinned", true}});
  ASSERT_EQ(pinned_reply["ok"], true) << pinned_reply.dump();

  const json all = call("get_all_memories", {{"pinnedOnly", false}})["value"];
  ASSERT_EQ(all.size(), 3u);
  // All three are created within one second, so ties on time are broken by insertion order, newest
  // first.
  EXPECT_EQ(all[0]["id"], third);  // same second: the last inserted first
  EXPECT_EQ(all[1]["id"], second);
  EXPECT_EQ(all[2]["id"], first);
  EXPECT_EQ(all[0]["conversation_title"], "Alpha");
  EXPECT_EQ(all[1]["conversation_title"], "Beta");
  EXPECT_EQ(all[1]["is_pinned"], true);
  // Only pinned entries carry is_pinned, so unpinned entries keep the shape they had before
  // pinning existed.
  EXPECT_FALSE(all[0].contains("is_pinned")) << "unpinned memories keep their earlier form";
  // Each memory was stored with an embedding, but the list sends it back as null.
  EXPECT_EQ(all[0]["embedding"], nullptr);

  const json pinned = call("get_all_memories", {{"pinnedOnly", true}})["value"];
  ASSERT_EQ(pinned.size(), 1u);
  EXPECT_EQ(pinned[0]["id"], second);
  // Unpinning removes the memory from the pinned-only list again.
  ASSERT_EQ(call("set_memory_pinned", {{"id", second}, {"isPinned", false}})["ok"], true);
  EXPECT_EQ(call("get_all_memories", {{"pinnedOnly", true}})["value"], json::array());
}

}  // namespace
}  // namespace quillo::recalls
