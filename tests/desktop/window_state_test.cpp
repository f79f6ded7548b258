// The window file on a real folder: what each kind of content gives, that a
// damaged file is ignored whole with its reason, and that a save reads back.
#include "desktop/window_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

namespace quillo::desktop {
namespace {

using ::testing::HasSubstr;

void write(const std::filesystem::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary);
  out << text;
}

TEST(WindowState, ReadsEachMemberAndBringsValuesIntoRange) {
  struct Case {
    std::string text;
    WindowState expected;
  };
  const std::vector<Case> cases = {
      {R"({"width": 1000, "height": 700, "maximized": true, "chat_pane": 55.5})", {1000, 700, true, 55.5}},
      {R"({})", {}},
      {R"({"width": 1300})", {1300, kDefaultHeight, false, kDefaultChatPane}},
      // Smaller than the interface is laid out for, bigger than any screen.
      {R"({"width": 10, "height": -5})", {kMinWidth, kMinHeight, false, kDefaultChatPane}},
      {R"({"width": 99999999999, "height": 18446744073709551615})", {kMaxSide, kMaxSide, false, kDefaultChatPane}},
      {R"({"chat_pane": 5})", {kDefaultWidth, kDefaultHeight, false, kMinChatPane}},
      {R"({"chat_pane": 95.25})", {kDefaultWidth, kDefaultHeight, false, kMaxChatPane}},
      {R"({"chat_pane": 42})", {kDefaultWidth, kDefaultHeight, false, 42}},
      // Members of later versions are left alone.
      {R"({"width": 1000, "theme": "dark"})", {1000, kDefaultHeight, false, kDefaultChatPane}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_window_state(c.text);
    ASSERT_TRUE(parsed.ok()) << parsed.message();
    EXPECT_EQ(parsed.value(), c.expected);
  }
}

TEST(WindowState, RefusesAFileOfTheWrongShapeWithItsReason) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "not valid JSON"},
      {"{\"width\": 1000", "not valid JSON"},
      {"[1000, 700]", "does not hold an object"},
      {R"({"width": "1000"})", "\"width\" is not a whole number"},
      {R"({"height": 700.5})", "\"height\" is not a whole number"},
      {R"({"maximized": 1})", "\"maximized\" is not true or false"},
      {R"({"chat_pane": "60%"})", "\"chat_pane\" is not a number"},
      {"{\"pad\": \"" + std::string(kMaxWindowFileBytes, 'x') + "\"}", "larger than a window file can be"},
  };
  for (const auto& [text, reason] : cases) {
    SCOPED_TRACE(text.substr(0, 40));
    auto parsed = parse_window_state(text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_THAT(parsed.message(), HasSubstr(reason));
  }
}

TEST(WindowState, AMissingFileGivesTheDefaultsWithoutComplaint) {
  testing::TempDir dir;
  auto loaded = load_window_state(dir.path());
  EXPECT_EQ(loaded.state, WindowState{});
  EXPECT_FALSE(loaded.problem.has_value());
}

TEST(WindowState, ADamagedFileIsIgnoredWholeAndSaysWhy) {
  testing::TempDir dir;
  // A cut write: the width is readable, the rest is not; nothing of it is used.
  write(dir.path() / kWindowFileName, "{\"width\": 1000, \"height\": 7");
  auto loaded = load_window_state(dir.path());
  EXPECT_EQ(loaded.state, WindowState{});
  ASSERT_TRUE(loaded.problem.has_value());
  EXPECT_THAT(*loaded.problem, HasSubstr("not valid JSON"));

  std::filesystem::remove(dir.path() / kWindowFileName);
  std::filesystem::create_directory(dir.path() / kWindowFileName);
  loaded = load_window_state(dir.path());
  EXPECT_EQ(loaded.state, WindowState{});
  ASSERT_TRUE(loaded.problem.has_value());
  EXPECT_THAT(*loaded.problem, HasSubstr("not a file"));
}

TEST(WindowState, ASavedStateReadsBackAndReplacesTheOldFile) {
  testing::TempDir dir;
  write(dir.path() / kWindowFileName, "not json at all");
  const WindowState state{1111, 777, true, 47.125};
  ASSERT_TRUE(save_window_state(dir.path(), state).ok());
  auto loaded = load_window_state(dir.path());
  EXPECT_FALSE(loaded.problem.has_value()) << *loaded.problem;
  EXPECT_EQ(loaded.state.width, 1111);
  EXPECT_EQ(loaded.state.height, 777);
  EXPECT_TRUE(loaded.state.maximized);
  EXPECT_DOUBLE_EQ(loaded.state.chat_pane, 47.13);  // kept to two decimals
  // Only the file itself is left: no temporary beside it.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(WindowState, SavingIntoAFolderThatCannotBeWrittenFailsWithAText) {
  testing::TempDir dir;
  auto saved = save_window_state(dir.path() / "missing", WindowState{});
  ASSERT_FALSE(saved.ok());
  EXPECT_THAT(saved.message(), HasSubstr("Failed to save the window's size"));
}

// The file is replaced by a rename: when that fails, what was there stays
// and no temporary file is left beside it.
TEST(WindowState, AFailedReplacementLeavesWhatWasThereAndNoTemporary) {
  testing::TempDir dir;
  const auto target = dir.path() / "window.json";
  std::filesystem::create_directories(target / "kept");
  auto saved = save_window_state(dir.path(), WindowState{});
  ASSERT_FALSE(saved.ok());
  EXPECT_THAT(saved.message(), HasSubstr("Failed to save the window's size: "));
  EXPECT_TRUE(std::filesystem::is_directory(target / "kept"));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(WindowState, ANonFiniteShareGivesTheDefault) {
  EXPECT_EQ(clamp_chat_pane(std::nan("")), kDefaultChatPane);
  EXPECT_EQ(clamp_chat_pane(std::numeric_limits<double>::infinity()), kDefaultChatPane);
  EXPECT_EQ(clamp_chat_pane(61.5), 61.5);
}

}  // namespace
}  // namespace quillo::desktop
