// Importing whole exports into a real SQLite file: archives (split or not),
// images, re-imports, newer exports, cancelling, hostile archives.
#include "import/import_job.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "export_fixtures.h"
#include "image_fixtures.h"
#include "support/temp_dir.h"

namespace quillo::import {
namespace {

namespace fs = std::filesystem;
namespace fx = quillo::testing;
using json = nlohmann::json;

// Copies image bytes into a string byte for byte, for ZIP items and file comparisons.
std::string bytes_text(const fx::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Each test gets a real database file, quillo.db, in a data folder inside its own temporary
// folder; imported attachments land under that same data folder.
class ImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_dir_ = dir_.path() / "data";
    fs::create_directories(data_dir_);
    auto opened = db::Database::open((data_dir_ / "quillo.db").string());
    ASSERT_TRUE(opened.ok()) << opened.message();
    db_ = std::move(opened).value();
  }

  // Runs run_import with the default limits unless others are given, and by default with a cancel
  // callback that never fires. The lock hook runs each unit of work on db_ at once and counts the
  // trips, so a test can show that nothing reached the database.
  Result<ImportSummary> import(const fs::path& source, std::function<bool()> cancelled = [] { return false; },
                               ImportLimits limits = {}) {
    ImportHooks hooks;
    hooks.cancelled = std::move(cancelled);
    hooks.locked = [this](const std::function<void(db::Database&)>& work) -> Result<void> {
      ++lock_trips_;
      work(*db_);
      return {};
    };
    return run_import(source, data_dir_, hooks, limits);
  }

  // Each conversation (newest update first) as "title|created|updated" and
  // its messages as "role: content".
  std::vector<std::pair<std::string, std::vector<std::string>>> stored() {
    // Read back through the database's own queries.
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    auto conversations = db_->get_conversations();
    EXPECT_TRUE(conversations.ok());
    for (const auto& c : conversations.value()) {
      std::vector<std::string> lines;
      auto messages = db_->get_messages(c.id);
      EXPECT_TRUE(messages.ok());
      for (const auto& m : messages.value()) lines.push_back(m.role + ": " + m.content);
      // Dates are written as whole numbers, so values such as 8998 and 9000 compare as text.
      out.emplace_back(c.title + "|" + std::to_string(c.created_at) + "|" + std::to_string(c.updated_at), lines);
    }
    return out;
  }

