/*
 * Tests the core's start-up, the web sandbox probe, the data-folder write check and the page
 * command channel, each against a real temporary folder and SQLite file. Start tests call
 * Core::start with a folder, a PageRecorder sink and a log stream, then check the files made or
 * the exact failure text. Checks that need another user or a seccomp filter run in a forked child
 * that sends its answer back as text over a pipe, so the test process keeps its own privileges and
 * syscall rules. The CoreCommands fixture starts one core per test and sends JSON invocations
 * through PageRecorder, checking the ok/value/error replies the page receives.
 */
#include "core/core.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <functional>
#include <sstream>

#include "core/data_folder.h"
#include "core/sandbox_probe.h"
#include "support/page_recorder.h"
#include "support/temp_dir.h"

namespace quillo::core {
namespace {

using json = nlohmann::ordered_json;
using quillo::testing::PageRecorder;
using quillo::testing::TempDir;

// Reads the file as raw bytes through rdbuf, so a database file can be compared byte for byte
// before and after a refused start.
std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Opens its own SQLite connection, outside the core, to plant rows the core would not write. It
// closes that connection before returning so the next Core::start sees the change. ASSERT_EQ in
// this void helper ends only the helper, not the test.
void exec_sql(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  // The SQLite error text, when there is one, becomes the failure message; sqlite3_free accepts a
  // null pointer, so the free below needs no check.
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

// The data folder lies two levels below the temporary folder, so start must create the missing
// parents as well. The log must hold exactly one line, the database path.
TEST(CoreStart, FirstStartCreatesTheFolderAndTheDatabase) {
  TempDir temp;
  // The path has two folders that do not yet exist.
  auto data_dir = temp.path() / "nested" / "com.quillo.app";
  PageRecorder page;
  std::ostringstream log;
  auto core = Core::start(data_dir, page.sink(), log);
  ASSERT_TRUE(core.ok()) << core.message();
  EXPECT_TRUE(std::filesystem::is_regular_file(data_dir / "quillo_default.db"));
  EXPECT_EQ(log.str(), "Database path: " + (data_dir / "quillo_default.db").string() + "\n");
}

TEST(CoreStart, StopsWithTheFixedTexts) {
  TempDir temp;
  PageRecorder page;
  std::ostringstream log;

  // No data directory at all: start must stop with this exact text.
  auto none = Core::start(std::nullopt, page.sink(), log);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.message(), "Failed to get app data directory");

  // A regular file sits where a parent folder is needed, so creating the folder fails. Only the
  // message's prefix is fixed, so only the prefix is compared.
  std::ofstream(temp.path() / "blocker") << "a file where a folder should be";
  auto blocked = Core::start(temp.path() / "blocker" / "com.quillo.app", page.sink(), log);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.message().rfind("Failed to create app data directory: ", 0), 0u) << blocked.message();

