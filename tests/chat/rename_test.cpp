// rename_conversation and the title job: a name the user gives is stored
// with its mark and no automatic title replaces it, whether the name came
// before the first exchange or while the title request was still open.
#include <future>

#include "app/conversation_name.h"
#include "app/storage_commands.h"
#include "chat_fixture.h"

namespace quillo::chat {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Request payload for send_message in these tests; the model is fixed.
json turn(const std::string& conversation_id, const std::string& message) {
  return json{{"conversationId", conversation_id}, {"message", message}, {"model", "gpt-4o"}};
}

// The zero first delay lets the title job run at once, and the hour-long second delay keeps memory
// jobs from running during a test.
class RenameTest : public ChatTest {
 protected:
  ChatOptions options() const override { return ChatOptions{std::chrono::milliseconds(0), std::chrono::hours(1)}; }

  // Registers the storage commands on the same router so rename_conversation can be called; their
  // log output goes to file_log.
  void SetUp() override {
    ChatTest::SetUp();
    app::register_storage_commands(*router, file_log);
  }

  json rename(const std::string& id, const std::string& title) {
    return call("rename_conversation", json{{"id", id}, {"title", title}});
  }

  // Reads the stored mark that tells whether the title came from the user.
  bool marked_by_hand(const std::string& id) {
    return with_db([&](db::Database& db) { return db.title_set_by_hand(id).value(); });
  }

  // A title request is recognised by its shape: exactly two messages, the first being the title
  // system prompt.
  std::size_t title_requests() {
    std::size_t count = 0;
    for (const auto& request : server.requests(kChat)) {
      auto sent = request.json()["messages"];
      if (sent.size() == 2 && sent[0]["content"] == "You generate short conversation titles.") ++count;
    }
    return count;
  }