  std::size_t files_in(const fs::path& folder) {
    std::error_code ignored;
    // A folder that was never created counts as empty instead of throwing.
    if (!fs::exists(folder, ignored)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
  }

  fx::TempDir dir_;
  fs::path data_dir_;
  std::unique_ptr<db::Database> db_;
  int lock_trips_ = 0;
};

// The user message points at two images: file-Kept1 is put in the split export and file-Gone2 is
// not. The text part follows them.
json image_message_conversation() {
  json parts = json::array(
      {json{{"content_type", "image_asset_pointer"}, {"asset_pointer", "file-service://file-Kept1"}},
       json{{"content_type", "image_asset_pointer"}, {"asset_pointer", "file-service://file-Gone2"}},
       "compare these"});
  return fx::conversation("img", "Two pictures", 1000, 2000, "a",
                          {{"root", "", {"u"}, "", nullptr},
                           {"u", "root", {"a"}, "user", json{{"content_type", "multimodal_text"}, {"parts", parts}}, 1001.0},
                           {"a", "u", {}, "assistant", fx::text_content("the left one is brighter"), 1002.0}});
}

// A split export: conversations-000.json and -001.json beside the manifest,
// an image present and one missing, a duplicate id across the parts, a
// broken tree, and damaged text.
fs::path split_export(const fs::path& folder, const fx::Bytes& png) {
  // Part 0 holds lin and the picture conversation.
  json part0 = json::array({fx::linear_conversation("lin", "Linear", 5000, 4), image_message_conversation()});
  json broken = fx::linear_conversation("broken", "Broken", 3000, 2);
  // No mapping entry has this current node, so the conversation is left out with kNoCurrentNode.
  broken["current_node"] = "not-there";
  // The second lin repeats an id from part 0 and is left out as a duplicate, so the stored title
  // stays Linear.
  json part1 = json::array({broken, fx::linear_conversation("lin", "Linear again", 5000, 4),
                            fx::linear_conversation("late", "Late", 9000, 2)});
  std::string part1_text = part1.dump();
  // The first 4 bytes of Late message 1 become L, a 0xFF byte, te. The import stores the bad byte
  // as U+FFFD (EF BF BD) and counts one repaired text.
  const auto at = part1_text.find("Late message 1");
  part1_text.replace(at, 4, "L\xFFte");  // invalid UTF-8 inside a message
  const fs::path path = folder / "export.zip";
  // The manifest names both parts. The image is stored uncompressed under a name that begins with
  // file-Kept1, and user.json is an extra entry.
  fx::write_zip(path, {{"export_manifest.json", R"({"export_files":["conversations-000.json","conversations-001.json"]})"},
                       {"conversations-000.json", part0.dump()},
                       {"conversations-001.json", part1_text},
                       {"file-Kept1-sunset.png", bytes_text(png), true},
                       {"user.json", "{}"}});
  return path;
}

TEST_F(ImportTest, SplitExportArrivesWithThreadsDatesImagesAndCounts) {
  const fx::Bytes png = fx::png(fx::solid(64, 48, {200, 120, 40}));
  const fs::path path = split_export(dir_.path(), png);
  auto result = import(path);
  ASSERT_TRUE(result.ok()) << result.message();
  const ImportSummary& s = result.value();
  EXPECT_EQ(s.stopped_by, std::nullopt);
  // lin, the picture conversation and late come in; broken and the second lin do not, which gives
  // 4 + 2 + 2 messages.
  EXPECT_EQ(s.imported, 3u);
  EXPECT_EQ(s.messages, 4u + 2u + 2u);
  EXPECT_EQ(s.images, 1u);
  EXPECT_EQ(s.repaired_text, 1u);
  EXPECT_EQ(s.left_out, (LeftOut{{std::string(kNoCurrentNode), 1},
                                 {"duplicate conversation id", 1},
                                 {"image not in the export", 1}}));

  using Lines = std::vector<std::string>;
  const auto conversations = stored();
  ASSERT_EQ(conversations.size(), 3u);
  // Ordered by the exported update time, newest first.
  EXPECT_EQ(conversations[0].first, "Late|8998|9000");
  EXPECT_EQ(conversations[0].second, (Lines{"user: L\xEF\xBF\xBDte message 1", "assistant: Late message 2"}));
  EXPECT_EQ(conversations[1].first, "Linear|4996|5000");
  EXPECT_EQ(conversations[1].second.size(), 4u);
  EXPECT_EQ(conversations[2].first, "Two pictures|1000|2000");
  // The missing image becomes kMissingImageNote, joined to the text by a blank line; the image
  // that was found leaves no text behind.
  EXPECT_EQ(conversations[2].second,
            (Lines{"user: " + std::string(kMissingImageNote) + "\n\ncompare these", "assistant: the left one is brighter"}));

  // The image: one attachment row on the user message, its file (same bytes)
  // in the attachments folder under a new name, and a JPEG thumbnail.
  auto all = db_->get_conversations().value();
  // all[2] is the picture conversation, the oldest by update time, and messages[0] is its user
  // message.
  auto messages = db_->get_messages(all[2].id).value();
  auto attachments = db_->get_attachments(messages[0].id);
  ASSERT_TRUE(attachments.ok());
  ASSERT_EQ(attachments.value().size(), 1u);
  const db::Attachment& a = attachments.value()[0];
  EXPECT_EQ(a.file_name, "file-Kept1-sunset.png");
  EXPECT_EQ(a.mime_type, "image/png");
  EXPECT_EQ(a.file_size, static_cast<std::int64_t>(png.size()));
  ASSERT_TRUE(a.thumbnail_data.has_value());
  EXPECT_EQ(a.thumbnail_data->rfind("data:image/jpeg;base64,", 0), 0u);
  // The stored path is relative to the data folder, which is why the file is opened as data_dir_ /
  // file_path.
  EXPECT_EQ(a.file_path.rfind("attachments/", 0), 0u);
  std::ifstream file(data_dir_ / a.file_path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), bytes_text(png));
  // One file: the missing image wrote nothing.
  EXPECT_EQ(files_in(data_dir_ / "attachments"), 1u);
}

TEST_F(ImportTest, ImportingTheSameExportTwiceAddsNothing) {
  const fs::path path = split_export(dir_.path(), fx::png(fx::solid(8, 8, {1, 2, 3})));
  ASSERT_TRUE(import(path).ok());
  const auto before = stored();
  auto again = import(path);
  ASSERT_TRUE(again.ok()) << again.message();
  EXPECT_EQ(again.value().imported, 0u);
  EXPECT_EQ(again.value().messages, 0u);
  EXPECT_EQ(again.value().images, 0u);
  // A second run of the same archive reports all three as already imported, changes no stored line
  // and writes no second image file.
  EXPECT_EQ(again.value().already_imported, 3u);
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(files_in(data_dir_ / "attachments"), 1u);
}

// A newer export: a conversation that went on gets only its new messages,
// a new one arrives, an unchanged one stays as it was.
TEST_F(ImportTest, NewerExportAddsOnlyWhatIsNew) {
  const fs::path first = dir_.path() / "first.json";
  // First import: Alpha and Beta with 2 messages each.
  fx::write_text(first, json::array({fx::linear_conversation("a", "Alpha", 100, 2),
                                     fx::linear_conversation("b", "Beta", 200, 2)})
                            .dump());
  ASSERT_TRUE(import(first).ok());
  const fs::path second = dir_.path() / "second.json";
  // Alpha is as before, Beta is later (update 300) with 5 messages, and Gamma is new with 1. The 3
  // new Beta messages plus Gamma's 1 make 4.
  fx::write_text(second, json::array({fx::linear_conversation("a", "Alpha", 100, 2),
                                      fx::linear_conversation("b", "Beta", 300, 5),
                                      fx::linear_conversation("c", "Gamma", 50, 1)})
                             .dump());
  auto result = import(second);
  ASSERT_TRUE(result.ok()) << result.message();
  EXPECT_EQ(result.value().imported, 1u);
  EXPECT_EQ(result.value().updated, 1u);
  EXPECT_EQ(result.value().already_imported, 1u);
  EXPECT_EQ(result.value().messages, 3u + 1u);
  const auto conversations = stored();
  ASSERT_EQ(conversations.size(), 3u);
  // Beta's update of 300 now puts it first.
  EXPECT_EQ(conversations[0].first.substr(0, 5), "Beta|");
  // The first two Beta messages come from the first import, as they were.
  EXPECT_EQ(conversations[0].second,
            (std::vector<std::string>{"user: Beta message 1", "assistant: Beta message 2", "user: Beta message 3",
                                      "assistant: Beta message 4", "user: Beta message 5"}));
  // A deleted imported conversation comes back with the next import.
  ASSERT_TRUE(db_->delete_conversation(db_->get_conversations().value()[0].id).ok());
  // Beta was conversations[0] and is deleted just above; the same file brings it back as one new
  // import, not as already imported.
  auto third = import(second);
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third.value().imported, 1u);
  EXPECT_EQ(stored().size(), 3u);
}