  // A lone 0xFF byte can never be valid UTF-8, so this path is not text; start must fail with a
  // message that contains "required value is missing".
  auto not_text = Core::start(temp.path() / "bad\xff" / "com.quillo.app", page.sink(), log);
  ASSERT_FALSE(not_text.ok());
  EXPECT_NE(not_text.message().find("required value is missing"), std::string::npos);
}

// Runs `check` in a child process after `prepare` and answers its text.
std::string in_child(const std::function<bool()>& prepare, const std::function<std::string()>& check) {
  // The pipe carries the child's answer to the parent: the child writes to channel[1] and the
  // parent reads channel[0].
  int channel[2];
  EXPECT_EQ(::pipe(channel), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(channel[0]);
    // If prepare fails, the child exits with status 2 and writes nothing, so the parent's status
    // check below fails and the answer is empty. _exit skips the copied process's exit handlers
    // and test teardown.
    if (!prepare()) ::_exit(2);
    const std::string text = check();
    const ssize_t ignored = ::write(channel[1], text.data(), text.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(channel[1]);
  // The parent closed its own write end first; without that, read would never see end of file,
  // because one write end would stay open.
  std::string text;
  char buffer[512];
  // Reads until end of file, which comes when the child exits and its write end closes.
  for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(channel[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child that exited with 2, or was killed, fails the test here.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return text;
}

// A child that cannot write what root could: it becomes "nobody" when the
// test runs as root.
std::string in_unprivileged_child(const std::function<std::string()>& check) {
  // If the process is not root, prepare succeeds without changing anything. As root it drops the
  // group before the user, because once setuid has run the process may no longer call setgid.
  return in_child([] { return ::geteuid() != 0 || (::setgid(65534) == 0 && ::setuid(65534) == 0); }, check);
}

// A child whose unshare() calls fail with EPERM, as on a system that allows
// no unprivileged user namespaces (or inside a chroot).
bool forbid_unshare() {
  // A four-step seccomp program: load the syscall number, and if it is __NR_unshare fall through
  // to return EPERM; otherwise skip one step and allow the call.
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_unshare, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  // The program length is the number of filter instructions, here 4.
  struct sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
  ::unsetenv(kSandboxOffVariable);
  // PR_SET_NO_NEW_PRIVS must be set first, or an unprivileged process may not install a filter.
  // Clearing the sandbox-off variable above makes the probe really try unshare.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TEST(SandboxProbe, PassesWhereTheSandboxRunsAndSaysWhatToAllowWhereNot) {
  // Turns the probe's result into "ok" or its failure text, so it can cross the pipe as plain
  // text.
  auto probe_text = [] {
    auto probed = probe_web_sandbox();
    return probed.ok() ? std::string("ok") : probed.message();
  };
  // The web engine's sandbox runs on this machine (the end-to-end tests need it).
  EXPECT_EQ(in_child([] { return ::unsetenv(kSandboxOffVariable) == 0; }, probe_text), "ok");
  // With unshare refused, the probe must fail with this fixed opening; only the opening is
  // compared, and the whole message must fit on one line.
  const std::string refused = in_child(forbid_unshare, probe_text);
  EXPECT_EQ(refused.rfind("Quillo cannot start: the web engine's sandbox cannot run here: creating a user namespace "
                          "failed (Operation not permitted). An administrator can allow unprivileged user namespaces",
                          0),
            0u)
      << refused;
  EXPECT_EQ(refused.find('\n'), std::string::npos) << "one line";
  // An administrator who switched the sandbox off has nothing to be told.
  EXPECT_EQ(in_child([] { return forbid_unshare() && ::setenv(kSandboxOffVariable, "1", 1) == 0; }, probe_text), "ok");
}

// The folder and database are made by a first start in the parent, and the connection is closed at
// the end of the block. Children then try to start as an unprivileged user, so the permission bits
// below take effect even when the suite runs as root.
TEST(CoreStart, AFolderOrDatabaseThatCannotBeWrittenStopsWithOneClearLine) {
  TempDir temp;
  const auto data_dir = temp.path() / "com.quillo.app";
  {
    PageRecorder page;
    std::ostringstream log;
    ASSERT_TRUE(Core::start(data_dir, page.sink(), log).ok());
  }
  const auto database = data_dir / "quillo_default.db";
  // Reachable but not writable by the child.
  std::filesystem::permissions(temp.path(), std::filesystem::perms(0755));
  std::filesystem::permissions(data_dir, std::filesystem::perms(0555));
  std::filesystem::permissions(database, std::filesystem::perms(0444));
  // Both failure messages end with this same advice.
  const std::string what_to_do = ": make it writable, or start Quillo with XDG_DATA_HOME set to a writable folder";
  // Each attempt runs in its own child, so a failed start leaves no core behind in the test
  // process.
  auto start_text = [&] {
    PageRecorder page;
    std::ostringstream log;
    auto started = Core::start(data_dir, page.sink(), log);
    return started.ok() ? std::string("started") : started.message();
  };

  // The folder is checked before the database: with both read-only, only the folder is named.
  EXPECT_EQ(in_unprivileged_child(start_text),
            "The data folder is read-only (Permission denied): " + data_dir.string() + what_to_do);

  // With the folder writable and the database still 0444, the database is named instead.
  std::filesystem::permissions(data_dir, std::filesystem::perms(0777));
  EXPECT_EQ(in_unprivileged_child(start_text),
            "The database file is read-only (Permission denied): " + database.string() + what_to_do);
  // The write check makes probe files whose names begin with ".quillo-write-check"; after a
  // refused start none may remain in the folder.
  EXPECT_EQ(std::vector<std::string>{}, [&] {
    std::vector<std::string> probes;
    for (const auto& entry : std::filesystem::directory_iterator(data_dir)) {
      if (entry.path().filename().string().starts_with(".quillo-write-check")) probes.push_back(entry.path());
    }
    return probes;
  }()) << "no probe file is left behind";

  // Writable again: the start goes ahead.
  std::filesystem::permissions(database, std::filesystem::perms(0666));
  // This calls check_data_folder_writable directly rather than a full start, and it must pass once
  // the database is 0666 again.
  EXPECT_EQ(in_unprivileged_child([&] {
              return core::check_data_folder_writable(data_dir, database).ok() ? std::string("ok") : std::string("no");
            }),
            "ok");
}

TEST(CoreStart, UnknownLedgerVersionStopsAndLeavesTheFileAlone) {
  TempDir temp;
  PageRecorder page;
  std::ostringstream log;
  { ASSERT_TRUE(Core::start(temp.path(), page.sink(), log).ok()); }
  auto file = temp.path() / "quillo_default.db";
  // Plants a migration row with version 999, a version this build does not know. The failed start
  // must name that version and leave the file's bytes unchanged.
  exec_sql(file,
           "INSERT INTO _schema_migrations (version, description, success, checksum, execution_time) "
           "VALUES (999, 'from a newer build', 1, x'00', 0)");
  // This snapshot of the bytes is compared after the refused start, to prove nothing was written.
  const std::string before = file_bytes(file);
  auto again = Core::start(temp.path(), page.sink(), log);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.message().rfind("Failed to initialize database: ", 0), 0u) << again.message();
  EXPECT_NE(again.message().find("999"), std::string::npos);
  EXPECT_EQ(file_bytes(file), before);
}

// Every test gets a fresh folder and a fresh core.
class CoreCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = Core::start(temp_.path(), page_.sink(), log_);
    ASSERT_TRUE(started.ok()) << started.message();
    core_ = std::move(started).value();
  }

  // Sends one invocation through the recorder and answers the JSON reply the page would get.
  json call(const std::string& command, const json& args = json::object()) {
    return page_.call(*core_, command, args);
  }

  // Members are destroyed in reverse order, so core_ goes before the log stream and recorder it
  // was started with, and the folder is removed last.
  TempDir temp_;
  PageRecorder page_;
  std::ostringstream log_;
  std::unique_ptr<Core> core_;
};

TEST_F(CoreCommands, ConversationLifecycleThroughThePageChannel) {
  // An empty title is accepted as it is.
  auto created = call("create_conversation", {{"title", ""}});
  ASSERT_EQ(created["ok"], true) << created.dump();
  const json& conversation = created["value"];
  // Members in the record's order.
  std::vector<std::string> keys;
  // ordered_json keeps members in the order they were written, so this reads the reply's own field
  // order.
  for (auto it = conversation.begin(); it != conversation.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "created_at", "updated_at"}));
  EXPECT_EQ(created["value"]["title"], "");
  // On creation both times come from one moment, so they are equal.
  EXPECT_EQ(created["value"]["created_at"], created["value"]["updated_at"]);

