/*
 * Turns the window file's JSON into a WindowState, clamping values that are in range of kind but
 * out of bounds, and writes a WindowState back as JSON. load_window_state reads a bounded number
 * of bytes and passes them to parse_window_state. Any error from parsing becomes the defaults plus
 * a reason for the log, never a failure. save_window_state serialises through to_json and hands
 * the text to replace_file_whole.
 */
#include "desktop/window_state.h"

#include <algorithm>
#include <cmath>
#include <fstream>

#include "common/atomic_file.h"

namespace quillo::desktop {

namespace {

// An integer member, when present; the whole file is refused for any other kind.
Result<std::optional<long long>> integer_member(const nlohmann::json& object, const char* name) {
  // A missing member is not an error: it yields an empty optional, and the caller keeps the
  // default.
  auto found = object.find(name);
  if (found == object.end()) return std::optional<long long>();
  // A fractional value such as 1200.5 passes neither test, so the whole file is refused.
  if (!found->is_number_integer() && !found->is_number_unsigned()) {
    return make_error(std::string("\"") + name + "\" is not a whole number");
  }
  if (found->is_number_unsigned()) {
    const auto value = found->get<unsigned long long>();
    // Unsigned values above kMaxSide are capped before conversion so that a huge value cannot
    // overflow long long. Negative values stay signed and are raised to the minimum later.
    return std::optional<long long>(value > static_cast<unsigned long long>(kMaxSide) ? kMaxSide
                                                                                        : static_cast<long long>(value));
  }
  return std::optional<long long>(found->get<long long>());
}

// For example, a width of 500 becomes 900 and a width of 20000 becomes 16384.
int clamp_side(long long value, int least) {
  return static_cast<int>(std::clamp<long long>(value, least, kMaxSide));
}


}  // namespace

int clamp_width(int width) { return clamp_side(width, kMinWidth); }
int clamp_height(int height) { return clamp_side(height, kMinHeight); }

double clamp_chat_pane(double percent) {
  // NaN or infinity gives 60, and a share of 95 becomes 80.
  if (!std::isfinite(percent)) return kDefaultChatPane;
  return std::clamp(percent, kMinChatPane, kMaxChatPane);
}

Result<WindowState> parse_window_state(std::string_view text) {
  // The size is checked before parsing so that a large file is never parsed.
  if (text.size() > kMaxWindowFileBytes) return make_error("the file is larger than a window file can be");
  auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return make_error("the file is not valid JSON");
  if (!parsed.is_object()) return make_error("the file does not hold an object");
  WindowState state;
  auto width = integer_member(parsed, "width");
  if (!width) return width.error();
  if (width.value()) state.width = clamp_side(*width.value(), kMinWidth);
  auto height = integer_member(parsed, "height");
  if (!height) return height.error();
  if (height.value()) state.height = clamp_side(*height.value(), kMinHeight);
  if (auto maximized = parsed.find("maximized"); maximized != parsed.end()) {
    if (!maximized->is_boolean()) return make_error("\"maximized\" is not true or false");
    state.maximized = maximized->get<bool>();
  }
  if (auto pane = parsed.find("chat_pane"); pane != parsed.end()) {
    if (!pane->is_number()) return make_error("\"chat_pane\" is not a number");
    state.chat_pane = clamp_chat_pane(pane->get<double>());
  }
  return state;
}

nlohmann::ordered_json to_json(const WindowState& state) {
  return {{"width", state.width},
          {"height", state.height},
          {"maximized", state.maximized},
          {"chat_pane", std::round(state.chat_pane * 100) / 100}};
}

LoadedWindowState load_window_state(const std::filesystem::path& data_dir) {
  const auto file = data_dir / kWindowFileName;
  std::error_code error;
  // The error_code overload does not throw. A missing file, or one whose status cannot be read,
  // counts as absent and gives the defaults with no problem.
  const auto status = std::filesystem::status(file, error);
  if (!std::filesystem::exists(status)) return {};
  auto ignored = [](std::string why) { return LoadedWindowState{WindowState{}, std::move(why)}; };
  if (!std::filesystem::is_regular_file(status)) return ignored("it is not a file");
  std::ifstream in(file, std::ios::binary);
  if (!in) return ignored("it cannot be read");
  // Reading one byte more than the limit lets parse_window_state see an oversized file as too
  // long, because kMaxWindowFileBytes + 1 bytes fail its size check.
  std::string text(kMaxWindowFileBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  auto parsed = parse_window_state(text);
  if (!parsed) return ignored(parsed.message());
  return {parsed.value(), std::nullopt};
}

Result<void> save_window_state(const std::filesystem::path& data_dir, const WindowState& state) {
  // The JSON is indented by two spaces and ends with a newline.
  const std::string text = to_json(state).dump(2) + "\n";
  return replace_file_whole(data_dir / kWindowFileName, text, "Failed to save the window's size");
}

}  // namespace quillo::desktop
