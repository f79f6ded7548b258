// The attachment commands end to end inside the core: a real router and
// runtime, the real database lock over a real SQLite file in a temporary
// folder, and images written by the real codecs.
#include "media/attachments.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "core/core.h"
#include "common/ids.h"
#include "image_fixtures.h"
#include "media/base64.h"
#include "media/media_commands.h"
#include "support/page_recorder.h"
#include "support/temp_dir.h"

namespace quillo::media {
namespace {

namespace fs = std::filesystem;
namespace fx = quillo::testing;
using json = nlohmann::ordered_json;

// Lowercase version-4 form: the third group starts with 4 and the fourth with 8, 9, a or b.
const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

std::string base64_of(const fx::Bytes& bytes) { return encode_base64(bytes); }

// Reads the whole file as binary; a missing file gives no bytes.
fx::Bytes file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return fx::Bytes(std::istreambuf_iterator<char>(in), {});
}

// The error code is ignored, so a missing folder lists as empty instead of throwing.
std::vector<fs::path> files_in(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder, ignored)) files.push_back(entry.path());
  return files;
}

// The thumbnail inside a data URL, decoded.
fx::DecodedJpeg thumbnail_of(const json& attachment) {
  // Expects a JPEG data URL. A decoding failure is reported and yields an empty image.
  const std::string url = attachment.at("thumbnail_data").get<std::string>();
  const std::string prefix = "data:image/jpeg;base64,";
  EXPECT_EQ(url.rfind(prefix, 0), 0u);
  auto bytes = decode_base64(std::string_view(url).substr(prefix.size()));
  EXPECT_TRUE(bytes.ok());
  return bytes.ok() ? fx::read_jpeg(bytes.value()) : fx::DecodedJpeg{};
}

// A log that tasks on several threads may write to at once.
class SharedLog : public std::streambuf {
 public:
  // Copies the text under the lock, so it can be read while tasks on other threads are still
  // writing.
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 protected:
  // No put area is ever set, so every character the stream writes arrives here or in xsputn, and
  // each write takes the mutex.
  int overflow(int ch) override {
    std::lock_guard lock(mutex_);
    if (ch != traits_type::eof()) text_.push_back(static_cast<char>(ch));
    return ch;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lock(mutex_);
    text_.append(s, static_cast<std::size_t>(n));
    return n;
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

// Builds the whole command path around a temporary data folder. It holds a runtime, a database
// lock on a real file, and a router whose media commands log to the shared buffer. It also creates
// one conversation with one message, whose id the saves use by default.
class AttachmentCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    data_dir_ = temp_.path() / "com.quillo.app";
    fs::create_directories(data_dir_);
    runtime_ = std::make_unique<app::Runtime>(4);
    auto database = db::Database::open((data_dir_ / "quillo_default.db").string());
    ASSERT_TRUE(database.ok()) << database.message();
    // The lock runs database work on the runtime, so every database access in these tests goes
    // through with_lock.
    state_.db = app::DatabaseLock::make(std::move(database).value(), *runtime_);
    // The context carries the data folder and the database path, and the attachment commands put
    // their files under that folder.
    router_ = std::make_unique<app::Router>(
        app::CommandContext{state_, nullptr, data_dir_, runtime_.get(), data_dir_ / "quillo_default.db"});
    app::register_media_commands(*router_, log_);
    message_id_ = make_message();
  }

  // Members are destroyed in reverse declaration order, which would remove router_ and state_
  // before runtime_. Resetting the runtime here ends it first.
  void TearDown() override { runtime_.reset(); }

  // with_lock takes a callback that may run later on another thread. The id comes back through a
  // promise, and this call waits for it.
  std::string make_message() {
    std::promise<std::string> id;
    state_.db->with_lock([&](db::Database& db) {
      auto conversation = db.create_conversation("pictures");
      auto message = db.create_message(conversation.value().id, "user", "look at this");
      id.set_value(message.value().id);
    });
    return id.get_future().get();
  }

