// Custom instructions: the settings' texts and a conversation's own, sent at
// the start of every system prompt (streamed, plain and image turns), kept
// with a streamed reply and rebuilt exactly in "What the model saw"; their
// length bound and their storage.
#include <fstream>

#include "chat/turns.h"
#include "instructions/instruction_commands.h"
#include "instructions/instructions.h"
#include "memory/system_prompt.h"
#include "app/storage_commands.h"
#include "preferences/commands.h"
#include "preferences/preferences.h"
#include "recall_fixture.h"

namespace quillo::instructions {
namespace {

using recalls::RecallTest;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using chat::json;
using chat::kChat;
using chat::kEmbeddings;
using quillo::testing::FakeResponse;

// Adds the storage, preference and instruction commands to the recall fixture's router.
class CustomInstructions : public RecallTest {
 protected:
  void SetUp() override {
    RecallTest::SetUp();
    app::register_storage_commands(*router);
    preferences::register_preferences_commands(*router);
    register_instruction_commands(*router);
    // Every embedding request gets the vector {1, 0}, so a memory stored with that same vector is
    // recalled on each turn.
    server.set_default(kEmbeddings, FakeResponse::embedding({1.0f, 0.0f}));
  }

  // Sets both settings texts in one call; an empty text leaves that part unset.
  json set_settings(const std::string& style, const std::string& about) {
    return call("set_custom_instructions", {{"answerStyle", style}, {"aboutUser", about}});
  }
  // Sets a conversation's own pair. For that conversation it replaces the settings pair, even when
  // both of its texts are empty.
  json set_own(const std::string& id, const std::string& style, const std::string& about) {
    return call("set_conversation_instructions", {{"conversationId", id}, {"answerStyle", style}, {"aboutUser", about}});
  }
};

// What the provider must receive for each way of choosing instructions. The
// expected block is written out here, not built with the code under test.
struct Case {
  const char* name;
  std::string settings_style, settings_about;  // empty: none set
  std::optional<std::pair<std::string, std::string>> own;  // the conversation's override
  // Clears the override after setting it, so the turn runs with the settings again.
  bool clear_own_before_turn;
  // Written out in full; empty when no block should be sent.
  std::string expected_block;
  // Null when no instructions were sent with the reply.
  json expected_record;  // get_reply_prompt's "instructions"
};

TEST_F(CustomInstructions, TheSystemPromptOpensWithTheInstructionsChosenForTheConversation) {
  // Each expected block opens with the heading line and holds only the non-empty sections, answer
  // style before facts about the user. It ends with the closing line and a blank line before the
  // base prompt.
  const std::vector<Case> cases = {
      {"none", "", "", std::nullopt, false, "", nullptr},
      {"settings only", "Answer briefly.", "I am a nurse in Bergen.", std::nullopt, false,
       "=== THE USER'S INSTRUCTIONS ===\nHow the user wants you to answer:\nAnswer briefly.\n\n"
       "What the user wants you to know about them:\nI am a nurse in Bergen.\n=== END OF INSTRUCTIONS ===\n\n",
       json{{"answer_style", "Answer briefly."}, {"about_user", "I am a nurse in Bergen."}, {"source", "settings"}}},
      {"settings, answer style only", "Use metric units.", "", std::nullopt, false,
       "=== THE USER'S INSTRUCTIONS ===\nHow the user wants you to answer:\nUse metric units.\n"
       "=== END OF INSTRUCTIONS ===\n\n",
       json{{"answer_style", "Use metric units."}, {"about_user", ""}, {"source", "settings"}}},
      {"conversation override wins", "Answer briefly.", "I am a nurse.",
       std::make_pair(std::string(""), std::string("Here I am a chess coach.")), false,
       "=== THE USER'S INSTRUCTIONS ===\nWhat the user wants you to know about them:\nHere I am a chess coach.\n"
       "=== END OF INSTRUCTIONS ===\n\n",
       json{{"answer_style", ""}, {"about_user", "Here I am a chess coach."}, {"source", "conversation"}}},
      {"override with both empty sends none", "Answer briefly.", "I am a nurse.",
       std::make_pair(std::string(""), std::string("")), false, "", nullptr},
      {"override cleared: the settings again", "Answer in French.", "",
       std::make_pair(std::string("Answer in German."), std::string("")), true,
       "=== THE USER'S INSTRUCTIONS ===\nHow the user wants you to answer:\nAnswer in French.\n"
       "=== END OF INSTRUCTIONS ===\n\n",
       json{{"answer_style", "Answer in French."}, {"about_user", ""}, {"source", "settings"}}},
  };
  // Each case makes exactly one chat request, and system_prompt_sent counts requests over the
  // whole test, so this index follows them.
  std::size_t turns = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Settings are written in every case, as empty texts for "none", so no case inherits the
    // previous case's texts.
    ASSERT_EQ(set_settings(c.settings_style, c.settings_about)["ok"], true);
    // A fresh conversation per case, so an override from an earlier case cannot apply.
    const std::string id = conversation_with(0, c.name);
    // Stored with the same vector as the default embedding, so it is recalled as Memory 1 in every
    // case.
    memory(id, "Likes long walks", {1.0f, 0.0f});
    if (c.own) {
      ASSERT_EQ(set_own(id, c.own->first, c.own->second)["ok"], true);
    }
    if (c.clear_own_before_turn) {
      ASSERT_EQ(call("clear_conversation_instructions", {{"conversationId", id}})["ok"], true);
    }
    server.enqueue(kChat, FakeResponse::chat_stream({"Sure."}));
    ASSERT_EQ(stream(id, "Plan my week")["ok"], true);

    const std::string sent = system_prompt_sent(turns++);
    // The order is fixed: instructions first, then the base prompt, then the memories section and
    // its closing advice.
    EXPECT_EQ(sent, c.expected_block + std::string(memory::kBaseSystemPrompt) +
                        "\n\n=== RELEVANT MEMORIES FROM PAST CONVERSATIONS ===\n[Memory 1]: Likes long walks\n"
                        "\n=== END OF MEMORIES ===\n\nUse these memories to provide context-aware responses. "
                        "Reference specific details from memories when relevant.");
    // "What the model saw" is what was sent, byte for byte, and says where
    // the instructions came from.
    const json prompt = call("get_reply_prompt", {{"messageId", last_reply_id(id)}});
    ASSERT_EQ(prompt["ok"], true) << prompt.dump();
    EXPECT_EQ(prompt["value"]["system_prompt"], sent);
    // The record names its source, "settings" or "conversation", or is null when nothing was sent.
    EXPECT_EQ(prompt["value"]["instructions"], c.expected_record);
  }
}

TEST_F(CustomInstructions, AReplyKeepsTheInstructionsItWasSentWithAfterTheyChange) {
  const std::string id = conversation_with(0);
  // An override with only an answer style.
  ASSERT_EQ(set_own(id, "Rhyme every answer.", "")["ok"], true);
  server.enqueue(kChat, FakeResponse::chat_stream({"A rhyme"}));
  ASSERT_EQ(stream(id, "Hello")["ok"], true);
  const std::string first_reply = last_reply_id(id);
  // The first chat request of this test.
  const std::string sent = system_prompt_sent(0);

  // Both the override and the settings change after the reply; the prompt stored with the reply
  // must not follow them.
  ASSERT_EQ(set_own(id, "Never rhyme.", "")["ok"], true);
  ASSERT_EQ(set_settings("Be formal.", "")["ok"], true);
  const json prompt = call("get_reply_prompt", {{"messageId", first_reply}});
  EXPECT_EQ(prompt["value"]["system_prompt"], sent);
  // Shows the stored prompt really held the first override, so the equality above is not between
  // two empty texts.
  EXPECT_THAT(sent, HasSubstr("Rhyme every answer."));
}

TEST_F(CustomInstructions, PlainAndImageTurnsCarryThemToo) {
  ASSERT_EQ(set_settings("Answer in one line.", "")["ok"], true);
  const std::string id = conversation_with(0);
  const std::string block =
      "=== THE USER'S INSTRUCTIONS ===\nHow the user wants you to answer:\nAnswer in one line.\n"
      "=== END OF INSTRUCTIONS ===\n\n";
  server.enqueue(kChat, FakeResponse::chat("Fine."));
  ASSERT_EQ(call("send_message", {{"conversationId", id}, {"message", "Hi"}, {"model", "gpt-4o"}})["ok"], true);
  // This conversation has no stored memory, so the base prompt is sent with nothing after it.
  EXPECT_EQ(system_prompt_sent(0), block + std::string(memory::kBaseSystemPrompt));

  server.enqueue(kChat, FakeResponse::chat("A cat."));
  ASSERT_EQ(call("send_message_with_images", {{"conversationId", id},
                                              {"message", "What is this?"},
                                              {"images", {"data:image/png;base64,iVBORw0KGgo="}},
                                              {"model", "gpt-4o"}})["ok"],
            true);
  // The image turn uses the vision prompt as its base, with the same block in front.
  EXPECT_EQ(system_prompt_sent(1), block + std::string(chat::kVisionSystemPrompt));
}

TEST_F(CustomInstructions, TextsAreBoundedByCharactersAndRefusedWithTheFieldNamed) {
  const std::string id = conversation_with(0);
  struct Bound {
    const char* name;
    std::string style, about;
    std::optional<std::string> refusal;  // part of the error text; none: accepted
  };
  const std::string e_acute = "\xC3\xA9";
  std::string long_accents;
  for (int i = 0; i < 1500; ++i) long_accents += e_acute;  // 3,000 bytes, 1,500 characters
  // The bound is 1,500 characters per text, counted after trimming surrounding white space. 1,500
  // two-byte characters pass, and one character more is refused with the field's question in the
  // message.
  const std::vector<Bound> bounds = {
      {"at the bound", std::string(1500, 'a'), std::string(1500, 'b'), std::nullopt},
      {"bound counts characters, not bytes", long_accents, "", std::nullopt},
      {"white space around is not counted", "  \n" + std::string(1500, 'a') + "\n ", "", std::nullopt},
      {"answer style one over", std::string(1501, 'a'), "", "“How should Quillo answer?” is too long: 1501 characters"},
      {"about one over", "", long_accents + "x", "“What should Quillo know about you?” is too long: 1501 characters"},
  };
  for (const Bound& b : bounds) {
    SCOPED_TRACE(b.name);
    // Each text goes through both the settings command and the override command, which share the
    // bound and the wording.
    for (bool own : {false, true}) {
      // Read before every attempt, because accepted texts change what is stored.
      const json before = call("get_conversation_instructions", {{"conversationId", id}})["value"];
      const json reply = own ? set_own(id, b.style, b.about) : set_settings(b.style, b.about);
      if (b.refusal) {
        ASSERT_EQ(reply["ok"], false);
        EXPECT_THAT(reply["error"].get<std::string>(), HasSubstr(*b.refusal));
        // A refusal loses nothing that was stored.
        EXPECT_TRUE(call("get_conversation_instructions", {{"conversationId", id}})["value"] == before);
      } else {
        ASSERT_EQ(reply["ok"], true) << reply.dump();
      }
    }
  }
}

TEST_F(CustomInstructions, TheSettingsTextsAreStoredWithThePreferencesAndAnOverrideWithItsConversation) {
  ASSERT_EQ(call("set_default_model", {{"model", "gpt-4o"}})["ok"], true);
  // Leading and trailing spaces are trimmed, and the inner newline is kept.
  const json stored = set_settings("  Be kind.\nBe brief.  ", "Vegetarian.");
  ASSERT_EQ(stored["ok"], true);
  EXPECT_EQ(stored["value"]["default_model"], "gpt-4o");  // the other preferences stay
  EXPECT_EQ(stored["value"]["answer_style"], "Be kind.\nBe brief.");
  // Reads the preferences file straight from the data folder, showing the texts were written into
  // it beside the default model.
  const auto read = preferences::load(temp.path());
  ASSERT_TRUE(read.ok()) << read.message();
  EXPECT_EQ(read.value().instructions, (Instructions{"Be kind.\nBe brief.", "Vegetarian."}));

  const std::string id = conversation_with(0);
  // The conversation part is null until an override is set, while the settings part is still
  // reported.
  EXPECT_EQ(call("get_conversation_instructions", {{"conversationId", id}})["value"],
            json({{"conversation", nullptr}, {"settings", {{"answer_style", "Be kind.\nBe brief."},
                                                            {"about_user", "Vegetarian."}}}}));
  ASSERT_EQ(set_own(id, "Shout.", "")["ok"], true);
  EXPECT_EQ(call("get_conversation_instructions", {{"conversationId", id}})["value"]["conversation"],
            json({{"answer_style", "Shout."}, {"about_user", ""}}));

  const json unknown = set_own("no-such-conversation", "x", "y");
  EXPECT_EQ(unknown["ok"], false);
  // An override for a conversation that does not exist is refused, not stored.
  EXPECT_EQ(unknown["error"], "Conversation not found");

  // Deleting the conversation also removes its override row, counted straight from the table.
  ASSERT_EQ(call("delete_conversation", {{"id", id}})["ok"], true);
  const std::size_t rows = with_db([](db::Database& db) {
    auto conn = db.acquire();
    auto counted = db::query_all<std::int64_t>(*conn.value(), "SELECT count(*) AS n FROM conversation_instructions",
                                               [](db::Row& row) { return row.integer("n"); });
    return static_cast<std::size_t>(counted.value().front());
  });
  EXPECT_EQ(rows, 0u);
}

TEST_F(CustomInstructions, ADamagedPreferencesFileMeansNoSettingsInstructions) {
  ASSERT_EQ(set_settings("Answer briefly.", "")["ok"], true);
  {
    std::ofstream out(temp.path() / preferences::kFileName, std::ios::trunc);
    out << R"({"answer_style": 7})";
  }
  const std::string id = conversation_with(0);
  server.enqueue(kChat, FakeResponse::chat("Ok."));
  ASSERT_EQ(call("send_message", {{"conversationId", id}, {"message", "Hi"}, {"model", "gpt-4o"}})["ok"], true);
  // With the file unreadable, the prompt is the base prompt alone, with no settings block.
  EXPECT_EQ(system_prompt_sent(0), std::string(memory::kBaseSystemPrompt));
  // The damage is reported by get_preferences rather than replaced by defaults.
  EXPECT_EQ(call("get_preferences", json::object())["ok"], false);
}

}  // namespace
}  // namespace quillo::instructions
