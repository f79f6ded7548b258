// The data commands of the storage module against a real SQLite file and a
// real attachments folder: deleting a conversation removes its attachment
// files (after the commit, only inside the folder), clearing everything,
// exporting everything, and where the data lives.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "app/router.h"
#include "app/runtime.h"
#include "app/storage_commands.h"
#include "db/database.h"
#include "db/migrations.h"
#include "support/temp_dir.h"

namespace quillo::app {
namespace {

using json = nlohmann::ordered_json;
using quillo::testing::TempDir;
namespace fs = std::filesystem;

// Reads the whole file in binary mode, so comparisons see its exact bytes.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Creates any missing parent folders first, so a test can place files in attachments/ or an export
// folder before anything else has made them.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class DataCommandsTest : public ::testing::Test {
 protected:
  // Builds the router as the app does, but on a data folder inside the temporary directory. The
  // database is opened there and wrapped in a DatabaseLock that runs on a two-worker Runtime. The
  // context also carries the data folder and database path, which the storage commands check paths
  // against and report. log_ receives their error lines.
  void SetUp() override {
    data_dir_ = temp_.path() / "com.quillo.app";
    fs::create_directories(data_dir_);
    auto db = db::Database::open(database_file().string());
    ASSERT_TRUE(db.ok()) << db.message();
    runtime_ = std::make_unique<Runtime>(2);
    CommandContext context;
    context.state.db = DatabaseLock::make(std::move(db).value(), *runtime_);
    context.data_dir = data_dir_;
    context.database_file = database_file();
    context.runtime = runtime_.get();
    router_ = std::make_unique<Router>(std::move(context));
    register_storage_commands(*router_, log_);
  }
  // The router goes first because its context holds a raw pointer to the runtime, which must still
  // exist while the router is destroyed.
  void TearDown() override {
    router_.reset();
    runtime_.reset();
  }

  fs::path database_file() const { return data_dir_ / "quillo_default.db"; }
  fs::path attachments() const { return data_dir_ / "attachments"; }

  // Turns the router's callback into a future, so each test reads a command's outcome
  // synchronously. The dump and parse convert the ordered_json argument to the plain json type
  // that invoke takes. A command that gives no answer within 60 seconds is recorded as a failure
  // and returns an error outcome instead of hanging the test.
  CommandOutcome call(const std::string& command, const json& args = json::object()) {
    std::promise<CommandOutcome> answer;
    auto future = answer.get_future();
    router_->invoke(command, nlohmann::json::parse(args.dump()),
                    [&answer](CommandOutcome outcome) { answer.set_value(std::move(outcome)); });
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << command << " did not answer";
      return make_error("no answer");
    }
    return future.get();
  }

  // Runs statements on a separate SQLite connection to the same file, so fixtures are written
  // without going through the commands under test. sqlite3_exec accepts several statements
  // separated by semicolons. The ASSERT only returns from this helper.
  void sql(const std::string& statement) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(database_file().c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
  }

