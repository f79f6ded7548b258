// Memories proposed from imported conversations, in the composed core: a real
// SQLite file, the import command to bring conversations in, and the fake
// provider answering the summary and embedding requests (and recording when
// each arrived).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "core/core.h"
#include "export_fixtures.h"
#include "support/provider_setup.h"

namespace quillo::proposals {
namespace {

namespace fs = std::filesystem;
namespace fx = quillo::testing;
using ojson = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Arrival {
  std::string path;
  Clock::time_point at;
};

class Proposals : public ::testing::Test {
 protected:
  void SetUp() override {
    install_handler();
    address_.emplace(server_.base_url());
    start_core();
  }

  void install_handler() {
    server_.set_handler([this](const fx::RecordedRequest& request) -> std::optional<fx::FakeResponse> {
      int number;
      std::optional<fx::FakeResponse> scripted_chat;
      {
        std::lock_guard guard(mutex_);
        arrivals_.push_back({request.path, Clock::now()});
        max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
        number = static_cast<int>(arrivals_.size());
        scripted_chat = chat_answer_;
      }
      // Held a moment, so that two requests made at once would overlap here.
      std::this_thread::sleep_for(5ms);
      std::optional<fx::FakeResponse> answer;
      if (request.path == fx::kChatPath) {
        answer = scripted_chat ? *scripted_chat : fx::FakeResponse::chat("Proposed fact " + std::to_string(number));
      } else if (request.path == fx::kEmbeddingsPath) {
        answer = fx::FakeResponse::embedding({0.25f, 0.5f, static_cast<float>(number)});
      }
      std::lock_guard guard(mutex_);
      --in_flight_;
      return answer;
    });
  }

  // A new core on a new data folder, the provider's records forgotten.
  void restart_fresh(const std::string& data_name, std::optional<fx::FakeResponse> chat_answer) {
    core_.reset();
    server_.reset();
    {
      std::lock_guard guard(mutex_);
      arrivals_.clear();
      chat_answer_ = std::move(chat_answer);
    }
    install_handler();
    data_name_ = data_name;
    start_core();
  }

  void TearDown() override {
    core_.reset();
    address_.reset();
  }

  void start_core() {
    core::Core::Options options;
    options.worker_count = 4;
    options.proposal_interval = interval_;
    auto started = core::Core::start(dir_.path() / data_name_, page_.sink(), log_, options);
    ASSERT_TRUE(started.ok()) << started.message();
    core_ = std::move(started).value();
  }

  fs::path database_file() const { return dir_.path() / data_name_ / core::kDatabaseFileName; }

  ojson call(const std::string& command, const ojson& args = ojson::object()) {
    return page_.call(*core_, command, args, 20s);
  }

  // Imports conversations titled by name with that many messages each.
  void import(const std::vector<std::pair<std::string, int>>& conversations) {
    nlohmann::json list = nlohmann::json::array();
    int update = 1000;
    for (const auto& [title, messages] : conversations) {
      list.push_back(fx::linear_conversation("src-" + title, title, update++, messages));
    }
    const fs::path path = dir_.path() / "export.json";
    fx::write_text(path, list.dump());
    auto reply = page_.call(*core_, "import_conversations", {{"path", path.string()}}, 60s);
    ASSERT_EQ(reply.value("ok", false), true) << reply.dump();
  }

  std::string conversation_id(const std::string& title) {
    const ojson listed = call("get_conversations");
    for (const auto& c : listed["value"]) {
      if (c["title"] == title) return c["id"];
    }
    ADD_FAILURE() << "no conversation " << title;
    return {};
  }

  ojson memories_of(const std::string& title) {
    return call("get_memories", {{"conversationId", conversation_id(title)}})["value"];
  }

  ojson progress() { return call("get_memory_proposals")["value"]; }

  // Polls until the run is no longer under way (or `until` holds).
  ojson wait_until(const std::function<bool(const ojson&)>& until, std::chrono::seconds limit = 60s) {
    const auto deadline = Clock::now() + limit;
    ojson now = progress();
    while (!until(now) && Clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      now = progress();
    }
    return now;
  }
  ojson wait_finished() {
    return wait_until([](const ojson& p) { return p.value("running", true) == false; });
  }

  std::vector<Arrival> arrivals() {
    std::lock_guard guard(mutex_);
    return arrivals_;
  }
  std::size_t summary_requests() { return server_.requests(fx::kChatPath).size(); }