  std::ostringstream file_log;
};

// The name is trimmed, inner newlines and tabs become spaces, non-ASCII text is kept, and the
// length limit is checked after trimming. So 100 spaces on each side of the longest name still
// pass, while one letter over is refused with both counts (121 against 120).
TEST_F(RenameTest, StoresTheCheckedNameOrRefusesItWithAClearText) {
  const std::string longest(app::kLongestConversationName, 'n');
  struct Case {
    std::string given;
    std::optional<std::string> stored;  // none: refused
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {"Trip plans", "Trip plans", ""},
      {"  \t Trip plans \n", "Trip plans", ""},
      {"first line\nsecond\tpart", "first line second part", ""},
      {"Ünïcödé 日本 ✓", "Ünïcödé 日本 ✓", ""},
      {longest, longest, ""},
      {"", std::nullopt, "cannot be blank"},
      {" \n\t\u3000 ", std::nullopt, "cannot be blank"},
      {longest + "n", std::nullopt, "at most 120 characters (this one has 121)"},
      {std::string(100, ' ') + longest + std::string(100, ' '), longest, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    // Each case starts from a fresh conversation titled "Before", so a refused name can be shown
    // to leave the title and the mark untouched.
    const std::string id = conversation_with(0, "Before");
    auto reply = rename(id, c.given);
    if (c.stored) {
      ASSERT_EQ(reply["ok"], true) << reply.dump();
      EXPECT_EQ(reply["value"]["id"], id);
      EXPECT_EQ(reply["value"]["title"], *c.stored);
      EXPECT_EQ(title_of(id), *c.stored);
      EXPECT_TRUE(marked_by_hand(id));
    } else {
      ASSERT_EQ(reply["ok"], false) << reply.dump();
      EXPECT_THAT(reply["error"].get<std::string>(), HasSubstr(c.error_part));
      EXPECT_EQ(title_of(id), "Before");
      EXPECT_FALSE(marked_by_hand(id));
    }
  }
  // A well-formed id that no conversation has gets its own error text.
  auto unknown = rename("00000000-0000-4000-8000-000000000000", "Name");
  EXPECT_EQ(unknown["ok"], false);
  EXPECT_EQ(unknown["error"], "That conversation no longer exists");
  // A request with no title field is refused; only the failure is checked.
  auto missing = call("rename_conversation", json{{"id", "x"}});
  EXPECT_EQ(missing["ok"], false);
}

// A rename before the first exchange makes the title job log a skip without ever sending a
// request; the default response would answer any stray title request.
TEST_F(RenameTest, ANameGivenBeforeTheFirstExchangeAsksForNoTitle) {
  store_key(kTestKey);
  const std::string id = conversation_with(0, "New Conversation");
  ASSERT_EQ(rename(id, "My Rome notes")["ok"], true);
  server.enqueue(kChat, FakeResponse::chat("Rome is lovely."));
  server.set_default(kChat, FakeResponse::chat("Should Not Be Asked"));

  StdoutTap out;
  ASSERT_EQ(call("send_message", turn(id, "Plan a trip to Rome"))["ok"], true);
  ASSERT_TRUE(out.wait_for("[AUTO-TITLE] Skipped: the title was set by hand\n")) << out.text();
  out.stop();
  EXPECT_THAT(out.lines(), Not(::testing::Contains(HasSubstr("Generating title"))));
  // A later first exchange elsewhere, whose title comes in, shows that
  // nothing was left waiting for the renamed one (jobs run in order).
  const std::string other = conversation_with(0);
  server.enqueue(kChat, FakeResponse::chat("Hi."));
  server.enqueue(kChat, FakeResponse::chat("Greetings"));
  ASSERT_EQ(call("send_message", turn(other, "Hello"))["ok"], true);
  EXPECT_EQ(wait_for_title(other, "Greetings"), "Greetings");
  // Only the other conversation's title request was sent.
  EXPECT_EQ(title_requests(), 1u);
  EXPECT_EQ(title_of(id), "My Rome notes");
}

// The rename lands while the title answer is held back: the job still logs the generated title,
// then keeps the user's name.
TEST_F(RenameTest, ANameGivenWhileTheTitleRequestIsOpenIsKept) {
  store_key(kTestKey);
  const std::string id = conversation_with(0, "New Conversation");
  server.enqueue(kChat, FakeResponse::chat("Rome is lovely."));
  // The title answer is held back until the rename has been stored.
  std::promise<void> renamed;
  std::shared_future<void> renamed_done = renamed.get_future().share();
  FakeResponse title = FakeResponse::chat("Trip to Rome");
  // A single chunk equal to the body makes before_chunk run once, just before the answer is sent.
  title.chunks = std::vector<std::string>{title.body};
  // Waits at most 20 seconds, so a failed rename cannot hang the server thread forever.
  title.before_chunk = [renamed_done](std::size_t) { renamed_done.wait_for(20s); };
  server.enqueue(kChat, title);

  StdoutTap out;
  ASSERT_EQ(call("send_message", turn(id, "Plan a trip to Rome"))["ok"], true);
  // The second chat request is the title request, so it is open before the rename is made.
  ASSERT_TRUE(wait_for_requests(kChat, 2));
  auto reply = rename(id, "Mine");
  // Released only after rename returned, so the rename is stored before the title answer arrives.
  renamed.set_value();
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  ASSERT_TRUE(out.wait_for("[AUTO-TITLE] Kept the title set by hand\n")) << out.text();
  out.stop();
  EXPECT_THAT(out.text(), HasSubstr("[AUTO-TITLE] Generated: Trip to Rome\n"));
  EXPECT_EQ(title_of(id), "Mine");
}

// An automatic title leaves the mark unset, and a later rename still sets it.
TEST_F(RenameTest, AnAutomaticTitleCanStillBeRenamedAfterwards) {
  store_key(kTestKey);
  const std::string id = conversation_with(0, "New Conversation");
  server.enqueue(kChat, FakeResponse::chat("Rome is lovely."));
  server.enqueue(kChat, FakeResponse::chat("Trip to Rome"));
  ASSERT_EQ(call("send_message", turn(id, "Plan a trip to Rome"))["ok"], true);
  ASSERT_EQ(wait_for_title(id, "Trip to Rome"), "Trip to Rome");
  EXPECT_FALSE(marked_by_hand(id));
  ASSERT_EQ(rename(id, "Rome, my way")["ok"], true);
  EXPECT_EQ(title_of(id), "Rome, my way");
  EXPECT_TRUE(marked_by_hand(id));
}

}  // namespace
}  // namespace quillo::chat