  std::string scalar(const std::string& statement) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(database_file().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    std::string value = "<none>";
    if (sqlite3_prepare_v2(db, statement.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      value = text ? reinterpret_cast<const char*>(text) : "NULL";
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return value;
  }

  // A conversation with one user message carrying one attachment whose file
  // is really in the attachments folder (unless `file_path` points elsewhere).
  void add_conversation(const std::string& id, const std::string& message_id, const std::string& file_path,
                        std::int64_t time = 1000) {
    // Values are concatenated unescaped, so ids and paths must not contain quotes. The attachment
    // row is inserted by position; its sixth value, 5, is the size that the export later reports
    // as file_size.
    const std::string t = std::to_string(time);
    sql("INSERT INTO conversations (id, title, created_at, updated_at) VALUES ('" + id + "', 'Title " + id + "', " + t + ", " + t + ");"
        "INSERT INTO messages (id, conversation_id, role, content, timestamp) VALUES ('" + message_id + "', '" + id + "', 'user', 'hello from " + id + "', " + t +
        ");"
        "INSERT INTO message_attachments VALUES ('att-" + message_id + "', '" + message_id + "', '" + file_path +
        "', 'photo.png', 'image/png', 5, 'data:image/jpeg;base64,AAAA', " + t + ");");
  }

  // Declared first, so the temporary directory is destroyed only after every other member,
  // including the router and its open database.
  TempDir temp_;
  fs::path data_dir_;
  // Declared before router_, so it is destroyed after the router that writes into it.
  std::ostringstream log_;
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<Router> router_;
};

// There are four attachment rows: conv-a owns a.png and shared.png, and conv-b owns b.png and
// shared.png. Deleting conv-a removes its two rows, leaving 2. It also deletes a.png, but
// shared.png survives because att-b2 still names it, and no failure is logged.
TEST_F(DataCommandsTest, DeletingAConversationRemovesItsFilesAndNoOtherFiles) {
  write_text(attachments() / "a.png", "aaaaa");
  write_text(attachments() / "b.png", "bbbbb");
  write_text(attachments() / "shared.png", "sssss");
  add_conversation("conv-a", "msg-a", "attachments/a.png");
  add_conversation("conv-b", "msg-b", "attachments/b.png");
  // A second attachment of conv-a naming a file that conv-b names too.
  sql("INSERT INTO message_attachments VALUES ('att-a2', 'msg-a', 'attachments/shared.png', 's.png', 'image/png', 5, "
      "NULL, 1000);"
      "INSERT INTO message_attachments VALUES ('att-b2', 'msg-b', 'attachments/shared.png', 's.png', 'image/png', 5, "
      "NULL, 1000);");

  auto deleted = call("delete_conversation", {{"id", "conv-a"}});
  ASSERT_TRUE(deleted.ok()) << deleted.message();
  EXPECT_EQ(deleted.value(), json(nullptr));
  EXPECT_FALSE(fs::exists(attachments() / "a.png"));
  EXPECT_TRUE(fs::exists(attachments() / "b.png"));
  EXPECT_TRUE(fs::exists(attachments() / "shared.png")) << "a file still named by a remaining row was removed";
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM message_attachments"), "2");
  EXPECT_EQ(log_.str(), "");
}

// Each damaged path gets its own conversation. Every deletion still succeeds, so refusing a file
// never blocks removing the rows, and every file and the subfolder named here stays as it was.
TEST_F(DataCommandsTest, DamagedFilePathsNeverRemoveAnythingOutsideTheFolder) {
  // Files a damaged row might point at: beside the database, one level up,
  // and somewhere absolute.
  const fs::path outside_dir = temp_.path() / "elsewhere";
  write_text(outside_dir / "keep.txt", "precious");
  write_text(data_dir_ / "beside.txt", "precious");
  write_text(temp_.path() / "up.txt", "precious");
  fs::create_directories(attachments() / "sub");
  write_text(attachments() / "sub" / "inner.png", "inner");

  const std::vector<std::string> damaged = {
      "attachments/../beside.txt",
      "attachments/../../up.txt",
      (outside_dir / "keep.txt").string(),
      "../up.txt",
      "beside.txt",
      "attachments/sub/inner.png",
      "attachments/",
      "attachments/..",
      "attachments\\..\\beside.txt",
      "attachments/sub",  // a folder inside: not a file
  };
  for (std::size_t i = 0; i < damaged.size(); ++i) {
    add_conversation("conv-" + std::to_string(i), "msg-" + std::to_string(i), damaged[i]);
  }
  // SCOPED_TRACE tags any failure in this iteration with the path whose conversation is being
  // deleted.
  for (std::size_t i = 0; i < damaged.size(); ++i) {
    SCOPED_TRACE(damaged[i]);
    auto deleted = call("delete_conversation", {{"id", "conv-" + std::to_string(i)}});
    ASSERT_TRUE(deleted.ok()) << deleted.message();
  }
  EXPECT_EQ(file_text(outside_dir / "keep.txt"), "precious");
  EXPECT_EQ(file_text(data_dir_ / "beside.txt"), "precious");
  EXPECT_EQ(file_text(temp_.path() / "up.txt"), "precious");
  EXPECT_EQ(file_text(attachments() / "sub" / "inner.png"), "inner");
  EXPECT_TRUE(fs::is_directory(attachments() / "sub"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM conversations"), "0");
  // One line per refused path, each naming it.
  const std::string log = log_.str();
  // A refusal line has the form "[ERROR] Failed to remove attachment file <path>: <reason>". The
  // newline count must equal the number of damaged paths, ten here.
  EXPECT_TRUE(log.starts_with("[ERROR] Failed to remove attachment file ")) << log;
  EXPECT_EQ(static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n')), damaged.size()) << log;
  EXPECT_NE(log.find("attachments/../beside.txt: not a file inside the attachments folder\n"), std::string::npos)
      << log;
  // The folder case is reported with its own reason, matched here by the tail of
  // "attachments/sub".
  EXPECT_NE(log.find("sub: it is a folder\n"), std::string::npos) << log;
}

// The trigger makes the DELETE on conversations abort inside the command's transaction, after the
// attachment paths were read. a.png keeping its bytes shows that files are removed only once the
// transaction has committed.
TEST_F(DataCommandsTest, AFailedDeletionLeavesRowsAndFiles) {
  write_text(attachments() / "a.png", "aaaaa");
  add_conversation("conv-a", "msg-a", "attachments/a.png");
  // The deletion fails inside its transaction, after the files were listed.
  sql("CREATE TRIGGER refuse BEFORE DELETE ON conversations BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  auto deleted = call("delete_conversation", {{"id", "conv-a"}});
  ASSERT_FALSE(deleted.ok());
  // The command's message carries the RAISE text from SQLite.
  EXPECT_NE(deleted.message().find("refused"), std::string::npos) << deleted.message();
  EXPECT_EQ(file_text(attachments() / "a.png"), "aaaaa");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM message_attachments"), "1");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM conversations"), "1");

  // The same trigger also makes clear_all_data fail. The file and the message row both survive the
  // failed clear.
  auto cleared = call("clear_all_data");
  ASSERT_FALSE(cleared.ok());
  EXPECT_EQ(file_text(attachments() / "a.png"), "aaaaa");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), "1");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM memories"), "0");
}

// Sets up two conversations with files, a memory tied to conv-a, an orphan memory with no
// conversation, and an api_keys row. After clearing, the four history tables are empty whatever
// their links, while the key row and the migration bookkeeping stay.
TEST_F(DataCommandsTest, ClearAllDataRemovesTheHistoryAndKeepsTheKey) {
  write_text(attachments() / "a.png", "aaaaa");
  write_text(attachments() / "b.png", "bbbbb");
  write_text(attachments() / "unrelated.txt", "not named by any row");
  add_conversation("conv-a", "msg-a", "attachments/a.png");
  add_conversation("conv-b", "msg-b", "attachments/b.png");
  sql("INSERT INTO memories (id, content, embedding, source_message_id, created_at, conversation_id, "
      "last_message_index, is_active) VALUES ('mem-1', 'likes tea', x'00', 'msg-a', 1000, 'conv-a', 1, 1),"
      "('mem-2', 'orphan', NULL, NULL, 1000, NULL, NULL, 0);"
      "INSERT INTO api_keys VALUES ('key-row', 'openai', 'sk-plain-test', 1, 2);");

  auto cleared = call("clear_all_data");
  ASSERT_TRUE(cleared.ok()) << cleared.message();
  EXPECT_EQ(cleared.value(), json(nullptr));
  for (const char* table : {"conversations", "messages", "memories", "message_attachments"}) {
    EXPECT_EQ(scalar(std::string("SELECT COUNT(*) FROM ") + table), "0") << table;
  }
  // The key value reads back exactly as inserted, so clearing neither deletes nor rewrites the
  // api_keys table.
  EXPECT_EQ(scalar("SELECT encrypted_key FROM api_keys WHERE id = 'key-row'"), "sk-plain-test");
  // _schema_migrations still holds one row per built-in migration, so clearing does not reset the
  // schema.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM _schema_migrations"), std::to_string(db::builtin_migrations().size()));
  // The search tables were emptied with their rows.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM message_words_docsize"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM memory_words_docsize"), "0");
  EXPECT_FALSE(fs::exists(attachments() / "a.png"));
  EXPECT_FALSE(fs::exists(attachments() / "b.png"));
  // unrelated.txt stays because no attachment row named it; only referenced files are removed.
  EXPECT_TRUE(fs::exists(attachments() / "unrelated.txt"));

  // After clearing, get_conversations answers an empty array rather than null.
  auto listed = call("get_conversations");
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed.value(), json::array());
}

// conv-new has two messages and a memory with a non-null embedding, and the orphan memory belongs
// to no conversation. The target already holds text, so the export must replace an existing file.
TEST_F(DataCommandsTest, ExportWritesEveryConversationInTheDocumentedForm) {
  add_conversation("conv-old", "msg-old", "attachments/x.png", 1000);
  add_conversation("conv-new", "msg-new", "attachments/y.png", 2000);
  sql("INSERT INTO messages (id, conversation_id, role, content, timestamp) VALUES ('msg-reply', 'conv-new', 'assistant', 'a reply \xF0\x9F\x99\x82', 2001);"
      "INSERT INTO memories (id, content, embedding, source_message_id, created_at, conversation_id, "
      "last_message_index, is_active) VALUES ('mem-1', 'likes tea', x'0102030405060708', 'msg-new', 2002, "
      "'conv-new', 2, 0), ('mem-orphan', 'no conversation', NULL, NULL, 5, NULL, NULL, 1);");
  const fs::path target = temp_.path() / "export" / "quillo.json";
  write_text(target, "an older export");

  // Taken before the call, so exported_at, in whole seconds, can be no earlier than this time
  // truncated to seconds.
  const auto before = std::chrono::system_clock::now();
  auto exported = call("export_all_data", {{"path", target.string()}});
  ASSERT_TRUE(exported.ok()) << exported.message();
  // The answer counts 2 conversations and 3 messages: msg-old, msg-new and msg-reply.
  EXPECT_EQ(exported.value(), (json{{"path", target.string()}, {"conversations", 2}, {"messages", 3}}));

  const json document = json::parse(file_text(target));
  const std::int64_t now_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
  EXPECT_GE(document["exported_at"].get<std::int64_t>(), now_seconds);
  // Conversations come newest first, messages in timestamp order, and each memory sits under its
  // own conversation. The orphan memory is left out and is_active 0 becomes false. Attachments
  // carry only name, type and size, with no stored path. The escaped bytes in the reply must come
  // back byte for byte.
  json expected = {
      {"format", "quillo-export"},
      {"version", 1},
      {"exported_at", document["exported_at"]},
      {"conversations",
       {{{"id", "conv-new"},
         {"title", "Title conv-new"},
         {"created_at", 2000},
         {"updated_at", 2000},
         {"messages",
          {{{"id", "msg-new"},
            {"role", "user"},
            {"content", "hello from conv-new"},
            {"timestamp", 2000},
            {"attachments", {{{"file_name", "photo.png"}, {"mime_type", "image/png"}, {"file_size", 5}}}}},
           {{"id", "msg-reply"},
            {"role", "assistant"},
            {"content", "a reply \xF0\x9F\x99\x82"},
            {"timestamp", 2001},
            {"attachments", json::array()}}}},
         {"memories",
          {{{"id", "mem-1"},
            {"content", "likes tea"},
            {"created_at", 2002},
            {"is_active", false},
            {"last_message_index", 2}}}}},
        {{"id", "conv-old"},
         {"title", "Title conv-old"},
         {"created_at", 1000},
         {"updated_at", 1000},
         {"messages",
          {{{"id", "msg-old"},
            {"role", "user"},
            {"content", "hello from conv-old"},
            {"timestamp", 1000},
            {"attachments", {{{"file_name", "photo.png"}, {"mime_type", "image/png"}, {"file_size", 5}}}}}}},
         {"memories", json::array()}}}}};
  // Comparing ordered_json objects also compares their key order, so the field order of the
  // document is checked too.
  EXPECT_EQ(document, expected);
  const std::string text = file_text(target);
  // The raw text is searched as well, so neither word appears anywhere in the file, in keys or in
  // values.
  EXPECT_EQ(text.find("embedding"), std::string::npos);
  EXPECT_EQ(text.find("thumbnail"), std::string::npos);
  // Only the export itself in its folder: the temporary file was renamed.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(target.parent_path())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"quillo.json"});
}

// Each case pairs a path with the exact message expected. Relative, empty and dot-segment paths
// get the absolute-path message, and a trailing slash is treated as a folder. A missing parent
// folder surfaces the system's error text from the failed write.
TEST_F(DataCommandsTest, ExportRefusesPathsThatAreNotAbsoluteFiles) {
  struct Case {
    std::string path;
    std::string error;
  };
  const fs::path missing_folder = temp_.path() / "no-such-folder" / "out.json";
  const std::vector<Case> cases = {
      {"export.json", "The export path must be an absolute file path: \"export.json\""},
      {"", "The export path must be an absolute file path: \"\""},
      {"./a/../b.json", "The export path must be an absolute file path: \"./a/../b.json\""},
      {temp_.path().string() + "/", "The export path names a folder, not a file: \"" + temp_.path().string() + "/\""},
      {missing_folder.string(), "Failed to write export file: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto exported = call("export_all_data", {{"path", c.path}});
    ASSERT_FALSE(exported.ok());
    EXPECT_EQ(exported.message(), c.error);
  }
  // Neither the data folder nor the working directory received a file from the relative-path case.
  EXPECT_FALSE(fs::exists(data_dir_ / "export.json"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "export.json"));
  // A path given as a number instead of a string is refused as well.
  auto wrong_type = call("export_all_data", {{"path", 5}});
  EXPECT_FALSE(wrong_type.ok());
}

// Besides direct paths into the data folder, a symlink to that folder and a hard link to the
// database give other names for them. A FIFO and a plain folder give targets that are not regular
// files.
TEST_F(DataCommandsTest, ExportRefusesTheDatabaseTheDataFolderAndWhatIsNotARegularFile) {
  add_conversation("conv", "msg", "attachments/x.png");
  const fs::path outside = temp_.path() / "outside";
  fs::create_directories(outside);
  // Other names for the data folder and the database: a link to the folder
  // and a hard link to the file.
  fs::create_directory_symlink(data_dir_, outside / "linked-data");
  fs::create_hard_link(database_file(), outside / "second-name.db");
  ASSERT_EQ(::mkfifo((outside / "pipe").c_str(), 0600), 0);
  fs::create_directories(outside / "a-folder");

  const std::string own_folder = "The export cannot be written into Quillo's own data folder: choose another folder";
  const std::string own_database = "The export would overwrite Quillo's own database: choose another file";
  auto not_regular = [](const fs::path& path) {
    return "The export path is not a regular file (a folder, device, pipe or socket): \"" + path.string() + "\"";
  };
  struct Case {
    fs::path path;
    std::string error;
  };
  // The -journal, -wal and -shm names are SQLite's side files beside the database. These, and
  // anything under the folder (even reached through the symlink), get the data-folder message. The
  // hard link outside is recognised as the database itself.
  const Case cases[] = {
      {database_file(), own_folder},
      {database_file().string() + "-journal", own_folder},
      {database_file().string() + "-wal", own_folder},
      {database_file().string() + "-shm", own_folder},
      {data_dir_ / "export.json", own_folder},
      {attachments() / "export.json", own_folder},
      {outside / "linked-data" / "quillo_default.db", own_folder},
      {outside / "linked-data" / "new.json", own_folder},
      {outside / "second-name.db", own_database},
      {outside / "pipe", not_regular(outside / "pipe")},
      {outside / "a-folder", not_regular(outside / "a-folder")},
      {"/dev/null", not_regular("/dev/null")},
  };
  // Creating attachments/ gives the export path inside it an existing parent, so it is refused by
  // the folder rule and not by a missing folder.
  fs::create_directories(attachments());
  // The database bytes are captured now and compared after all the refusals, to show nothing was
  // written to it.
  const std::string database_before = file_text(database_file());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto exported = call("export_all_data", {{"path", c.path.string()}});
    ASSERT_FALSE(exported.ok());
    EXPECT_EQ(exported.message(), c.error);
  }
  EXPECT_EQ(file_text(database_file()), database_before);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM conversations"), "1") << "the database is intact and usable";
  EXPECT_FALSE(fs::exists(data_dir_ / "export.json"));
  EXPECT_TRUE(fs::is_fifo(outside / "pipe"));
  EXPECT_TRUE(fs::is_directory(outside / "a-folder"));
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  std::vector<std::string> leftovers;
  for (const auto& entry : fs::directory_iterator(outside)) leftovers.push_back(entry.path().filename());
  std::sort(leftovers.begin(), leftovers.end());
  // Only the four entries made above remain, so no refused export left a temporary file behind.
  EXPECT_EQ(leftovers, (std::vector<std::string>{"a-folder", "linked-data", "pipe", "second-name.db"}));
}

TEST_F(DataCommandsTest, ExportKeepsPermissionsWritesThroughLinksAndTakesLongNames) {
  add_conversation("conv", "msg", "attachments/x.png");
  const fs::path folder = temp_.path() / "exports";
  fs::create_directories(folder);
  // Masking st_mode with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
  // file type.
  auto mode_of = [](const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
  };
  auto exported_ok = [&](const fs::path& path) {
    auto exported = call("export_all_data", {{"path", path.string()}});
    ASSERT_TRUE(exported.ok()) << exported.message();
    EXPECT_EQ(exported.value()["path"], path.string());
  };

  // A new file is private whatever the umask; an old one keeps its mode.
  const mode_t old_umask = ::umask(0);
  // With the umask at 0, a file created with default permissions would be readable and writable by
  // all. Getting 0600 shows the export sets the mode itself.
  exported_ok(folder / "new.json");
  ::umask(old_umask);
  EXPECT_EQ(mode_of(folder / "new.json"), 0600u);
  // An existing file is replaced but keeps its mode, tried with three modes including group- and
  // other-readable ones. The content check shows the file really was rewritten.
  for (mode_t mode : {0600, 0640, 0604}) {
    SCOPED_TRACE(mode);
    write_text(folder / "old.json", "an older export");
    ASSERT_EQ(::chmod((folder / "old.json").c_str(), mode), 0);
    exported_ok(folder / "old.json");
    EXPECT_EQ(mode_of(folder / "old.json"), mode);
    EXPECT_NE(file_text(folder / "old.json"), "an older export");
  }

  // A link is written through: it stays a link, its file gets the export.
  write_text(temp_.path() / "real" / "target.json", "old");
  ASSERT_EQ(::chmod((temp_.path() / "real" / "target.json").c_str(), 0600), 0);
  fs::create_symlink(temp_.path() / "real" / "target.json", folder / "link.json");
  exported_ok(folder / "link.json");
  EXPECT_TRUE(fs::is_symlink(folder / "link.json"));
  EXPECT_EQ(json::parse(file_text(temp_.path() / "real" / "target.json"))["format"], "quillo-export");
  // The target keeps its 0600 mode after being written through the link.
  EXPECT_EQ(mode_of(temp_.path() / "real" / "target.json"), 0600u);

  // A link that leads nowhere is refused, not replaced.
  fs::create_symlink(temp_.path() / "nowhere" / "x.json", folder / "dangling.json");
  auto dangling = call("export_all_data", {{"path", (folder / "dangling.json").string()}});
  ASSERT_FALSE(dangling.ok());
  EXPECT_TRUE(fs::is_symlink(folder / "dangling.json"));

  // A name of 245 bytes (the system allows 255) still exports.
  const fs::path long_name = folder / (std::string(240, 'n') + ".json");
  exported_ok(long_name);
  EXPECT_EQ(json::parse(file_text(long_name))["format"], "quillo-export");

  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  // No name ending in .tmp is left in the folder after all these exports.
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.ends_with(".tmp"); }), 0);
}

