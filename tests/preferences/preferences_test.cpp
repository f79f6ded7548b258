// The preferences file in a real data folder, the page's commands through
// the composed core, and the automatic memory switch obeyed by the memory
// trigger of a real turn against the fake provider.
#include "preferences/preferences.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "chat/chat_fixture.h"
#include "support/page_recorder.h"
#include "support/temp_dir.h"

namespace quillo::preferences {
namespace {

using json = nlohmann::ordered_json;
using quillo::testing::PageRecorder;
using quillo::testing::TempDir;

// Writes the text as raw bytes in binary mode, so damaged or non-JSON content reaches the file
// unchanged.
void write_file(const std::filesystem::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

// Sorting the names makes the comparison independent of directory order, so a stray temporary file
// beside preferences.json shows up as a mismatch.
std::vector<std::string> folder_entries(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A folder without the file loads successfully with the defaults rather than failing.
TEST(PreferencesFile, MissingFileGivesTheDefaults) {
  TempDir temp;
  auto loaded = load(temp.path());
  ASSERT_TRUE(loaded.ok()) << loaded.message();
  EXPECT_EQ(loaded.value().default_model, "gpt-4o-mini");
  EXPECT_TRUE(loaded.value().auto_memories);
  EXPECT_EQ(loaded.value().appearance, Appearance::System);
}

TEST(PreferencesFile, SavedValuesComeBackAndTheFileIsPrivateAndAlone) {
  TempDir temp;
  // Fields are given in order: model, automatic-memory switch, appearance. The two-field form used
  // later leaves appearance at its default.
  const Preferences chosen{"gpt-4.1", false, Appearance::Dark};
  ASSERT_TRUE(save(temp.path(), chosen).ok());
  auto loaded = load(temp.path());
  ASSERT_TRUE(loaded.ok()) << loaded.message();
  EXPECT_EQ(loaded.value(), chosen);

  struct stat info{};
  ASSERT_EQ(::stat((temp.path() / kFileName).c_str(), &info), 0);
  // Only the permission bits are compared: read and write for the owner, nothing for group or
  // others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The temporary file was renamed, not left beside it.
  EXPECT_EQ(folder_entries(temp.path()), std::vector<std::string>{"preferences.json"});

  // A second save replaces the first whole.
  ASSERT_TRUE(save(temp.path(), Preferences{"o3-mini", true}).ok());
  EXPECT_EQ(load(temp.path()).value(), (Preferences{"o3-mini", true}));
  EXPECT_EQ(folder_entries(temp.path()), std::vector<std::string>{"preferences.json"});
}

TEST(PreferencesFile, DamagedFilesAreReportedAndReadAsTheDefaults) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  // Each damaged text makes load fail with a message containing the phrase, while load_or_defaults
  // turns every such failure into a default Preferences. Appearance names are matched exactly, so
  // "Dark" is refused. The too-large text is kMaxFileBytes of letters plus its JSON wrapping, so
  // it is over the limit.
  const std::vector<Case> cases = {
      {"not JSON", "{\"default_model\": ", "not valid JSON"},
      {"not an object", "[1, 2]", "does not hold an object"},
      {"model of the wrong kind", R"({"default_model": 5})", "not text"},
      {"model with a bad character", R"({"default_model": "gpt 4o\n"})", "character"},
      {"empty model", R"({"default_model": ""})", "model name is needed"},
      {"switch of the wrong kind", R"({"auto_memories": "no"})", "not true or false"},
      {"appearance of the wrong kind", R"({"appearance": true})", "appearance is not text"},
      {"unknown appearance", R"({"appearance": "Dark"})", "system, light or dark"},
      {"too large", "{\"x\": \"" + std::string(kMaxFileBytes, 'a') + "\"}", "too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    write_file(temp.path() / kFileName, c.text);
    auto loaded = load(temp.path());
    ASSERT_FALSE(loaded.ok());
    EXPECT_THAT(loaded.message(), ::testing::HasSubstr(c.error));
    EXPECT_EQ(load_or_defaults(temp.path()), Preferences{});
  }
}

TEST(PreferencesFile, UnknownMembersAreIgnoredAndMissingOnesKeepTheirDefaults) {
  TempDir temp;
  // later_setting is skipped, and the missing model and appearance keep their defaults.
  write_file(temp.path() / kFileName, R"({"auto_memories": false, "later_setting": [1]})");
  auto loaded = load(temp.path());
  ASSERT_TRUE(loaded.ok()) << loaded.message();
  EXPECT_EQ(loaded.value(), (Preferences{"gpt-4o-mini", false}));
}

TEST(PreferencesFile, ADirectoryInItsPlaceIsAnErrorNotACrash) {
  TempDir temp;
  // A directory where the file belongs makes both load and save report failure.
  std::filesystem::create_directory(temp.path() / kFileName);
  EXPECT_FALSE(load(temp.path()).ok());
  EXPECT_FALSE(save(temp.path(), Preferences{}).ok());
}

// start composes a Core on the temporary folder, wired to the recorder's sink and a log stream.
// call sends one page command and returns its JSON reply, which holds ok together with value or
// error.
class PreferencesThroughTheCore : public ::testing::Test {
 protected:
  void start() {
    auto started = core::Core::start(temp_.path(), page_.sink(), log_);
    ASSERT_TRUE(started.ok()) << started.message();
    core_ = std::move(started).value();
  }
  json call(const std::string& command, const json& args = json::object()) {
    return page_.call(*core_, command, args);
  }

  TempDir temp_;
  PageRecorder page_;
  std::ostringstream log_;
  std::unique_ptr<core::Core> core_;
};

TEST_F(PreferencesThroughTheCore, ChangesAreStoredAndSurviveARestart) {
  start();
  // Successful preference commands answer with the whole preferences object, appearance written as
  // lower-case text.
  EXPECT_EQ(call("get_preferences")["value"], (json{{"default_model", "gpt-4o-mini"}, {"auto_memories", true}, {"appearance", "system"}}));

  auto model = call("set_default_model", {{"model", "gpt-4.1-mini"}});
  ASSERT_EQ(model["ok"], true) << model.dump();
  EXPECT_EQ(model["value"], (json{{"default_model", "gpt-4.1-mini"}, {"auto_memories", true}, {"appearance", "system"}}));
  auto off = call("set_auto_memories", {{"enabled", false}});
  ASSERT_EQ(off["ok"], true) << off.dump();
  EXPECT_EQ(off["value"], (json{{"default_model", "gpt-4.1-mini"}, {"auto_memories", false}, {"appearance", "system"}}));

  auto dark = call("set_appearance", {{"appearance", "dark"}});
  ASSERT_EQ(dark["ok"], true) << dark.dump();
  EXPECT_EQ(dark["value"], (json{{"default_model", "gpt-4.1-mini"}, {"auto_memories", false}, {"appearance", "dark"}}));

  // Destroying the core and starting a new one on the same folder shows the changes were written
  // to the file, not only held in memory.
  core_.reset();
  start();
  EXPECT_EQ(call("get_preferences")["value"], (json{{"default_model", "gpt-4.1-mini"}, {"auto_memories", false}, {"appearance", "dark"}}));
}

TEST_F(PreferencesThroughTheCore, BadValuesAreRefusedAndChangeNothing) {
  start();
  // A valid model is set first, so the final check can show that none of the refused attempts
  // changed it.
  ASSERT_EQ(call("set_default_model", {{"model", "o3"}})["ok"], true);
  // Refused in turn: an empty name, one byte over kMaxModelBytes, a path with slashes, a number,
  // and a missing member.
  const std::vector<json> refused = {
      json{{"model", ""}},
      json{{"model", std::string(kMaxModelBytes + 1, 'a')}},
      json{{"model", "../../etc/passwd"}},
      json{{"model", 42}},
      json::object(),
  };
  for (const auto& args : refused) {
    SCOPED_TRACE(args.dump());
    auto answer = call("set_default_model", args);
    EXPECT_EQ(answer["ok"], false) << answer.dump();
  }
  // The text "false" is not a boolean and is refused.
  EXPECT_EQ(call("set_auto_memories", {{"enabled", "false"}})["ok"], false);
  ASSERT_EQ(call("set_appearance", {{"appearance", "light"}})["ok"], true);
  // Appearance names must be one of the exact lower-case words; other case, empty text, a number
  // or a missing member are refused.
  for (const auto& args : {json{{"appearance", "sepia"}}, json{{"appearance", ""}}, json{{"appearance", "LIGHT"}},
                           json{{"appearance", 1}}, json::object()}) {
    SCOPED_TRACE(args.dump());
    auto answer = call("set_appearance", args);
    EXPECT_EQ(answer["ok"], false) << answer.dump();
  }
  EXPECT_EQ(call("get_preferences")["value"], (json{{"default_model", "o3"}, {"auto_memories", true}, {"appearance", "light"}}));
}

TEST_F(PreferencesThroughTheCore, ADamagedFileIsReportedAndTheNextChangeRepairsIt) {
  // The file is damaged before start. The core still starts, get_preferences reports the parse
  // error, and the next change writes a whole file from the defaults plus that one change.
  write_file(temp_.path() / kFileName, "not json at all");
  start();
  auto damaged = call("get_preferences");
  EXPECT_EQ(damaged["ok"], false);
  EXPECT_THAT(damaged["error"].get<std::string>(), ::testing::HasSubstr("not valid JSON"));
  ASSERT_EQ(call("set_auto_memories", {{"enabled", false}})["ok"], true);
  EXPECT_EQ(call("get_preferences")["value"], (json{{"default_model", "gpt-4o-mini"}, {"auto_memories", false}, {"appearance", "system"}}));
}

TEST_F(PreferencesThroughTheCore, ChangesMadeAtTheSameTimeAllLand) {
  start();
  // Both switches flipped together, many times: no change is lost to
  // another's read-modify-write.
  std::vector<std::uint64_t> sent;
  // send returns at once with an id, so all forty commands can be in progress together; replies
  // are gathered by id afterwards.
  for (int i = 0; i < 20; ++i) {
    sent.push_back(page_.send(*core_, "set_default_model", {{"model", "model-" + std::to_string(i)}}));
    sent.push_back(page_.send(*core_, "set_auto_memories", {{"enabled", i % 2 == 0}}));
  }
  for (auto id : sent) {
    auto reply = page_.wait_reply(id, std::chrono::seconds(10));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ((*reply)["ok"], true) << reply->dump();
  }
  // The last value of each was written by some command; the file is whole.
  auto stored = load(temp_.path());
  ASSERT_TRUE(stored.ok()) << stored.message();
  // Only the prefix is checked, because which model command finished last depends on scheduling.
  EXPECT_THAT(stored.value().default_model, ::testing::StartsWith("model-"));
}

}  // namespace
}  // namespace quillo::preferences

namespace quillo::chat {
namespace {

// The memory trigger on the twentieth message, with the switch off and on.
class AutoMemorySwitch : public ChatTest {
 protected:
  // The second option is zero, so a memory job, if one were started, would run without delay, as
  // the first test below relies on.
  ChatOptions options() const override { return ChatOptions{std::chrono::hours(1), 0ms}; }
  void SetUp() override {
    ChatTest::SetUp();
    // Every chat and embedding request gets a fixed answer, so the turn and any memory job can
    // complete.
    server.set_default(kChat, FakeResponse::chat("Noted."));
    server.set_default(kEmbeddings, FakeResponse::embedding({0.5f, 0.25f}));
  }
};

TEST_F(AutoMemorySwitch, SwitchedOffTheTwentiethMessageStartsNoMemoryJob) {
  store_key(kTestKey);
  // The switch is saved to the file before the turn. The conversation already holds 18 messages,
  // so this message and its reply bring the count to twenty, where the trigger fires.
  ASSERT_TRUE(preferences::save(temp.path(), preferences::Preferences{"gpt-4o-mini", false}).ok());
  const std::string id = conversation_with(18);

  auto [reply, lines] = call_logged("send_message", json{{"conversationId", id}, {"message", "last"}, {"model", "gpt-4o"}});
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_THAT(lines, ::testing::Contains("[AUTO-MEMORY] Skipped: automatic memories are switched off"));
  EXPECT_THAT(lines, ::testing::Not(::testing::Contains("[AUTO-MEMORY] Triggering auto-generation")));
  // A job would have run at once (no delay) and asked for an embedding.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(server.requests(kEmbeddings).empty());
  EXPECT_TRUE(memories(id).empty());
}

TEST_F(AutoMemorySwitch, SwitchedOnTheSameTurnMakesAMemory) {
  store_key(kTestKey);
  ASSERT_TRUE(preferences::save(temp.path(), preferences::Preferences{"gpt-4o-mini", true}).ok());
  const std::string id = conversation_with(18);

  auto [reply, lines] = call_logged("send_message", json{{"conversationId", id}, {"message", "last"}, {"model", "gpt-4o"}});
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_THAT(lines, ::testing::Contains("[AUTO-MEMORY] Triggering auto-generation"));
  // The memory job runs after the reply has been returned, so the test waits for its embedding
  // request before counting memories.
  ASSERT_TRUE(wait_for_requests(kEmbeddings, 1));
  EXPECT_EQ(memories(id).size(), 1u);
}

}  // namespace
}  // namespace quillo::chat
