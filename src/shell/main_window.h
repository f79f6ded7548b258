// The one application window: a GTK window hosting the web view that shows
// the interface, plus the few facilities the page gets from the shell
// (the command channel, external links, confirmation dialogs, the
// clipboard). It keeps its size, maximised state and the page's pane split
// in the data folder's window file (desktop/window_state.h).
//
// Lives on the UI thread only. Owned by the GtkApplication through the
// window's lifetime; the Core is owned here.
#pragma once

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/assets.h"
#include "core/core.h"
#include "desktop/color_scheme.h"
#include "desktop/window_state.h"
#include "shell/page_channel.h"

namespace quillo::shell {

struct WindowOptions {
  bool automation = false;   // let WebKitWebDriver control the view (tests only)
  std::string dev_url;       // load the interface from a dev server instead
};

class MainWindow {
 public:
  MainWindow(GtkApplication* application, const WindowOptions& options);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  GtkWindow* window() const { return window_; }

  // Runs the start-up hook (data directory, database, state). On failure the
  // returned text is what the process stops with.
  quillo::Result<void> initialise();

  // Starts the page's web process and load, before initialise(): the web
  // engine starts its processes while the core opens the database. The page
  // cannot reach the core early: initialise() runs on this thread before the
  // main loop delivers any message, and a message without a core is ignored.
  void start_loading();
  // Presents the window; only after initialise() succeeded.
  void show();

 private:
  static void on_script_message(WebKitUserContentManager*, JSCValue* value, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
  static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent event, const char* uri, GError* error, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer self);

  // Page commands the window answers itself; false when `text` is not one.
  bool answer_window_command(const char* text, PageChannel::PageNumber page);
  // The window's current size and maximised state, noted for the file.
  void note_geometry();
  // Writes the window file soon (changes come in bursts while resizing).
  void schedule_state_save();
  void save_state_now();

  // The window's look: GTK's dark preference, the view's ground before the
  // page paints, and the script that tells the next document the look
  // before its first paint.
  void apply_look();
  // The desktop's colour scheme changed (the settings portal).
  void on_color_scheme_changed(desktop::ColorScheme scheme);

  bool is_app_address(const char* uri) const;
  // The one document the view may show: the entry page (any fragment).
  bool is_entry_page(const char* uri) const;
  std::string entry_address() const;
  // Loads the entry page again, at once or, when the page keeps failing,
  // after a growing pause, so a page that cannot stay up does not spin.
  void schedule_reload();

  WindowOptions options_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_manager_ = nullptr;
  app::AssetTable assets_;
  std::shared_ptr<PageChannel> channel_;
  std::unique_ptr<core::Core> core_;
  std::optional<std::filesystem::path> data_dir_;
  desktop::WindowState window_state_;
  desktop::WindowState saved_state_;  // what the window file holds
  guint state_save_source_ = 0;
  guint reload_source_ = 0;
  gint64 last_reload_request_ = 0;  // monotonic microseconds
  guint reload_delay_ms_ = 0;
  // The user's choice (stored by the core; the page tells the window when it
  // changes) and the desktop's scheme it follows under "system".
  desktop::LookChoice look_choice_ = desktop::LookChoice::System;
  std::unique_ptr<desktop::ColorSchemeWatcher> color_scheme_;
  WebKitUserScript* look_script_ = nullptr;
};

}  // namespace quillo::shell