  // The transcript lines of each summary request, in order.
  std::vector<std::vector<std::string>> summarised_stretches() {
    std::vector<std::vector<std::string>> out;
    for (const auto& request : server_.requests(fx::kChatPath)) {
      const std::string user = request.json()["messages"][1]["content"].get<std::string>();
      const std::string marker = "\n\nConversation:\n";
      out.push_back(fx::split_lines(user.substr(user.find(marker) + marker.size())));
    }
    return out;
  }

  std::chrono::milliseconds interval_{1};
  std::string data_name_ = "data";
  fx::FakeOpenAIServer server_;
  fx::TempDir dir_;
  fx::PageRecorder page_;
  std::ostringstream log_;
  std::unique_ptr<core::Core> core_;

 private:
  std::optional<fx::ProviderAddress> address_;
  std::mutex mutex_;
  std::optional<fx::FakeResponse> chat_answer_;
  std::vector<Arrival> arrivals_;
  int in_flight_ = 0;
  int max_in_flight_ = 0;

 protected:
  int max_in_flight() {
    std::lock_guard guard(mutex_);
    return max_in_flight_;
  }
};

// A long conversation gives one proposal per stretch of twenty messages, each
// stored switched off and to review; a conversation too short gives none; a
// conversation that was not imported is left alone.
TEST_F(Proposals, OneSwitchedOffProposalPerStretchOfImportedConversationsOnly) {
  fx::store_plain_key(database_file(), "sk-proposals");
  import({{"Long", 45}, {"Exact", 20}, {"Single", 1}});
  // Typed here, not imported: proposals never touch it.
  auto own = call("create_conversation", {{"title", "Own"}});
  ASSERT_EQ(own.value("ok", false), true) << own.dump();

  auto started = call("propose_memories");
  ASSERT_EQ(started.value("ok", false), true) << started.dump();
  EXPECT_EQ(started["value"]["total"], 3);
  const ojson done = wait_finished();
  EXPECT_EQ(done["message"], "Done");
  EXPECT_EQ(done["done"], 3);
  EXPECT_EQ(done["failed"], 0);
  EXPECT_EQ(done["proposed"], 4);
  EXPECT_EQ(done["toReview"], 4);
  EXPECT_EQ(done["unproposed"], 0);

  // Each summary request condensed one stretch, in order, never more than twenty.
  const auto stretches = summarised_stretches();
  ASSERT_EQ(stretches.size(), 4u);
  std::multiset<std::string> firsts_and_lasts;
  for (const auto& lines : stretches) {
    ASSERT_FALSE(lines.empty());
    EXPECT_LE(lines.size(), 20u);
    firsts_and_lasts.insert(lines.front() + " .. " + lines.back() + " (" + std::to_string(lines.size()) + ")");
  }
  EXPECT_EQ(firsts_and_lasts, (std::multiset<std::string>{
                                  "user: Long message 1 .. assistant: Long message 20 (20)",
                                  "user: Long message 21 .. assistant: Long message 40 (20)",
                                  "user: Long message 41 .. user: Long message 45 (5)",
                                  "user: Exact message 1 .. assistant: Exact message 20 (20)",
                              }));

  const ojson long_memories = memories_of("Long");
  ASSERT_EQ(long_memories.size(), 3u);
  std::vector<int> covered;
  for (const auto& memory : long_memories) {
    EXPECT_EQ(memory["is_active"], false) << memory.dump();
    EXPECT_EQ(memory["to_review"], true) << memory.dump();
    covered.push_back(memory["last_message_index"]);
  }
  EXPECT_EQ(covered, (std::vector<int>{19, 39, 44}));
  EXPECT_EQ(memories_of("Exact").size(), 1u);
  EXPECT_TRUE(memories_of("Single").empty());
  EXPECT_TRUE(memories_of("Own").empty());

  // Nothing is left to propose: a second request is refused and asks nothing.
  auto again = call("propose_memories");
  EXPECT_EQ(again.value("ok", true), false);
  EXPECT_EQ(again.value("error", ""), "Every imported conversation already has its proposals");
  EXPECT_EQ(summary_requests(), 4u);
}

// Keep switches on and clears the mark; Discard deletes; a memory not to
// review is refused by both; the "all" forms touch only memories to review,
// of one conversation or of all.
TEST_F(Proposals, KeepAndDiscardOneByOneAndAllAtOnce) {
  fx::store_plain_key(database_file(), "sk-proposals");
  import({{"Review", 100}, {"Other", 20}});
  ASSERT_EQ(call("propose_memories").value("ok", false), true);
  ASSERT_EQ(wait_finished()["proposed"], 6);
  ojson listed = memories_of("Review");
  ASSERT_EQ(listed.size(), 5u);
  const std::string kept = listed[0]["id"], discarded = listed[1]["id"];

  EXPECT_EQ(call("keep_memory", {{"id", kept}}).value("ok", false), true);
  EXPECT_EQ(call("discard_memory", {{"id", discarded}}).value("ok", false), true);
  for (const auto& [command, id] : std::vector<std::pair<std::string, std::string>>{
           {"keep_memory", kept}, {"discard_memory", kept}, {"keep_memory", discarded}, {"discard_memory", "nope"}}) {
    auto refused = call(command, {{"id", id}});
    EXPECT_EQ(refused.value("error", ""), "This memory is not waiting for review") << command << " " << id;
  }
  listed = memories_of("Review");
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0]["id"], kept);
  EXPECT_EQ(listed[0]["is_active"], true);
  EXPECT_EQ(listed[0]["to_review"], false);
  EXPECT_EQ(progress()["toReview"], 4);