  auto listed = call("get_conversations");
  ASSERT_EQ(listed["ok"], true);
  ASSERT_EQ(listed["value"].size(), 1u);
  EXPECT_EQ(listed["value"][0], conversation);

  auto messages = call("get_messages", {{"conversationId", conversation["id"]}});
  EXPECT_EQ(messages["value"], json::array());

  auto deleted = call("delete_conversation", {{"id", conversation["id"]}});
  EXPECT_EQ(deleted["ok"], true);
  EXPECT_TRUE(deleted["value"].is_null());
  EXPECT_EQ(call("get_conversations")["value"], json::array());
  // Deleting an id that does not exist still answers ok.
  EXPECT_EQ(call("delete_conversation", {{"id", "no-such-id"}})["ok"], true);
}

TEST_F(CoreCommands, RoutingRulesSeenByThePage) {
  EXPECT_EQ(call("get_conversations", json::object())["ok"], true);

  // A missing required argument fails, and the error names both the argument and the command.
  auto missing = call("get_messages", json::object());
  ASSERT_EQ(missing["ok"], false);
  const std::string text = missing["error"];
  EXPECT_NE(text.find("conversationId"), std::string::npos);
  EXPECT_NE(text.find("get_messages"), std::string::npos);

  // Command names are matched with case, so the other spelling is not found, with this exact text.
  EXPECT_EQ(call("Get_Messages", {{"conversationId", "x"}})["error"], "command Get_Messages not found");
  // A number where a string is required fails.
  EXPECT_EQ(call("get_messages", {{"conversationId", 12}})["ok"], false);
  // Extra arguments are ignored.
  EXPECT_EQ(call("get_messages", {{"conversationId", "x"}, {"extra", true}})["value"], json::array());
}

