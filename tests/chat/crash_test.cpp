// Crash safety: a process running the chat commands is killed with SIGKILL
// in the middle of a streamed reply and in the middle of an automatic memory
// job, then started again on the same file.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "db/database.h"
#include "fake_openai/fake_openai.h"
#include "support/provider_setup.h"
#include "support/temp_dir.h"

extern char** environ;

namespace quillo::chat {
namespace {

using json = nlohmann::ordered_json;
using quillo::testing::FakeOpenAIServer;
using quillo::testing::FakeResponse;
using quillo::testing::RecordedRequest;
using namespace std::chrono_literals;

constexpr const char* kChat = quillo::testing::kChatPath;
constexpr const char* kEmbeddings = quillo::testing::kEmbeddingsPath;

class CrashSafety : public ::testing::Test {
 protected:
  void SetUp() override { address.emplace(server.base_url()); }
  void TearDown() override {
    if (child > 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
    address.reset();
  }

  std::string file() const { return (temp.path() / "quillo_default.db").string(); }

  // A conversation of `count` messages and a key, written by the app's own
  // store before any child runs.
  std::string prepare(std::size_t count) {
    auto opened = db::Database::open(file());
    EXPECT_TRUE(opened.ok()) << opened.message();
    auto conversation = opened.value()->create_conversation("Crash");
    for (std::size_t i = 0; i < count; ++i) {
      EXPECT_TRUE(opened.value()->create_message(conversation.value().id, i % 2 ? "assistant" : "user",
                                                 "m" + std::to_string(i)).ok());
    }
    quillo::testing::store_plain_key(file(), "sk-crash-test");
    return conversation.value().id;
  }

  void start(const std::string& command, const std::string& conversation_id, const std::string& message,
             bool linger) {
    std::vector<std::string> args{CHAT_CRASH_CHILD, temp.path().string(), command, conversation_id, message};
    if (linger) args.push_back("--linger");
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    child = pid;
    child_for_hooks = pid;
  }

  // Waits for the child to end; the raw wait status.
  int wait_child(std::chrono::seconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
      pid_t done = ::waitpid(child, &status, WNOHANG);
      if (done == child) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the child did not end in time";
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    child = -1;
    return status;
  }

  // Kills the child from a provider hook, so it dies mid-request.
  void kill_child() { ::kill(child_for_hooks.load(), SIGKILL); }

  std::vector<std::vector<std::string>> query(const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    sqlite3* handle = nullptr;
    EXPECT_EQ(sqlite3_open(file().c_str(), &handle), SQLITE_OK);
    sqlite3_busy_timeout(handle, 10000);  // the child may be writing
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(handle, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(handle);
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        auto text = sqlite3_column_text(statement, i);
        row.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
      }
      rows.push_back(row);
    }
    sqlite3_finalize(statement);
    sqlite3_close(handle);
    return rows;
  }

  // What a restart finds: the app's own start-up opens the file (migration
  // ledger checked, a hot journal rolled back), then SQLite checks it.
  void expect_sound_after_restart() {
    auto reopened = db::Database::open(file());
    ASSERT_TRUE(reopened.ok()) << reopened.message();
    EXPECT_EQ(query("PRAGMA integrity_check"), (std::vector<std::vector<std::string>>{{"ok"}}));
  }

  std::vector<std::vector<std::string>> messages(const std::string& id) {
    return query("SELECT role, content FROM messages WHERE conversation_id = '" + id +
                 "' ORDER BY timestamp, rowid");
  }

  FakeOpenAIServer server;
  std::optional<quillo::testing::ProviderAddress> address;
  testing::TempDir temp;
  pid_t child = -1;
  std::atomic<pid_t> child_for_hooks{-1};
};

TEST_F(CrashSafety, KilledMidStreamKeepsTheUserMessageAndNoPartialReply) {
  const std::string id = prepare(0);
  server.set_default(kEmbeddings, FakeResponse::embedding({0.1f, 0.2f}));
  FakeResponse stream = FakeResponse::chat_stream({"This", " reply", " never", " ends", " well"});
  stream.before_chunk = [this](std::size_t index) {
    if (index == 4) kill_child();  // three fragments are out
  };
  server.enqueue(kChat, stream);

  start("send_message_streaming", id, "Tell me a story", false);
  child_for_hooks = child;
  const int status = wait_child();
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

  expect_sound_after_restart();
  EXPECT_EQ(messages(id), (std::vector<std::vector<std::string>>{{"user", "Tell me a story"}}));

  // Started again on the same file, the next turn works and sends the
  // stranded message as history.
  server.enqueue(kChat, FakeResponse::chat_stream({"Once", " upon"}));
  start("send_message_streaming", id, "Again", false);
  const int again = wait_child();
  ASSERT_TRUE(WIFEXITED(again) && WEXITSTATUS(again) == 0) << "status " << again;
  EXPECT_EQ(messages(id), (std::vector<std::vector<std::string>>{
                              {"user", "Tell me a story"}, {"user", "Again"}, {"assistant", "Once upon"}}));
  expect_sound_after_restart();
}

TEST_F(CrashSafety, KilledMidMemoryJobStoresNoMemory) {
  // Kill points of the job: as the summary is asked for, and between the
  // summary and the insert (as its embedding is asked for).
  for (const std::string kill_at : {kChat, kEmbeddings}) {
    SCOPED_TRACE(kill_at);
    const std::string id = prepare(18);
    auto answer = [this](bool kill_in_job, const std::string& kill_path) {
      return [this, kill_in_job, kill_path](const RecordedRequest& request) -> std::optional<FakeResponse> {
        const bool summary = request.body.find("Conversation:\\n") != std::string::npos;
        if (request.path == kChat && !summary) return FakeResponse::chat("Noted.");
        if (kill_in_job && request.path == kill_path) kill_child();
        if (request.path == kChat) return FakeResponse::chat("A summary");
        return FakeResponse::embedding({0.5f});
      };
    };
    server.set_handler(answer(true, kill_at));

    start("send_message", id, "m18", true);
    const int status = wait_child();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

    expect_sound_after_restart();
    const std::string memories_of_id = "SELECT last_message_index FROM memories WHERE conversation_id = '" + id + "'";
    EXPECT_EQ(messages(id).size(), 20u);
    EXPECT_EQ(messages(id).back(), (std::vector<std::string>{"assistant", "Noted."}));
    EXPECT_TRUE(query(memories_of_id).empty());

    // Started again, the next turn's job makes the memory the killed one
    // could not, covering every message.
    server.set_handler(answer(false, ""));
    start("send_message", id, "m20", true);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (query(memories_of_id).empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    ::kill(child, SIGKILL);
    wait_child();
    expect_sound_after_restart();
    EXPECT_EQ(query(memories_of_id), (std::vector<std::vector<std::string>>{{"21"}}));
  }
}

}  // namespace
}  // namespace quillo::chat
