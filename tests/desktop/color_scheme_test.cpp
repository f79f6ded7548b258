// The desktop's colour scheme: the portal's values, the look each choice
// gives, and a watcher on a real session bus against the test portal
// (tests/support/settings_portal), before and after the setting changes.
#include "desktop/color_scheme.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quillo::desktop {
namespace {

TEST(ColorSchemeValue, ReadsTheNumberThroughItsWrappings) {
  struct Case {
    const char* name;
    GVariant* value;
    std::optional<ColorScheme> expected;
  };
  // Only an unsigned 32-bit 0, 1 or 2 maps to a scheme. One or two variant wrappings are
  // unwrapped, but four give nullopt, as do other types and the out-of-range 3.
  const std::vector<Case> cases = {
      {"no preference", g_variant_new_uint32(0), ColorScheme::NoPreference},
      {"prefer dark", g_variant_new_uint32(1), ColorScheme::PreferDark},
      {"prefer light", g_variant_new_uint32(2), ColorScheme::PreferLight},
      {"out of range", g_variant_new_uint32(3), std::nullopt},
      {"ReadOne's variant", g_variant_new_variant(g_variant_new_uint32(1)), ColorScheme::PreferDark},
      {"Read's double variant", g_variant_new_variant(g_variant_new_variant(g_variant_new_uint32(1))),
       ColorScheme::PreferDark},
      {"signed number", g_variant_new_int32(1), std::nullopt},
      {"text", g_variant_new_string("1"), std::nullopt},
      {"wrapped too deep", g_variant_new_variant(g_variant_new_variant(g_variant_new_variant(g_variant_new_variant(
                               g_variant_new_uint32(1))))),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The values above are floating references. Sinking them takes ownership, so the unref below
    // frees each one.
    g_variant_ref_sink(c.value);
    EXPECT_EQ(color_scheme_from_value(c.value), c.expected);
    g_variant_unref(c.value);
  }
  // A null pointer gives nullopt instead of crashing.
  EXPECT_EQ(color_scheme_from_value(nullptr), std::nullopt);
}

TEST(ColorSchemeValue, EachChoiceGivesItsLook) {
  struct Case {
    LookChoice choice;
    ColorScheme desktop;
    bool dark;
  };
  // System follows the desktop and is dark only for PreferDark. Light and Dark ignore the
  // desktop's setting.
  const std::vector<Case> cases = {
      {LookChoice::System, ColorScheme::NoPreference, false}, {LookChoice::System, ColorScheme::PreferDark, true},
      {LookChoice::System, ColorScheme::PreferLight, false},  {LookChoice::Light, ColorScheme::PreferDark, false},
      {LookChoice::Light, ColorScheme::NoPreference, false},  {LookChoice::Dark, ColorScheme::PreferLight, true},
      {LookChoice::Dark, ColorScheme::NoPreference, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dark_look(c.choice, c.desktop), c.dark)
        << static_cast<int>(c.choice) << " with " << static_cast<int>(c.desktop);
  }
}

// The test portal as a child process, changed through its standard input.
class TestPortal {
 public:
  explicit TestPortal(std::vector<std::string> arguments) {
    // QUILLO_SETTINGS_PORTAL supplies the program path, and the nullptr added at the end
    // terminates the argument vector that g_subprocess_newv expects.
    std::vector<const char*> argv{QUILLO_SETTINGS_PORTAL};
    for (const auto& argument : arguments) argv.push_back(argument.c_str());
    argv.push_back(nullptr);
    GError* error = nullptr;
    process_ = g_subprocess_newv(argv.data(),
                                 static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE |
                                                               G_SUBPROCESS_FLAGS_STDOUT_PIPE),
                                 &error);
    if (!process_) {
      ADD_FAILURE() << "cannot start the test portal: " << error->message;
      g_error_free(error);
      return;
    }
    output_ = g_data_input_stream_new(g_subprocess_get_stdout_pipe(process_));
    // Waiting for "owned" ensures the portal holds its bus name before any watcher is created.
    EXPECT_EQ(read_line(), "owned");
  }
  ~TestPortal() {
    if (!process_) return;
    // Closes the child's stdin, then blocks until the child exits, before releasing the objects.
    g_output_stream_close(g_subprocess_get_stdin_pipe(process_), nullptr, nullptr);
    g_subprocess_wait(process_, nullptr, nullptr);
    g_object_unref(output_);
    g_object_unref(process_);
  }

  void change(int scheme) {
    const std::string line = std::to_string(scheme) + "\n";
    g_output_stream_write_all(g_subprocess_get_stdin_pipe(process_), line.data(), line.size(), nullptr, nullptr,
                              nullptr);
    g_output_stream_flush(g_subprocess_get_stdin_pipe(process_), nullptr, nullptr);
    // Waiting for the confirmation line keeps the test in step with the portal, so a change is not
    // checked before it was made.
    EXPECT_EQ(read_line(), "changed " + std::to_string(scheme));
  }

 private:
  std::string read_line() {
    char* line = g_data_input_stream_read_line(output_, nullptr, nullptr, nullptr);
    // A null line (end of stream or error) becomes an empty string, which fails the expected-text
    // checks.
    std::string text = line ? line : "";
    g_free(line);
    return text;
  }

  GSubprocess* process_ = nullptr;
  GDataInputStream* output_ = nullptr;
};

class ColorSchemeOnTheBus : public ::testing::Test {
 protected:
  void SetUp() override {
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    ASSERT_NE(bus_, nullptr) << "these tests need a session bus (scripts/with-session.sh): " << error->message;
  }
  void TearDown() override {
    if (bus_) g_object_unref(bus_);
  }