  // Switching a memory on or off by hand decides it too: neither a memory
  // to review switched on, nor a kept one switched off again, is discarded
  // by Discard all.
  const std::string switched_on = listed[1]["id"].get<std::string>();
  ASSERT_EQ(call("toggle_memory_active", {{"id", switched_on}, {"isActive", true}}).value("ok", false), true);
  ASSERT_EQ(call("toggle_memory_active", {{"id", kept}, {"isActive", false}}).value("ok", false), true);
  EXPECT_EQ(progress()["toReview"], 3);
  EXPECT_EQ(call("keep_all_memories", {{"conversationId", conversation_id("Other")}})["value"], 1);
  EXPECT_EQ(progress()["toReview"], 2);
  EXPECT_EQ(call("discard_all_memories", {{"conversationId", ""}})["value"], 2);
  listed = memories_of("Review");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], kept);
  EXPECT_EQ(listed[0]["is_active"], false);
  EXPECT_EQ(listed[1]["id"], switched_on);
  EXPECT_EQ(listed[1]["is_active"], true);
  EXPECT_EQ(listed[1]["to_review"], false);
  const ojson other = memories_of("Other");
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0]["is_active"], true);
  EXPECT_EQ(other[0]["to_review"], false);
  EXPECT_EQ(call("keep_all_memories", {{"conversationId", ""}})["value"], 0);
  EXPECT_EQ(progress()["toReview"], 0);

  // What was discarded stays covered: the conversation's last stretch (to
  // message 99) went with Discard all, and "Generate Memory" finds nothing
  // new to condense instead of asking the provider again.
  const std::size_t asked = summary_requests();
  EXPECT_EQ(call("generate_memory", {{"conversationId", conversation_id("Review")}}).value("error", ""),
            "No new messages since last memory");
  EXPECT_EQ(summary_requests(), asked);
}

// One request at a time, and a pause of the interval between a stretch's
// last request and the next stretch's first (timed where the provider
// received them, so a slow machine only spreads them further).
TEST_F(Proposals, PacedOneRequestAtATime) {
  core_.reset();
  interval_ = 150ms;
  start_core();
  fx::store_plain_key(database_file(), "sk-proposals");
  import({{"Paced", 60}, {"Other", 40}});
  ASSERT_EQ(call("propose_memories").value("ok", false), true);
  EXPECT_EQ(wait_finished()["proposed"], 5);

  const auto seen = arrivals();
  ASSERT_EQ(seen.size(), 10u);
  EXPECT_EQ(max_in_flight(), 1);
  std::size_t fewest_apart = 0;
  for (std::size_t i = 0; i + 1 < seen.size(); i += 2) {
    EXPECT_EQ(seen[i].path, fx::kChatPath);
    EXPECT_EQ(seen[i + 1].path, fx::kEmbeddingsPath);
    if (i + 2 < seen.size()) {
      const auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(seen[i + 2].at - seen[i + 1].at);
      EXPECT_GE(pause, interval_) << "between stretch " << i / 2 << " and the next";
      if (pause >= interval_) ++fewest_apart;
    }
  }
  // Requests in any window one interval long: at most one stretch's two.
  std::size_t most_in_a_window = 0;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    std::size_t in_window = 0;
    for (std::size_t j = i; j < seen.size() && seen[j].at - seen[i].at < interval_; ++j) ++in_window;
    most_in_a_window = std::max(most_in_a_window, in_window);
  }
  EXPECT_LE(most_in_a_window, 2u);
  EXPECT_EQ(fewest_apart, 4u);
}