  // Converts the ordered test JSON to the plain JSON the router takes by printing and parsing it.
  // A promise cannot be copied, so the callback holds it through a shared pointer. The future
  // resolves when the command replies.
  std::future<app::CommandOutcome> send(const std::string& command, json args) {
    auto promise = std::make_shared<std::promise<app::CommandOutcome>>();
    auto future = promise->get_future();
    router_->invoke(command, nlohmann::json::parse(args.dump()),
                    [promise](app::CommandOutcome outcome) { promise->set_value(std::move(outcome)); });
    return future;
  }

  // Waits for the reply, so commands sent this way run one after another.
  app::CommandOutcome call(const std::string& command, json args) { return send(command, std::move(args)).get(); }

  // An empty message id stands for the fixture's message.
  app::CommandOutcome save(const std::string& file_name, const std::string& data, std::string message_id = "") {
    return call("save_attachment", {{"messageId", message_id.empty() ? message_id_ : message_id},
                                    {"fileName", file_name},
                                    {"fileDataBase64", data}});
  }

  // Opens a second SQLite connection on the same file to change rows outside the application. Any
  // error text is freed and the connection closed whether or not the statement worked.
  void sql(const std::string& statement) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((data_dir_ / "quillo_default.db").c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
  }

  // The folder the save command creates on demand inside the data folder.
  fs::path attachments() const { return data_dir_ / "attachments"; }

  quillo::testing::TempDir temp_;
  fs::path data_dir_;
  // Must be declared before log_, which writes into it from construction on.
  SharedLog log_buffer_;
  std::ostream log_{&log_buffer_};
  std::unique_ptr<app::Runtime> runtime_;
  app::AppState state_;
  std::unique_ptr<app::Router> router_;
  std::string message_id_;
};

TEST_F(AttachmentCommands, SavesTheFileTheThumbnailAndTheRow) {
  const fx::Bytes image = fx::png(fx::solid(400, 100, {200, 40, 90}));
  // The folder does not exist until the first save.
  EXPECT_FALSE(fs::exists(attachments()));
  const std::int64_t before = unix_seconds_now();
  auto saved = save("holiday.png", "data:image/png;base64," + base64_of(image));
  ASSERT_TRUE(saved.ok()) << saved.message();
  const json& a = saved.value();

  std::vector<std::string> keys;
  for (const auto& [key, value] : a.items()) keys.push_back(key);
  // ordered_json keeps the reply's key order, so this checks the order of the fields as well as
  // their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "message_id", "file_path", "file_name", "mime_type", "file_size",
                                            "thumbnail_data", "created_at"}));
  const std::string id = a["id"];
  const std::string file_path = a["file_path"];
  EXPECT_TRUE(std::regex_match(id, kUuid)) << id;
  std::smatch stored;
  // The file is stored under a second UUID, not the attachment id, with the extension taken from
  // the given name.
  ASSERT_TRUE(std::regex_match(file_path, stored, std::regex("attachments/(.{36})\\.png"))) << file_path;
  EXPECT_TRUE(std::regex_match(stored[1].str(), kUuid));
  EXPECT_NE(stored[1].str(), id);
  EXPECT_EQ(a["message_id"], message_id_);
  EXPECT_EQ(a["file_name"], "holiday.png");
  EXPECT_EQ(a["mime_type"], "image/png");
  EXPECT_EQ(a["file_size"], image.size());
  EXPECT_GE(a["created_at"].get<std::int64_t>(), before);
  EXPECT_LE(a["created_at"].get<std::int64_t>(), unix_seconds_now());

  // The stored file is the bytes received, in the folder made for it.
  EXPECT_EQ(files_in(attachments()), std::vector<fs::path>{data_dir_ / file_path});
  EXPECT_EQ(file_bytes(data_dir_ / file_path), image);

  auto thumbnail = thumbnail_of(a);
  // The longer side is scaled to 200 pixels, so 400x100 becomes 200x50.
  EXPECT_EQ(thumbnail.width, 200u);
  EXPECT_EQ(thumbnail.height, 50u);
  EXPECT_EQ(thumbnail.components, 3);
  // The first red value must be within 6 of 200, allowing for JPEG loss.
  EXPECT_NEAR(thumbnail.pixels[0], 200, 6);

  auto listed = call("get_attachments", {{"messageId", message_id_}});
  ASSERT_TRUE(listed.ok()) << listed.message();
  EXPECT_EQ(listed.value(), json::array({a}));

  // Drops the 23-character "data:image/jpeg;base64," prefix, so the byte count matches the one the
  // log reports for the thumbnail.
  const std::string jpeg_size = std::to_string(
      decode_base64(a["thumbnail_data"].get<std::string>().substr(23)).value().size());
  // The four lines show the order of the steps: the file is written, then the thumbnail is made,
  // then the row is stored.
  EXPECT_EQ(log_buffer_.text(), "[DEBUG] Saving attachment for message: " + message_id_ + "\n" +
                                    "[DEBUG] Saved file to: " + (data_dir_ / file_path).string() + "\n" +
                                    "[DEBUG] Created thumbnail (" + jpeg_size + " bytes)\n" +
                                    "[DEBUG] Attachment saved to DB\n");
}