// All 10000 inserts run in one transaction through the sql helper. Even indexes are user messages,
// and each timestamp equals its index.
TEST_F(DataCommandsTest, ExportOfTenThousandMessages) {
  std::string statements = "BEGIN; INSERT INTO conversations (id, title, created_at, updated_at) VALUES ('big', 'Big', 1, 1);";
  for (int i = 0; i < 10000; ++i) {
    statements += "INSERT INTO messages (id, conversation_id, role, content, timestamp) VALUES ('m" + std::to_string(i) + "', 'big', '" +
                  (i % 2 == 0 ? "user" : "assistant") + "', 'message number " + std::to_string(i) + "', " +
                  std::to_string(i) + ");";
  }
  statements += "COMMIT;";
  sql(statements);
  const fs::path target = temp_.path() / "big.json";
  auto exported = call("export_all_data", {{"path", target.string()}});
  ASSERT_TRUE(exported.ok()) << exported.message();
  EXPECT_EQ(exported.value()["messages"], 10000);
  const json document = json::parse(file_text(target));
  const json& messages = document["conversations"][0]["messages"];
  ASSERT_EQ(messages.size(), 10000u);
  // The last entry being message 9999 and the first a user message shows the messages keep the
  // inserted timestamp order.
  EXPECT_EQ(messages[9999]["content"], "message number 9999");
  EXPECT_EQ(messages[0]["role"], "user");
}

// get_data_dir answers the two paths from the command context built in SetUp, and the folder must
// be absolute.
TEST_F(DataCommandsTest, DataDirAnswersTheFolderInUse) {
  auto answer = call("get_data_dir");
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_EQ(answer.value(),
            (json{{"data_dir", data_dir_.string()}, {"database_file", database_file().string()}}));
  EXPECT_TRUE(fs::path(answer.value()["data_dir"].get<std::string>()).is_absolute());
}

}  // namespace
}  // namespace quillo::app