// Quitting mid-run and starting again goes on with what is left, by itself,
// and nothing is proposed twice.
TEST_F(Proposals, ResumesAfterARestartWithoutDoingAnythingTwice) {
  core_.reset();
  interval_ = 200ms;
  start_core();
  fx::store_plain_key(database_file(), "sk-proposals");
  import({{"A", 40}, {"B", 40}, {"C", 40}, {"D", 40}});
  ASSERT_EQ(call("propose_memories").value("ok", false), true);
  const ojson midway = wait_until([](const ojson& p) { return p.value("proposed", 0) >= 2; });
  ASSERT_GE(midway["proposed"], 2);
  core_.reset();  // quits while the run is under way
  const std::size_t requests_before = summary_requests();
  ASSERT_LT(requests_before, 8u) << "the run ended before the restart";

  start_core();
  const ojson done = wait_until([](const ojson& p) { return p.value("message", "") == "Done"; });
  EXPECT_EQ(done["running"], false);
  EXPECT_EQ(done["done"], 4);
  std::set<std::pair<std::string, int>> stretches;
  std::size_t memories = 0;
  for (const std::string title : {"A", "B", "C", "D"}) {
    const ojson listed = memories_of(title);
    for (const auto& memory : listed) {
      ++memories;
      stretches.insert({title, memory["last_message_index"].get<int>()});
      EXPECT_EQ(memory["to_review"], true);
    }
  }
  EXPECT_EQ(memories, 8u);
  EXPECT_EQ(stretches.size(), 8u);  // each stretch once
  // At most the stretch that was being made when the core stopped is asked again.
  EXPECT_LE(summary_requests(), 9u);
}

// Cancel stops after the stretch under way, stays stopped across a restart,
// and a later request goes on where it stopped.
TEST_F(Proposals, CancelStopsAndStaysStoppedUntilAskedAgain) {
  core_.reset();
  interval_ = 200ms;
  start_core();
  fx::store_plain_key(database_file(), "sk-proposals");
  import({{"A", 40}, {"B", 40}, {"C", 40}});
  ASSERT_EQ(call("propose_memories").value("ok", false), true);
  wait_until([](const ojson& p) { return p.value("proposed", 0) >= 1; });
  EXPECT_EQ(call("cancel_memory_proposals")["value"], true);
  const ojson stopped = wait_finished();
  EXPECT_EQ(stopped["message"], "Cancelled");
  EXPECT_GT(stopped["cancelled"].get<int>(), 0);
  const std::size_t asked = summary_requests();
  EXPECT_LT(asked, 6u);

  core_.reset();
  start_core();
  // Start-up's own check runs before this answer (the lock serves in order).
  const ojson after_restart = progress();
  EXPECT_EQ(after_restart["running"], false);
  EXPECT_EQ(after_restart["pending"], 0);
  std::this_thread::sleep_for(interval_ * 3);
  EXPECT_EQ(summary_requests(), asked);
  EXPECT_EQ(call("cancel_memory_proposals")["value"], false);

  ASSERT_EQ(call("propose_memories").value("ok", false), true);
  EXPECT_EQ(wait_finished()["message"], "Done");
  std::set<std::pair<std::string, int>> stretches;
  for (const std::string title : {"A", "B", "C"}) {
    const ojson listed = memories_of(title);
    for (const auto& memory : listed) stretches.insert({title, memory["last_message_index"].get<int>()});
  }
  EXPECT_EQ(stretches.size(), 6u);
  EXPECT_LE(summary_requests(), 6u);
}

// What stops the run at once, with a message that says why, leaving the rest
// cancelled rather than pending.
TEST_F(Proposals, StopsOnAMissingKeyOrAUsedUpQuota) {
  struct Case {
    bool with_key;
    std::optional<fx::FakeResponse> chat;
    std::string message_has;
    std::size_t summary_requests;
  };
  const std::vector<Case> cases = {
      {false, std::nullopt, "Stopped: no API key configured", 0},
      {true,
       fx::FakeResponse::error(429, "You exceeded your current quota, please check your plan and billing details.",
                               "insufficient_quota", "insufficient_quota"),
       "Stopped: Failed to generate summary: You exceeded your current quota", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message_has);
    restart_fresh("data-" + std::to_string(&c - cases.data()), c.chat);
    if (c.with_key) fx::store_plain_key(database_file(), "sk-proposals");
    import({{"A", 40}, {"B", 40}});
    ASSERT_EQ(call("propose_memories").value("ok", false), true);
    const ojson stopped = wait_finished();
    EXPECT_NE(stopped["message"].get<std::string>().find(c.message_has), std::string::npos) << stopped.dump();
    EXPECT_EQ(stopped["pending"], 0);
    EXPECT_EQ(stopped["cancelled"], 2);
    EXPECT_EQ(summary_requests(), c.summary_requests);
    EXPECT_EQ(progress()["toReview"], 0);
  }
}

}  // namespace
}  // namespace quillo::proposals
