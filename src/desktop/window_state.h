// The window's size, maximised state and the split between its two panes,
// kept across starts in a small JSON file in the data folder
// (`window.json`). No GTK here: the shell reads and writes through this.
//
// Reading never fails the caller: a missing file gives the defaults; a file
// that is too large, not JSON, or holds values of the wrong kind is ignored
// as a whole (the defaults again) and the reason is returned for the log.
// Values of the right kind but out of range are brought into range (a
// window bigger than any screen, a pane narrower than the interface allows).
// Writing goes to a temporary file renamed over the old one.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace quillo::desktop {

inline constexpr std::string_view kWindowFileName = "window.json";
inline constexpr std::size_t kMaxWindowFileBytes = 4 * 1024;

// The smallest window the interface is laid out for, and the default one.
inline constexpr int kMinWidth = 900;
inline constexpr int kMinHeight = 650;
inline constexpr int kDefaultWidth = 1200;
inline constexpr int kDefaultHeight = 800;
inline constexpr int kMaxSide = 16384;
// The chat pane's share of the width, in percent, as the panes allow it.
inline constexpr double kMinChatPane = 30;
inline constexpr double kMaxChatPane = 80;
inline constexpr double kDefaultChatPane = 60;

struct WindowState {
  int width = kDefaultWidth;
  int height = kDefaultHeight;
  bool maximized = false;
  double chat_pane = kDefaultChatPane;

  bool operator==(const WindowState&) const = default;
};

struct LoadedWindowState {
  WindowState state;
  // Why the file was ignored, when it was.
  std::optional<std::string> problem;
};

// A size brought into [kMinWidth or kMinHeight, kMaxSide].
int clamp_width(int width);
int clamp_height(int height);
// A share brought into [kMinChatPane, kMaxChatPane]; not a finite number: the default.
double clamp_chat_pane(double percent);

// The state a file's text describes, or why it cannot be used.
Result<WindowState> parse_window_state(std::string_view text);
nlohmann::ordered_json to_json(const WindowState& state);

LoadedWindowState load_window_state(const std::filesystem::path& data_dir);
Result<void> save_window_state(const std::filesystem::path& data_dir, const WindowState& state);

}  // namespace quillo::desktop