TEST_F(CoreCommands, MalformedMessagesAreDroppedWithoutHarm) {
  // These texts are empty, cut off, not an object, null, or an object whose id "x" is not a number
  // and that has no args; none of them gets a reply.
  for (const char* text : {"", "{", "[1,2]", "null", "{\"id\":\"x\",\"command\":\"get_messages\"}"}) {
    core_->handle_page_message(text);
  }
  EXPECT_EQ(call("get_conversations")["ok"], true);
  // Only the get_conversations answer was recorded: none of the dropped messages had an id that
  // could be read.
  EXPECT_EQ(page_.messages().size(), 1u);  // only that answer: no one to answer the others
}

// The page waits for every id it sends: a message the core cannot read is
// answered with a failure whenever its id can be read, and nothing is done.
TEST_F(CoreCommands, MalformedMessagesWithAReadableIdAreAnsweredWithAFailure) {
  // 9001's title holds an escape for an unpaired surrogate, 9002 has only an id, and 9003 is cut
  // off inside a string. Each id can still be read, so each gets a failure reply.
  const std::pair<std::uint64_t, std::string> messages[] = {
      {9001, R"({"id":9001,"command":"create_conversation","args":{"title":"Trip \ud83d"}})"},
      {9002, R"({"id":9002})"},
      {9003, R"({"id":9003,"command":"create_conversation","args":{"title":"cut)"},
  };
  for (const auto& [id, text] : messages) {
    core_->handle_page_message(text);
    auto reply = page_.wait_reply(id, std::chrono::seconds(5));
    ASSERT_TRUE(reply.has_value()) << text;
    EXPECT_EQ((*reply)["ok"], false) << text;
    EXPECT_EQ((*reply)["error"].get<std::string>().rfind("Malformed invocation: ", 0), 0u) << reply->dump();
  }
  // The recorder still holds the reply to 9001, so its exact text can be checked: the unpaired
  // surrogate makes the whole message invalid JSON.
  EXPECT_EQ((*page_.wait_reply(9001, std::chrono::seconds(1)))["error"],
            "Malformed invocation: the message is not valid JSON");
  // None of the create_conversation attempts took effect.
  EXPECT_EQ(call("get_conversations")["value"], json::array());
}

// Answers go where the caller of handle_page_message says, not to the sink
// given at start: the shell tells the pages it replaced apart this way.
TEST_F(CoreCommands, AnswersGoToTheSinkGivenWithTheMessage) {
  // A second recorder stands for a page other than the one given at start.
  PageRecorder other;
  core_->handle_page_message(R"({"id":77,"command":"get_conversations","args":{}})", other.sink());
  // This message is cut off, but its id can be read, so its failure reply also goes to the given
  // sink.
  core_->handle_page_message(R"({"id":78,"command":"get_conversations","args":{"bad)", other.sink());
  auto reply = other.wait_reply(77, std::chrono::seconds(5));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ((*reply)["ok"], true);
  ASSERT_TRUE(other.wait_reply(78, std::chrono::seconds(5)).has_value());
  // The sink given at start received nothing.
  EXPECT_TRUE(page_.messages().empty());
}

TEST_F(CoreCommands, ThousandsOfInvocationsAreAllAnswered) {
  std::vector<std::uint64_t> ids;
  // All 5000 are sent before any reply is awaited, so many are in flight at once; every id must
  // then get an ok reply within 30 seconds.
  for (int i = 0; i < 5000; ++i) ids.push_back(page_.send(*core_, "get_messages", {{"conversationId", "c"}}));
  for (auto id : ids) {
    auto reply = page_.wait_reply(id, std::chrono::seconds(30));
    ASSERT_TRUE(reply.has_value()) << id;
    EXPECT_EQ((*reply)["ok"], true);
  }
}

}  // namespace
}  // namespace quillo::core
