// The thread of one exported conversation: which branch, which messages,
// which parts, which times; and the conversations skipped whole.
#include "import/conversation_thread.h"

#include <gtest/gtest.h>

#include "export_fixtures.h"

namespace quillo::import {
namespace {

namespace fx = quillo::testing;
using json = nlohmann::json;

// Finds nothing for any pointer, so every image part counts as missing.
const ImageLookup kNoImages = [](std::string_view) { return std::optional<std::string>(); };

// When the conversation is skipped, build_thread gives a reason string instead of a thread. This
// helper then fails the current test and returns an empty thread, so later assertions still run.
// When left is given, it receives the counts of what was left out.
ThreadConversation thread_of(const json& conversation, const ImageLookup& images = kNoImages, LeftOut* left = nullptr) {
  auto result = build_thread(conversation, images, 1'000);
  if (auto* reason = std::get_if<std::string>(&result.value)) {
    ADD_FAILURE() << "skipped: " << *reason;
    return {};
  }
  if (left) *left = result.left_out;
  return std::get<ThreadConversation>(result.value);
}

// Flattens the messages to "role: content" lines, so a whole thread compares in one assertion.
std::vector<std::string> contents(const ThreadConversation& thread) {
  std::vector<std::string> out;
  for (const auto& m : thread.messages) out.push_back(m.role + ": " + m.content);
  return out;
}

// An edit and a regeneration: the first child of each fork is the old
// branch, and the current node sits at the end of the last ones.
TEST(ImportThread, FollowsTheCurrentNodeNotTheFirstChild) {
  // The arguments are id, title, created, updated and current node, then nodes as id, parent,
  // children, role, content and time. Climbing parents from u2b gives a1c, u1b and root, so u1a,
  // a1a and the sibling a1b are off the thread. The root holds no message and adds nothing.
  const json c = fx::conversation(
      "c1", "Branches", 100, 200, "u2b",
      {{"root", "", {"u1a", "u1b"}, "", nullptr},
       {"u1a", "root", {"a1a"}, "user", fx::text_content("first wording"), 101.0},
       {"a1a", "u1a", {}, "assistant", fx::text_content("answer to first wording"), 102.0},
       {"u1b", "root", {"a1b", "a1c"}, "user", fx::text_content("edited wording"), 103.0},
       {"a1b", "u1b", {}, "assistant", fx::text_content("answer one"), 104.0},
       {"a1c", "u1b", {"u2b"}, "assistant", fx::text_content("regenerated answer"), 105.0},
       {"u2b", "a1c", {}, "user", fx::text_content("follow-up"), 106.0}});
  const auto thread = thread_of(c);
  EXPECT_EQ(contents(thread),
            (std::vector<std::string>{"user: edited wording", "assistant: regenerated answer", "user: follow-up"}));
  EXPECT_EQ(thread.source_id, "c1");
  EXPECT_EQ(thread.title, "Branches");
  EXPECT_EQ(thread.created_at, 100);
  EXPECT_EQ(thread.updated_at, 200);
  // The thread ends at the current node itself.
  EXPECT_EQ(thread.messages.back().node_id, "u2b");
}

TEST(ImportThread, LeavesOutHiddenSystemAndToolMessagesAndUnknownContent) {
  // Hidden by its metadata flag, so it is left out even though its role is user.
  fx::Node hidden_context{"h", "s", {"u"}, "user", fx::text_content("about me: secret profile"), 2.0};
  hidden_context.metadata = {{"is_visually_hidden_from_conversation", true}};
  fx::Node weightless{"w", "t", {"a"}, "assistant", fx::text_content("an invisible node"), 5.0};
  // A weight of 0 hides the node too; with the flagged node it makes the two "hidden messages".
  weightless.weight = 0.0;
  // From the current node a, the path runs back through w, t, th, u, h and s. Only u and a hold
  // visible text of a kept role.
  const json c = fx::conversation(
      "c2", "Hidden", 1, 9, "a",
      {{"root", "", {"s"}, "", nullptr},
       {"s", "root", {"h"}, "system", fx::text_content("You are ChatGPT"), 1.0},
       hidden_context,
       {"u", "h", {"th"}, "user", fx::text_content("hello"), 3.0},
       {"th", "u", {"t"}, "assistant", json{{"content_type", "thoughts"}, {"thoughts", json::array()}}, 4.0},
       {"t", "th", {"w"}, "tool", fx::text_content("tool output"), 4.5},
       weightless,
       {"a", "w", {}, "assistant", fx::text_content("hi there"), 6.0}});
  LeftOut left;
  const auto thread = thread_of(c, kNoImages, &left);
  EXPECT_EQ(contents(thread), (std::vector<std::string>{"user: hello", "assistant: hi there"}));
  // The counts are kept per reason: one thoughts content, two hidden nodes, one system message and
  // one tool message.
  EXPECT_EQ(left, (LeftOut{{"content type thoughts", 1},
                           {"hidden messages", 2},
                           {"system messages", 1},
                           {"tool messages", 1}}));
}

TEST(ImportThread, CodeAndExecutionOutputBecomeFencedCode) {
  const json c = fx::conversation(
      "c3", "Code", 1, 9, "o",
      {{"root", "", {"u"}, "", nullptr},
       {"u", "root", {"k"}, "user", fx::text_content("run it"), 1.0},
       {"k", "u", {"o"}, "assistant", json{{"content_type", "code"}, {"language", "python"}, {"text", "print('```')"}}, 2.0},
       {"o", "k", {}, "assistant", json{{"content_type", "execution_output"}, {"text", "```\n"}}, 3.0}});
  const auto thread = thread_of(c);
  // Three messages: the user's, then the code node and its output, both as assistant messages.
  ASSERT_EQ(thread.messages.size(), 3u);
  // The fence is longer than any run of backticks inside.
  EXPECT_EQ(thread.messages[1].content, "````python\nprint('```')\n````");
  // The output's own trailing newline ends the text inside the fence, and no second newline is
  // added before the closing fence.
  EXPECT_EQ(thread.messages[2].content, "````\n```\n````");
}

TEST(ImportThread, NullTimesTakeTheTimeBeforeAndNeverGoBack) {
  // Built with zero times, then overwritten below with a fractional start and a null update time
  // and title.
  json c = fx::conversation("c4", "", 0, 0, "c",
                            {{"root", "", {"a"}, "", nullptr},
                             {"a", "root", {"b"}, "user", fx::text_content("one"), nullptr},
                             {"b", "a", {"c"}, "assistant", fx::text_content("two"), 500.0},
                             {"c", "b", {}, "user", fx::text_content("three"), 400.0}});
  // 300.5 is cut to the whole second 300. That value serves as created_at and as the time of the
  // first message, whose own time is null.
  c["create_time"] = 300.5;
  c["update_time"] = nullptr;
  c["title"] = nullptr;
  const auto thread = thread_of(c);
  ASSERT_EQ(thread.messages.size(), 3u);
  EXPECT_EQ(thread.messages[0].timestamp, 300);  // null: the conversation's start
  EXPECT_EQ(thread.messages[1].timestamp, 500);
  EXPECT_EQ(thread.messages[2].timestamp, 500);  // earlier than the one before
  EXPECT_EQ(thread.created_at, 300);
  EXPECT_EQ(thread.updated_at, 500);  // no update time: the last message's
  EXPECT_EQ(thread.title, kUntitled);
}

TEST(ImportThread, MultimodalImagesFoundOrNoted) {
  // There are four parts: an image the lookup finds, the question text, an image the lookup lacks,
  // and an audio transcription that is not kept.
  json parts = json::array(
      {json{{"content_type", "image_asset_pointer"}, {"asset_pointer", "file-service://file-Present1"}},
       "what is in these two pictures?",
       json{{"content_type", "image_asset_pointer"}, {"asset_pointer", "sediment://file_0000missing"}},
       json{{"content_type", "audio_transcription"}, {"text", "spoken"}}});
  const json c = fx::conversation("c5", "Pictures", 1, 2, "u",
                                  {{"root", "", {"u"}, "", nullptr},
                                   {"u", "root", {}, "user", json{{"content_type", "multimodal_text"}, {"parts", parts}}, 1.0}});
  std::vector<std::string> asked;
  LeftOut left;
  const auto thread = thread_of(
      c,
      [&](std::string_view pointer) -> std::optional<std::string> {
        // Records every pointer asked for, so the count below shows which parts reached the
        // lookup.
        asked.emplace_back(pointer);
        // The lookup gets the full pointer and compares its file id, the same id that
        // file_id_of_entry takes from an archive name.
        if (file_id_of_pointer(pointer) == "file-Present1") return "export/file-Present1-photo.png";
        return std::nullopt;
      },
      &left);
  ASSERT_EQ(thread.messages.size(), 1u);
  ASSERT_EQ(thread.messages[0].images.size(), 1u);
  EXPECT_EQ(thread.messages[0].images[0].archive_name, "export/file-Present1-photo.png");
  // The text keeps its place and the missing image becomes the note after a blank line. The found
  // image goes into images, not into the text.
  EXPECT_EQ(thread.messages[0].content, "what is in these two pictures?\n\n" + std::string(kMissingImageNote));
  // Asked once per image part; the text and the audio part never reach the lookup.
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_EQ(left, (LeftOut{{"content type audio_transcription", 1}, {"image not in the export", 1}}));
}

TEST(ImportThread, FileIdsOfEntriesAndPointersMatch) {
  // The id is the name up to the dash that follows the id itself. A name with nothing after
  // "file-", or without a file prefix, has no id.
  EXPECT_EQ(file_id_of_entry("file-AbC123-IMG_0001.jpeg"), "file-AbC123");
  EXPECT_EQ(file_id_of_entry("file_00000000a1b2-4c7d.png"), "file_00000000a1b2");
  EXPECT_EQ(file_id_of_entry("conversations.json"), std::nullopt);
  EXPECT_EQ(file_id_of_entry("file-.png"), std::nullopt);
  // A pointer's id is what follows its scheme, so an archive entry and the pointer to it give
  // equal ids.
  EXPECT_EQ(file_id_of_pointer("file-service://file-AbC123"), "file-AbC123");
  EXPECT_EQ(file_id_of_pointer("sediment://file_00000000a1b2"), "file_00000000a1b2");
}

// Broken trees are skipped whole, with the reason.
TEST(ImportThread, BrokenTreesAreSkippedWithTheirReason) {
  // Each node is the other's parent, so climbing from the current node never reaches a root.
  const std::vector<fx::Node> loop = {{"a", "b", {"b"}, "user", fx::text_content("x"), 1.0},
                                      {"b", "a", {"a"}, "assistant", fx::text_content("y"), 2.0}};
  // b's parent is not in the mapping.
  const std::vector<fx::Node> orphan = {{"b", "gone", {}, "assistant", fx::text_content("y"), 2.0}};
  const std::vector<fx::Node> fine = {{"root", "", {"a"}, "", nullptr},
                                      {"a", "root", {}, "user", fx::text_content("x"), 1.0}};
  json no_id = fx::conversation("", "t", 1, 2, "a", fine);
  // The id field is erased outright, not set to null.
  no_id.erase("id");
  json only_system = fx::conversation("s", "t", 1, 2, "a",
                                      {{"root", "", {"a"}, "", nullptr},
                                       {"a", "root", {}, "system", fx::text_content("x"), 1.0}});
  // A mapping that is a list holds no nodes by id, so the current node cannot be found in it.
  json not_object_mapping = fx::conversation("m", "t", 1, 2, "a", fine);
  not_object_mapping["mapping"] = json::array();
  const std::vector<std::pair<json, std::string_view>> cases = {
      {fx::conversation("loop", "t", 1, 2, "a", loop), kCycle},
      {fx::conversation("orphan", "t", 1, 2, "b", orphan), kMissingParent},
      {fx::conversation("nowhere", "t", 1, 2, "zzz", fine), kNoCurrentNode},
      {no_id, kNoId},
      {only_system, kNoMessages},
      {not_object_mapping, kNoCurrentNode},
  };
  for (const auto& [conversation, reason] : cases) {
    // Called directly, because thread_of fails the test on any skip.
    auto result = build_thread(conversation, kNoImages, 0);
    const auto* got = std::get_if<std::string>(&result.value);
    ASSERT_NE(got, nullptr) << reason;
    EXPECT_EQ(*got, reason);
  }
  // The id may come as conversation_id alone.
  json by_conversation_id = fx::conversation("", "t", 1, 2, "a", fine);
  // With id null, conversation_id is the only id the conversation carries.
  by_conversation_id["id"] = nullptr;
  by_conversation_id["conversation_id"] = "only-this";
  EXPECT_EQ(thread_of(by_conversation_id).source_id, "only-this");
}

}  // namespace
}  // namespace quillo::import
