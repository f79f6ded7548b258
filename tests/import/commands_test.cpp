// The import commands in the composed core: the real router, runtime and
// database lock, progress events, Cancel, and one import at a time.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "core/core.h"
#include "export_fixtures.h"
#include "support/page_recorder.h"
#include "support/temp_dir.h"

namespace quillo::import {
namespace {

namespace fs = std::filesystem;
namespace fx = quillo::testing;
using ojson = nlohmann::ordered_json;

// Each test starts its own Core over a fresh temporary folder; the recorder keeps every message it
// sends to the page, and a string keeps its log.
class ImportCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The core's data lives in a data subfolder of the temporary folder. A failed start is a fatal
    // failure in SetUp, so the test body does not run.
    auto started = core::Core::start(dir_.path() / "data", page_.sink(), log_);
    ASSERT_TRUE(started.ok()) << started.message();
    core_ = std::move(started).value();
  }

  // Writes `conversations` straight threads of `turns` messages each, with ids c0, c1, … and
  // update times 1000 + i, so the last one written is the newest. The count in the file name keeps
  // exports of different sizes apart.
  fs::path write_export(int conversations, int turns) {
    const fs::path path = dir_.path() / ("export-" + std::to_string(conversations) + ".json");
    nlohmann::json list = nlohmann::json::array();
    for (int i = 0; i < conversations; ++i) {
      list.push_back(fx::linear_conversation("c" + std::to_string(i), "Talk " + std::to_string(i), 1000 + i, turns));
    }
    fx::write_text(path, list.dump());
    return path;
  }

  // Payloads of import_progress events, in the order the page received them; the value() defaults
  // skip messages that lack a kind or event member.
  std::vector<ojson> progress_events() {
    std::vector<ojson> out;
    for (const auto& m : page_.messages()) {
      if (m.value("kind", "") == "event" && m.value("event", "") == "import_progress") out.push_back(m["payload"]);
    }
    return out;
  }

  fx::TempDir dir_;
  fx::PageRecorder page_;
  std::ostringstream log_;
  std::unique_ptr<core::Core> core_;
};

TEST_F(ImportCommands, ImportsSendsProgressAndAnswersTheSummary) {
  const fs::path path = write_export(40, 4);
  auto reply = page_.call(*core_, "import_conversations", {{"path", path.string()}}, std::chrono::seconds(60));
  ASSERT_EQ(reply.value("ok", false), true) << reply.dump();
  // 40 conversations of 4 messages each give 160 messages.
  EXPECT_EQ(reply["value"]["imported"], 40);
  EXPECT_EQ(reply["value"]["messages"], 160);
  EXPECT_EQ(reply["value"]["cancelled"], false);
  const auto events = progress_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["imported"], 40);
  // The last progress event reports the whole file read.
  EXPECT_EQ(events.back()["bytesRead"], events.back()["bytesTotal"]);
  auto list = page_.call(*core_, "get_conversations");
  ASSERT_EQ(list["value"].size(), 40u);
  EXPECT_EQ(list["value"][0]["title"], "Talk 39");  // the newest update first

  auto relative = page_.call(*core_, "import_conversations", {{"path", "export.json"}});
  // The default of true makes a reply without an ok member fail the check too.
  EXPECT_EQ(relative.value("ok", true), false);
}

// Cancel between conversations: the answer says so, and every conversation
// that is in the database is whole. Other commands are answered meanwhile
// (the lock is released between conversations).
TEST_F(ImportCommands, CancelStopsBetweenWholeConversationsAndOneRunsAtATime) {
  // 3000 conversations of 6 messages keep the import running long enough for the calls below to
  // arrive while it works.
  const fs::path path = write_export(3000, 6);
  // send does not wait; the reply to this id is only collected after Cancel.
  const auto id = page_.send(*core_, "import_conversations", {{"path", path.string()}});
  // Wait until some conversations are in.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls every 20 ms for the first progress event and gives up after 60 seconds.
  while (progress_events().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto during = page_.call(*core_, "get_conversations", ojson::object(), std::chrono::seconds(10));
  EXPECT_EQ(during.value("ok", false), true);
  // One import at a time.
  auto second = page_.call(*core_, "import_conversations", {{"path", path.string()}});
  EXPECT_EQ(second.value("ok", true), false);
  EXPECT_EQ(second.value("error", ""), "An import is already running");
  auto cancel = page_.call(*core_, "cancel_import");
  // true: an import was running when Cancel arrived.
  EXPECT_EQ(cancel["value"], true);
  auto reply = page_.wait_reply(id, std::chrono::seconds(60));
  ASSERT_TRUE(reply.has_value());
  ASSERT_EQ(reply->value("ok", false), true) << reply->dump();
  EXPECT_EQ((*reply)["value"]["cancelled"], true);
  const auto imported = (*reply)["value"]["imported"].get<int>();
  EXPECT_LT(imported, 3000);
  auto list = page_.call(*core_, "get_conversations");
  // The list holds exactly the conversations the reply counts, and each of them has all 6 of its
  // messages.
  ASSERT_EQ(list["value"].size(), static_cast<std::size_t>(imported));
  for (const auto& c : list["value"]) {
    auto messages = page_.call(*core_, "get_messages", {{"conversationId", c["id"]}});
    ASSERT_EQ(messages["value"].size(), 6u) << c.dump();
  }
  EXPECT_EQ(page_.call(*core_, "cancel_import")["value"], false);  // nothing runs now
}

}  // namespace
}  // namespace quillo::import