  // Runs the default main context until the watcher reported `count` changes.
  bool wait_for_changes(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Iterates the default context without blocking, so the watcher's callbacks run here. Gives up
    // after 5s.
    while (heard_.size() < count && std::chrono::steady_clock::now() < deadline) {
      g_main_context_iteration(nullptr, FALSE);
      g_usleep(1000);
    }
    return heard_.size() >= count;
  }
  ColorSchemeWatcher::Listener listener() {
    return [this](ColorScheme scheme) { heard_.push_back(scheme); };
  }

  GDBusConnection* bus_ = nullptr;
  std::vector<ColorScheme> heard_;
};

TEST_F(ColorSchemeOnTheBus, WithoutAPortalTheSchemeIsNoPreference) {
  ColorSchemeWatcher watcher(bus_, listener());
  // With no portal on the bus, read_now reports NoPreference instead of failing.
  EXPECT_EQ(watcher.read_now(2000), ColorScheme::NoPreference);
  EXPECT_EQ(watcher.current(), ColorScheme::NoPreference);
}

TEST_F(ColorSchemeOnTheBus, ReadsTheSchemeWithReadOneOrTheOlderRead) {
  for (const bool old_portal : {false, true}) {
    SCOPED_TRACE(old_portal ? "Read only" : "ReadOne");
    std::vector<std::string> arguments;
    // --without-read-one makes the portal offer only the older Read method.
    if (old_portal) arguments.push_back("--without-read-one");
    arguments.push_back("1");
    TestPortal portal(arguments);
    ColorSchemeWatcher watcher(bus_, listener());
    EXPECT_EQ(watcher.read_now(2000), ColorScheme::PreferDark);
    EXPECT_EQ(watcher.current(), ColorScheme::PreferDark);
  }
}

TEST_F(ColorSchemeOnTheBus, FollowsTheSettingAsItChanges) {
  TestPortal portal({"0"});
  ColorSchemeWatcher watcher(bus_, listener());
  ASSERT_EQ(watcher.read_now(2000), ColorScheme::NoPreference);
  portal.change(1);
  ASSERT_TRUE(wait_for_changes(1));
  portal.change(2);
  ASSERT_TRUE(wait_for_changes(2));
  // The same value again is no change.
  portal.change(2);
  portal.change(1);
  // The repeated 2 produced no callback, so the third value heard comes from changing to 1.
  ASSERT_TRUE(wait_for_changes(3));
  EXPECT_EQ(heard_, (std::vector<ColorScheme>{ColorScheme::PreferDark, ColorScheme::PreferLight,
                                              ColorScheme::PreferDark}));
  EXPECT_EQ(watcher.current(), ColorScheme::PreferDark);
}

TEST_F(ColorSchemeOnTheBus, APortalThatComesLaterIsFollowed) {
  ColorSchemeWatcher watcher(bus_, listener());
  ASSERT_EQ(watcher.read_now(2000), ColorScheme::NoPreference);
  // The portal starts only after the watcher exists and has already read NoPreference.
  TestPortal portal({"0"});
  portal.change(1);
  ASSERT_TRUE(wait_for_changes(1));
  EXPECT_EQ(heard_.back(), ColorScheme::PreferDark);
}

}  // namespace
}  // namespace quillo::desktop