// Cancelling and failing part-way both leave whole conversations only.
TEST_F(ImportTest, CancelOrFailureLeavesWholeConversationsOnly) {
  const fs::path path = dir_.path() / "many.json";
  json list = json::array();
  // Six threads of 6 messages each, with updates 100 to 105.
  for (int i = 0; i < 6; ++i) list.push_back(fx::linear_conversation("c" + std::to_string(i), "C", 100 + i, 6));
  fx::write_text(path, list.dump());
  int asked = 0;
  // The callback answers false twice and true from the third call on; the run stops with 2
  // conversations stored.
  auto cancelled = import(path, [&] { return ++asked > 2; });
  ASSERT_TRUE(cancelled.ok());
  EXPECT_TRUE(cancelled.value().cancelled);
  EXPECT_EQ(cancelled.value().imported, 2u);
  auto conversations = stored();
  ASSERT_EQ(conversations.size(), 2u);
  for (const auto& c : conversations) EXPECT_EQ(c.second.size(), 6u);

  // The rest of the file cut off mid-conversation: what came before stays,
  // the summary says where it stopped.
  std::string text = list.dump();
  // Keeps three quarters of the JSON, so the text ends partway through the array.
  text.resize(text.size() * 3 / 4);
  const fs::path cut = dir_.path() / "cut.json";
  fx::write_text(cut, text);
  auto failed = import(cut);
  ASSERT_TRUE(failed.ok());
  ASSERT_TRUE(failed.value().stopped_by.has_value());
  EXPECT_NE(failed.value().stopped_by->find("not valid JSON"), std::string::npos) << *failed.value().stopped_by;
  // The two from the cancelled run count as already imported, and at least one more arrives before
  // the cut.
  EXPECT_EQ(failed.value().already_imported, 2u);
  EXPECT_GE(failed.value().imported, 1u);
  for (const auto& c : stored()) EXPECT_EQ(c.second.size(), 6u);
}

TEST_F(ImportTest, DatabaseFailureRemovesTheConversationsImages) {
  const fs::path path = split_export(dir_.path(), fx::png(fx::solid(8, 8, {9, 9, 9})));
  // The store refuses the picture conversation's first message, after its
  // image file was written: the transaction rolls back and the file goes.
  {
    // The braces end this connection before the import starts.
    auto conn = db_->acquire();
    ASSERT_TRUE(conn.ok());
    // The trigger aborts, with the text disk is full, any message insert whose content contains
    // compare these. Only the picture conversation's user message has that text.
    ASSERT_TRUE((*conn.value())
                    .execute_script("CREATE TRIGGER refuse BEFORE INSERT ON messages WHEN NEW.content LIKE '%compare these%' "
                                    "BEGIN SELECT RAISE(ABORT, 'disk is full'); END;")
                    .ok());
  }
  auto result = import(path);
  ASSERT_TRUE(result.ok());
  ASSERT_TRUE(result.value().stopped_by.has_value());
  EXPECT_NE(result.value().stopped_by->find("disk is full"), std::string::npos) << *result.value().stopped_by;
  const auto conversations = stored();
  ASSERT_EQ(conversations.size(), 1u);  // the one before, whole
  // lin comes before the picture conversation in part 0, and all 4 of its messages are kept;
  // nothing from part 1 arrives.
  EXPECT_EQ(conversations[0].second.size(), 4u);
  // The image file written for the refused conversation is gone too.
  EXPECT_EQ(files_in(data_dir_ / "attachments"), 0u);
}