TEST_F(AttachmentCommands, ThumbnailsFitTheBox) {
  struct Case {
    std::uint32_t width, height, thumb_width, thumb_height;
  };
  // The longer side becomes 200 in both directions. 100x100 is enlarged to 200x200, and 1x1000
  // shrinks to 1x200 with the short side kept at 1.
  for (const Case& c : {Case{400, 100, 200, 50}, Case{100, 100, 200, 200}, Case{1, 1000, 1, 200}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    auto saved = save("i.png", base64_of(fx::png(fx::solid(c.width, c.height, {10, 120, 240}))));
    ASSERT_TRUE(saved.ok()) << saved.message();
    auto thumbnail = thumbnail_of(saved.value());
    EXPECT_EQ(thumbnail.width, c.thumb_width);
    EXPECT_EQ(thumbnail.height, c.thumb_height);
  }
}

TEST_F(AttachmentCommands, WithOrWithoutADataUrlPrefixTheFileIsTheSame) {
  const fx::Bytes image = fx::jpeg(fx::solid(64, 48, {1, 2, 3}));
  const std::string text = base64_of(image);
  auto plain = save("a.jpg", text);
  auto prefixed = save("a.jpg", "data:image/jpeg;base64," + text);
  ASSERT_TRUE(plain.ok()) << plain.message();
  ASSERT_TRUE(prefixed.ok()) << prefixed.message();
  EXPECT_EQ(file_bytes(data_dir_ / plain.value()["file_path"].get<std::string>()), image);
  EXPECT_EQ(file_bytes(data_dir_ / prefixed.value()["file_path"].get<std::string>()), image);
  // Two saves of the same bytes still get two different file names.
  EXPECT_NE(plain.value()["file_path"], prefixed.value()["file_path"]);
  EXPECT_EQ(plain.value()["thumbnail_data"], prefixed.value()["thumbnail_data"]);
}

TEST_F(AttachmentCommands, TheNameGivesExtensionAndMimeTypeTheContentGivesTheThumbnail) {
  const std::vector<std::uint8_t> red = {230, 20, 20};
  const fx::Bytes png = fx::png(fx::solid(50, 100, red));
  const fx::Bytes webp = fx::webp_lossless(fx::solid(50, 100, red));
  const fx::Bytes gif = fx::gif(50, 100, std::vector<std::uint8_t>(5000, 1), {0, 0, 0, 230, 20, 20});
  struct Case {
    const char* name;
    const fx::Bytes* content;
    const char* stored_suffix;
    const char* mime;
  };
  // The stored suffix is the name's extension as written, or ".jpg" when the name has none. The
  // MIME type follows the name, not the content: ".png" and ".webp" get their own types, while
  // ".PNG", ".gif", ".jpg", no extension and a bare dot are all reported as image/jpeg.
  const Case cases[] = {
      {"holiday.PNG", &png, ".PNG", "image/jpeg"},
      {"holiday.png", &png, ".png", "image/png"},
      {"x.webp", &webp, ".webp", "image/webp"},
      {"scan.jpg", &png, ".jpg", "image/jpeg"},  // a PNG under a JPEG name
      {"loop.gif", &gif, ".gif", "image/jpeg"},
      {"photo", &png, ".jpg", "image/jpeg"},
      {"photo.", &png, ".", "image/jpeg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto saved = save(c.name, base64_of(*c.content));
    ASSERT_TRUE(saved.ok()) << saved.message();
    const std::string path = saved.value()["file_path"];
    // Dots in the suffix are escaped, so the pattern matches them literally.
    EXPECT_TRUE(std::regex_match(path, std::regex("attachments/.{36}" + std::regex_replace(c.stored_suffix, std::regex("\\."), "\\.")))) << path;
    EXPECT_EQ(saved.value()["mime_type"], c.mime);
    // The stored bytes are the upload unchanged, whatever the name claims.
    EXPECT_EQ(file_bytes(data_dir_ / path), *c.content);
    auto thumbnail = thumbnail_of(saved.value());
    // The thumbnail comes from the decoded content: every 50x100 image becomes 100x200 and keeps
    // its red.
    EXPECT_EQ(thumbnail.width, 100u);
    EXPECT_EQ(thumbnail.height, 200u);
    ASSERT_EQ(thumbnail.components, 3);
    EXPECT_NEAR(thumbnail.pixels[0], 230, 8);
    EXPECT_NEAR(thumbnail.pixels[1], 20, 8);
  }
}

TEST_F(AttachmentCommands, GreyStaysGreyAndTransparencyBecomesOpaqueWhite) {
  // A one-channel image gives a one-component JPEG marked as grey.
  auto grey = save("grey.png", base64_of(fx::png(fx::solid(80, 80, {128}))));
  ASSERT_TRUE(grey.ok()) << grey.message();
  auto g = thumbnail_of(grey.value());
  EXPECT_EQ(g.components, 1);
  EXPECT_TRUE(g.grey_colour_space);
  EXPECT_NEAR(g.pixels[0], 128, 2);

  // Fully transparent black comes out near white, with every value at least 250.
  auto clear = save("clear.png", base64_of(fx::png(fx::solid(80, 80, {0, 0, 0, 0}))));
  ASSERT_TRUE(clear.ok()) << clear.message();
  auto c = thumbnail_of(clear.value());
  ASSERT_EQ(c.components, 3);
  EXPECT_GE(*std::min_element(c.pixels.begin(), c.pixels.end()), 250);
}

TEST_F(AttachmentCommands, FailuresKeepOrSkipTheFileAsTheirStepDictates) {
  const fx::Bytes png = fx::png(fx::solid(30, 20, {5, 6, 7}));
  std::string unpadded = base64_of(png);
  // The decode failure needs a padded encoding, so that stripping the '=' leaves an invalid
  // length.
  ASSERT_EQ(unpadded.back(), '=') << "the fixture needs padding to drop";
  while (unpadded.back() == '=') unpadded.pop_back();
  const fx::Bytes text = fx::to_bytes("shopping list: eggs, milk\n");
  // Declares 100000x100000 pixels, more than the decoder's limit allows.
  const fx::Bytes enormous = fx::png_declaring(100000, 100000);

  struct Case {
    const char* name;
    std::string file_name;
    std::string data;
    std::string message_id;
    std::string prefix;
    const fx::Bytes* kept;  // the file left in the folder, or none
  };
  // Failures before the write (bad base64, bad extension) leave no file. Failures after it (not an
  // image, too large, unknown message) leave the written file in place. So the file is written
  // before the image is read and before the row is stored.
  const Case cases[] = {
      {"missing padding", "a.png", unpadded, "", "Failed to decode base64: invalid length", nullptr},
      {"whitespace", "a.png", "iVBO Rw0K", "", "Failed to decode base64: invalid character 0x20", nullptr},
      {"not an image", "notes.png", base64_of(text), "", "Failed to load image: ", &text},
      {"enormous dimensions", "big.png", base64_of(enormous), "",
       "Failed to load image: the image declares 100000x100000 pixels, more than the limit", &enormous},
      {"unknown message", "a.png", base64_of(png), "no-such-message", "Failed to save attachment to DB: ", &png},
      {"separator in the extension", "evil./../../escape", base64_of(png), "", "Failed to write file: ", nullptr},
      {"separator at the end", "evil./", base64_of(png), "", "Failed to write file: ", nullptr},
      {"NUL in the extension", std::string("a.pn\0g", 6), base64_of(png), "", "Failed to write file: ", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied before each case, so each case sees only its own leftovers.
    for (const auto& file : files_in(attachments())) fs::remove(file);
    auto saved = save(c.file_name, c.data, c.message_id);
    ASSERT_FALSE(saved.ok());
    // Compared by prefix only, because the text after it depends on the failure's detail.
    EXPECT_EQ(saved.message().rfind(c.prefix, 0), 0u) << saved.message();
    auto left = files_in(attachments());
    if (c.kept) {
      ASSERT_EQ(left.size(), 1u);
      EXPECT_EQ(file_bytes(left[0]), *c.kept);
    } else {
      EXPECT_TRUE(left.empty());
    }
  }
  // Made by the first case that reached the write step, and never removed.
  EXPECT_TRUE(fs::is_directory(attachments()));
  // Nothing was written beside or above the attachments folder.
  EXPECT_FALSE(fs::exists(temp_.path() / "escape"));
  EXPECT_FALSE(fs::exists(data_dir_ / "escape"));
  // No failed save stored a row, for either message.
  EXPECT_EQ(call("get_attachments", {{"messageId", message_id_}}).value(), json::array());
  EXPECT_EQ(call("get_attachments", {{"messageId", "no-such-message"}}).value(), json::array());
}

TEST_F(AttachmentCommands, AFileWhereTheFolderShouldBeIsReported) {
  // A regular file with the folder's name blocks its creation, and this is reported with its own
  // prefix.
  std::ofstream(attachments()) << "in the way";
  auto saved = save("a.png", base64_of(fx::png(fx::solid(4, 4, {1, 1, 1}))));
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.message().rfind("Failed to create attachments dir: ", 0), 0u) << saved.message();
}

TEST_F(AttachmentCommands, WithoutADataDirectoryNothingIsWritten) {
  std::ostringstream log;
  std::promise<Result<db::Attachment>> outcome;
  state_.db->with_lock([&](db::Database& db) {
    // Calls save_attachment directly with an empty data folder path, inside the lock as the
    // commands do.
    outcome.set_value(save_attachment(db, {}, {message_id_, "a.png", base64_of(fx::png(fx::solid(4, 4, {1})))}, log));
  });
  auto result = outcome.get_future().get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.message(), "Failed to get app data dir");
  // The data folder is checked before the first log line is written.
  EXPECT_EQ(log.str(), "");
}

TEST_F(AttachmentCommands, TheLockIsHeldFromBeforeTheFolderUntilTheRowIsStored) {
  // Hold the database lock, queue a save and then a list behind it.
  std::promise<void> gate;
  // The held task signals holding, then blocks on the gate, so no other task can take the lock
  // until the gate opens.
  std::promise<void> holding;
  std::shared_future<void> opened = gate.get_future().share();
  state_.db->with_lock([opened, &holding](db::Database&) {
    holding.set_value();
    opened.wait();
  });
  holding.get_future().wait();
  auto wait_for_queue = [&](std::size_t length) {
    // Polls for up to about 2000 ms, until the number of tasks waiting for the lock reaches the
    // given length.
    for (int i = 0; i < 2000 && state_.db->waiting_count() < length; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return state_.db->waiting_count();
  };
  auto saving = send("save_attachment", {{"messageId", message_id_},
                                         {"fileName", "queued.png"},
                                         {"fileDataBase64", base64_of(fx::png(fx::solid(8, 8, {1, 2, 3})))}});
  // The save is waiting for the lock.
  ASSERT_EQ(wait_for_queue(1), 1u);
  // Queued, yet nothing of its work has happened outside the lock.
  EXPECT_FALSE(fs::exists(attachments()));
  auto listing = send("get_attachments", {{"messageId", message_id_}});
  ASSERT_EQ(wait_for_queue(2), 2u);
  // Opening the gate lets the queued tasks run in the order they were queued.
  gate.set_value();

  auto saved = saving.get();
  ASSERT_TRUE(saved.ok()) << saved.message();
  auto listed = listing.get();
  ASSERT_TRUE(listed.ok()) << listed.message();
  // The list, queued after the save, already sees the save's row, so the row was stored before the
  // lock passed on.
  EXPECT_EQ(listed.value(), json::array({saved.value()}));
}

TEST_F(AttachmentCommands, SeveralAttachmentsListInTheOrderTheyWereSaved) {
  std::vector<std::string> ids;
  for (const char* name : {"first.png", "second.png", "third.png"}) {
    auto saved = save(name, base64_of(fx::png(fx::solid(30, 20, {9, 9, 9}))));
    ASSERT_TRUE(saved.ok()) << saved.message();
    ids.push_back(saved.value()["id"]);
  }
  // Lists the ids of the fixture message's attachments in the order the command returns them.
  auto ids_listed = [&] {
    auto outcome = call("get_attachments", {{"messageId", message_id_}});
    std::vector<std::string> listed;
    for (const auto& a : outcome.value()) listed.push_back(a["id"]);
    return listed;
  };
  EXPECT_EQ(ids_listed(), ids);
  // All in one second: still the order of saving, whatever the ids.
  sql("UPDATE message_attachments SET created_at = 1700000000");
  // Equal times leave the order of saving, not the random ids, deciding the order.
  EXPECT_EQ(ids_listed(), ids);
  // Otherwise the oldest first.
  sql("UPDATE message_attachments SET created_at = 1700000001 WHERE id = '" + ids[0] + "'");
  EXPECT_EQ(ids_listed(), (std::vector<std::string>{ids[1], ids[2], ids[0]}));
}

TEST(AttachmentCore, TheCoreRegistersBothCommands) {
  quillo::testing::TempDir temp;
  quillo::testing::PageRecorder page;
  std::ostringstream start_log;
  // Starts the full core in a temporary folder, with replies going to the page recorder.
  auto core = core::Core::start(temp.path(), page.sink(), start_log);
  ASSERT_TRUE(core.ok()) << core.message();
  auto reply = page.call(*core.value(), "get_attachments", {{"messageId", "m"}});
  EXPECT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["value"], json::array());
  auto failed = page.call(*core.value(), "save_attachment",
                          {{"messageId", "m"}, {"fileName", "a.png"}, {"fileDataBase64", "Zg"}});
  EXPECT_EQ(failed["ok"], false) << failed.dump();
  EXPECT_EQ(failed["error"].get<std::string>().rfind("Failed to decode base64: ", 0), 0u) << failed.dump();
}

}  // namespace
}  // namespace quillo::media
