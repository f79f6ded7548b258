// The desktop's colour scheme, read from the settings portal
// (org.freedesktop.portal.Settings, namespace `org.freedesktop.appearance`,
// key `color-scheme`: 0 no preference, 1 prefer dark, 2 prefer light) and
// followed through its SettingChanged signal. GIO's D-Bus only, no GTK: the
// shell owns one watcher and turns its answers into the window's look.
//
// Without a portal (none running, none on the bus, an answer of the wrong
// type) the scheme is "no preference", which the window shows as light.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <optional>
#include <string_view>

namespace quillo::desktop {

inline constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
inline constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
inline constexpr const char* kAppearanceNamespace = "org.freedesktop.appearance";
inline constexpr const char* kColorSchemeKey = "color-scheme";

enum class ColorScheme { NoPreference = 0, PreferDark = 1, PreferLight = 2 };

// The scheme a portal value holds: a `u` (ReadOne, SettingChanged), or a `u`
// inside one or two `v` (the older Read wraps the value once more). Anything
// else, or a number outside 0-2, is no answer.
std::optional<ColorScheme> color_scheme_from_value(GVariant* value);

// The window's look in the user's choice, given what the desktop prefers.
enum class LookChoice { System, Light, Dark };
bool dark_look(LookChoice choice, ColorScheme desktop);

class ColorSchemeWatcher {
 public:
  // Called on the thread that owns the main context the watcher was made
  // on, each time the desktop's scheme changes.
  using Listener = std::function<void(ColorScheme)>;

  // `bus` is the session bus (not owned; kept alive by the watcher's
  // reference). Subscribes to the portal's change signal at once.
  ColorSchemeWatcher(GDBusConnection* bus, Listener listener);
  ~ColorSchemeWatcher();
  ColorSchemeWatcher(const ColorSchemeWatcher&) = delete;
  ColorSchemeWatcher& operator=(const ColorSchemeWatcher&) = delete;

  // Asks the portal once, waiting at most `timeout_ms`, without starting a
  // portal that is not running (so a start-up without one costs one round
  // trip to the bus). When no portal was running, a second, asynchronous
  // request may start it; its answer arrives through the listener.
  ColorScheme read_now(int timeout_ms);

  ColorScheme current() const { return current_; }

 private:
  static void on_setting_changed(GDBusConnection*, const char* sender, const char* path, const char* interface,
                                 const char* signal, GVariant* parameters, gpointer self);
  static void on_read_done(GObject* bus, GAsyncResult* result, gpointer self);
  void update(ColorScheme scheme);

  GDBusConnection* bus_ = nullptr;
  Listener listener_;
  guint subscription_ = 0;
  GCancellable* cancellable_ = nullptr;
  ColorScheme current_ = ColorScheme::NoPreference;
};

}  // namespace quillo::desktop