// Files that cannot be imported at all: a clear error and nothing written.
TEST_F(ImportTest, HostileOrWrongFilesAreRefusedWithoutWritingAnything) {
  const fs::path folder = dir_.path();
  const std::string conversations = json::array({fx::linear_conversation("x", "X", 10, 2)}).dump();
  const fx::Bytes png = fx::png(fx::solid(4, 4, {0, 0, 0}));

  fx::write_text(folder / "notes.txt", "hello, not an export");
  // A valid archive; its first half becomes truncated.zip below.
  fx::write_zip(folder / "full.zip", {{"conversations.json", conversations}, {"file-A1.png", bytes_text(png)}});
  {
    std::ifstream in(folder / "full.zip", std::ios::binary);
    std::string bytes(std::istreambuf_iterator<char>(in), {});
    fx::write_text(folder / "truncated.zip", bytes.substr(0, bytes.size() / 2));
  }
  // 8 << 20 is 8,388,608 spaces, which deflate to a far smaller entry.
  fx::write_zip(folder / "bomb.zip", {{"conversations.json", "[" + std::string(8 << 20, ' ') + "]"}});
  // Unpacked under data/attachments, this name would reach dir_/escape.png, which the last check
  // looks for.
  fx::write_zip(folder / "climb.zip", {{"conversations.json", conversations}, {"../../escape.png", bytes_text(png)}});
  fx::write_zip(folder / "absolute.zip", {{"conversations.json", conversations}, {"/tmp/escape.png", bytes_text(png)}});
  fx::write_zip(folder / "nothing.zip", {{"chat.html", "<html></html>"}});
  std::vector<fx::ZipItem> many;
  // 30 extra entries plus conversations.json make 31, over the limit of 20 set below.
  for (int i = 0; i < 30; ++i) many.push_back({"file-" + std::to_string(i) + ".txt", "x"});
  many.push_back({"conversations.json", conversations});
  fx::write_zip(folder / "many.zip", many);

  ASSERT_EQ(::mkfifo((folder / "pipe.json").c_str(), 0600), 0);  // opening it would wait for a writer

  ImportLimits small;
  // Only the entry limit is lowered, and the same limits go to every case; missing.zip is never
  // created.
  small.archive.max_entries = 20;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"notes.txt", "neither a ZIP archive nor a conversations.json"},
      {"truncated.zip", "cannot be read"},
      {"bomb.zip", "like a ZIP bomb"},
      {"climb.zip", "climbs out"},
      {"absolute.zip", "an absolute name"},
      {"nothing.zip", "holds no conversations.json"},
      {"many.zip", "more than the 20"},
      {"missing.zip", "cannot be opened"},
      {"pipe.json", "Only a file can be imported"},
  };
  for (const auto& [name, error] : cases) {
    SCOPED_TRACE(name);
    auto result = import(folder / name, [] { return false; }, small);
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.message().find(error), std::string::npos) << result.message();
  }
  // No case got as far as the database lock.
  EXPECT_EQ(lock_trips_, 0);
  EXPECT_EQ(stored().size(), 0u);
  EXPECT_FALSE(fs::exists(data_dir_ / "attachments"));
  EXPECT_FALSE(fs::exists(dir_.path() / "escape.png"));
}

// Calls ZipArchive::open alone, with a 1000-byte text cap: the first entry declares 502 bytes and
// the second 5002, so the archive is refused when it is opened.
TEST_F(ImportTest, DeclaredSizesOverTheCapAreRefused) {
  ArchiveLimits limits;
  limits.max_text_entry_bytes = 1000;
  const fs::path path = dir_.path() / "big.zip";
  fx::write_zip(path, {{"conversations.json", "[" + std::string(500, ' ') + "]"},
                       {"conversations-001.json", "[" + std::string(5000, ' ') + "]"}});
  auto archive = ZipArchive::open(path, limits);
  ASSERT_FALSE(archive.ok());
  EXPECT_NE(archive.message().find("more than"), std::string::npos) << archive.message();
}

}  // namespace
}  // namespace quillo::import
