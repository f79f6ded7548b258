#include "shell/main_window.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/bridge_protocol.h"
#include "app/content_policy.h"
#include "app/link_policy.h"
#include "common/log.h"
#include "preferences/preferences.h"

namespace quillo::shell {

namespace {

constexpr const char* kScheme = "quillo";
constexpr const char* kAppOrigin = "quillo://app";

constexpr const char* kBridgeScript =
#include "bridge_script.inc"
    ;

// A file dialog's answer to the page: the invocation it answers and the
// page it goes to (a page loaded since is not answered).
struct PendingPathReply {
  std::weak_ptr<PageChannel> channel;
  PageChannel::PageNumber page;
  std::uint64_t id;
  void reply(const app::CommandOutcome& outcome) const {
    if (auto live = channel.lock()) live->post(page, app::encode_reply(id, outcome));
  }
};

// With --automation and the test variable set, its path (null when empty)
// is the answer and no dialog shows.
bool answered_by_test_path(const char* variable, bool automation, const PendingPathReply& pending) {
  const char* test_path = std::getenv(variable);
  if (!automation || !test_path) return false;
  pending.reply(*test_path ? nlohmann::ordered_json(test_path) : nlohmann::ordered_json(nullptr));
  return true;
}

// Shows `dialog` and answers the page with the chosen absolute path, null
// when cancelled, or `not_local` when the choice has no local path.
void show_and_answer_with_path(GtkFileChooserNative* dialog, PendingPathReply pending, const char* not_local) {
  struct Waiting {
    PendingPathReply pending;
    std::string not_local;
  };
  g_object_set_data_full(G_OBJECT(dialog), "pending", new Waiting{std::move(pending), not_local},
                         [](gpointer p) { delete static_cast<Waiting*>(p); });
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* native, int response, gpointer) {
                     const auto* waiting = static_cast<Waiting*>(g_object_get_data(G_OBJECT(native), "pending"));
                     if (response != GTK_RESPONSE_ACCEPT) {
                       waiting->pending.reply(nlohmann::ordered_json(nullptr));
                     } else {
                       GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(native));
                       char* path = file ? g_file_get_path(file) : nullptr;
                       if (path) {
                         waiting->pending.reply(nlohmann::ordered_json(path));
                       } else {
                         waiting->pending.reply(make_error(waiting->not_local));
                       }
                       g_free(path);
                       if (file) g_object_unref(file);
                     }
                     g_object_unref(native);
                   }),
                   nullptr);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  G_GNUC_END_IGNORE_DEPRECATIONS
}

// The page's "choose_export_path": the system's save dialog, answered on the
// page channel with the chosen absolute path, or null when cancelled. Handled
// here, not in the core, because only the shell can show a dialog. With
// --automation, QUILLO_TEST_SAVE_PATH stands in for the dialog.
void choose_export_path(GtkWindow* parent, const std::shared_ptr<PageChannel>& channel, PageChannel::PageNumber page,
                        std::uint64_t id, bool automation) {
  const PendingPathReply pending{channel, page, id};
  if (answered_by_test_path("QUILLO_TEST_SAVE_PATH", automation, pending)) return;

  GDateTime* now = g_date_time_new_now_local();
  char* day = g_date_time_format(now, "%Y-%m-%d");
  std::string initial_name = std::string("quillo-export-") + (day ? day : "") + ".json";
  g_free(day);
  g_date_time_unref(now);

  // GtkFileDialog needs GTK 4.10; Debian 12 ships 4.8, so the native chooser
  // (the desktop portal's dialog where there is one) is used.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new("Export All Conversations", parent,
                                                             GTK_FILE_CHOOSER_ACTION_SAVE, "_Export", "_Cancel");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), initial_name.c_str());
  if (const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS)) {
    GFile* folder = g_file_new_for_path(documents);
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder, nullptr);
    g_object_unref(folder);
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
  show_and_answer_with_path(dialog, pending, "The chosen place is not a local file");
}

// The page's "choose_import_file": the system's open dialog for a ChatGPT
// export (a ZIP, or its conversations.json), answered like
// "choose_export_path". With --automation, QUILLO_TEST_OPEN_PATH stands in
// for the dialog.
void choose_import_file(GtkWindow* parent, const std::shared_ptr<PageChannel>& channel, PageChannel::PageNumber page,
                        std::uint64_t id, bool automation) {
  const PendingPathReply pending{channel, page, id};
  if (answered_by_test_path("QUILLO_TEST_OPEN_PATH", automation, pending)) return;

  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new("Import Conversations", parent,
                                                             GTK_FILE_CHOOSER_ACTION_OPEN, "_Import", "_Cancel");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, "ChatGPT export (.zip, conversations.json)");
  gtk_file_filter_add_suffix(filter, "zip");
  gtk_file_filter_add_suffix(filter, "json");
  gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
  g_object_unref(filter);
  if (const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) {
    GFile* folder = g_file_new_for_path(downloads);
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder, nullptr);
    g_object_unref(folder);
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
  show_and_answer_with_path(dialog, pending, "The chosen file is not a local file");
}

// The page's "copy_to_clipboard": the text goes on the desktop's clipboard
// through GDK, answered with null. The page's own clipboard API is not used:
// WebKit lets a page write only in the handler of a real user gesture, which
// keyboard shortcuts answered after a round trip and tests do not carry.
inline constexpr std::size_t kLongestClipboardText = 8 * 1024 * 1024;

app::CommandOutcome copy_to_clipboard(GtkWindow* window, const nlohmann::json& arguments) {
  auto text = arguments.find("text");
  if (!arguments.is_object() || text == arguments.end() || !text->is_string()) {
    return make_error("copy_to_clipboard needs the text to copy");
  }
  const auto& value = text->get_ref<const std::string&>();
  if (value.size() > kLongestClipboardText) return make_error("The text is too long to copy");
  GdkClipboard* clipboard = gdk_display_get_clipboard(gtk_widget_get_display(GTK_WIDGET(window)));
  gdk_clipboard_set_text(clipboard, value.c_str());
  return nlohmann::ordered_json(nullptr);
}

// The page's "save_pane_split": the chat pane's share of the width (percent)
// after the user moved the split.
Result<double> pane_split(const nlohmann::json& arguments) {
  auto chat = arguments.is_object() ? arguments.find("chat") : arguments.end();
  if (chat == arguments.end() || !chat->is_number()) return make_error("save_pane_split needs the chat pane's share");
  return desktop::clamp_chat_pane(chat->get<double>());
}

// The page's "set_window_appearance {choice}": the look the user chose
// ("system", "light" or "dark"), after the core stored it.
Result<desktop::LookChoice> look_choice(const nlohmann::json& arguments) {
  auto choice = arguments.is_object() ? arguments.find("choice") : arguments.end();
  if (choice == arguments.end() || !choice->is_string()) return make_error("set_window_appearance needs the choice");
  auto parsed = preferences::parse_appearance(choice->get_ref<const std::string&>());
  if (!parsed) return parsed.error();
  switch (parsed.value()) {
    case preferences::Appearance::Light:
      return desktop::LookChoice::Light;
    case preferences::Appearance::Dark:
      return desktop::LookChoice::Dark;
    case preferences::Appearance::System:
      break;
  }
  return desktop::LookChoice::System;
}

std::string_view look_choice_name(desktop::LookChoice choice) {
  switch (choice) {
    case desktop::LookChoice::Light:
      return "light";
    case desktop::LookChoice::Dark:
      return "dark";
    case desktop::LookChoice::System:
      break;
  }
  return "system";
}

// How long start-up waits for a running settings portal's answer.
constexpr int kPortalReadTimeoutMs = 300;

// The page's ground in each look (`panel` in ui/src/theme/palette.ts), shown
// by the view until the document paints.
constexpr GdkRGBA kLightGround{1.0f, 1.0f, 1.0f, 1.0f};
constexpr GdkRGBA kDarkGround{0x1b / 255.0f, 0x1c / 255.0f, 0x1f / 255.0f, 1.0f};

// Where this process keeps its data, as Core::start is told.
std::optional<std::filesystem::path> data_folder() {
  if (const char* base = g_get_user_data_dir(); base && *base) return std::filesystem::path(base) / "com.quillo.app";
  return std::nullopt;
}

constexpr guint kStateSaveDelayMs = 400;

// Dictation needs the microphone: capture is on, and under test automation
// WebKit's mock capture devices stand in for a real microphone (headless
// machines have none).
void configure_media(WebKitSettings* settings, bool automation) {
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_enable_mock_capture_devices(settings, automation ? TRUE : FALSE);
}

// The app's own page may use the microphone and nothing else: no camera,
// no screen capture; every other request (notifications, geolocation, ...)
// and every other origin is refused.
bool may_grant(WebKitPermissionRequest* request, bool from_app_page) {
  if (!from_app_page || !WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return false;
  auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
  return webkit_user_media_permission_is_for_audio_device(media) &&
         !webkit_user_media_permission_is_for_video_device(media) &&
         !webkit_user_media_permission_is_for_display_device(media);
}
// The script world of the bridge's sending half: page scripts run in
// another world and cannot see its message handler.
constexpr const char* kBridgeWorld = "quillo-bridge";

// A function expression taking the entry page's address.
constexpr const char* kBridgeSenderScript =
#include "bridge_sender_script.inc"
    ;

// Pauses before reloading a page that keeps failing.
constexpr guint kFirstRetryDelayMs = 1000;
constexpr guint kLongestRetryDelayMs = 30000;
constexpr gint64 kFailuresCountTogetherUs = 60 * G_USEC_PER_SEC;

}  // namespace

MainWindow::MainWindow(GtkApplication* application, const WindowOptions& options)
    : options_(options), assets_(app::builtin_assets()), channel_(PageChannel::make()) {
  window_ = GTK_WINDOW(gtk_application_window_new(application));
  gtk_window_set_title(window_, "Quillo");
  // Found in the icon theme once installed (share/icons/hicolor).
  gtk_window_set_icon_name(window_, "com.quillo.app");
  // The size, maximised state and split of the last run; the smallest
  // window is the smallest the interface is laid out for.
  data_dir_ = data_folder();
  if (data_dir_) {
    auto loaded = desktop::load_window_state(*data_dir_);
    if (loaded.problem) {
      write_log_line("[WINDOW] Ignored the window file (" + *loaded.problem + "); the window starts at its usual size");
    }
    window_state_ = loaded.state;
    saved_state_ = loaded.state;
  }
  // The look, known before the page's first paint: the stored choice (a
  // small file read) and, for "system", the desktop's scheme from a running
  // settings portal (one round trip on the bus; none is started for it).
  if (data_dir_) {
    switch (preferences::load_or_defaults(*data_dir_).appearance) {
      case preferences::Appearance::Light:
        look_choice_ = desktop::LookChoice::Light;
        break;
      case preferences::Appearance::Dark:
        look_choice_ = desktop::LookChoice::Dark;
        break;
      case preferences::Appearance::System:
        look_choice_ = desktop::LookChoice::System;
        break;
    }
  }
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    color_scheme_ = std::make_unique<desktop::ColorSchemeWatcher>(
        bus, [this](desktop::ColorScheme scheme) { on_color_scheme_changed(scheme); });
    color_scheme_->read_now(kPortalReadTimeoutMs);
    g_object_unref(bus);
  }
  gtk_window_set_default_size(window_, window_state_.width, window_state_.height);
  gtk_widget_set_size_request(GTK_WIDGET(window_), desktop::kMinWidth, desktop::kMinHeight);
  gtk_window_set_resizable(window_, TRUE);
  if (window_state_.maximized) gtk_window_maximize(window_);
  auto geometry_changed = +[](GObject*, GParamSpec*, gpointer self) {
    auto* window = static_cast<MainWindow*>(self);
    window->note_geometry();
    window->schedule_state_save();
  };
  g_signal_connect(window_, "notify::default-width", G_CALLBACK(geometry_changed), this);
  g_signal_connect(window_, "notify::default-height", G_CALLBACK(geometry_changed), this);
  g_signal_connect(window_, "notify::maximized", G_CALLBACK(geometry_changed), this);
  // However the window ends (its close button, WebDriver closing the view),
  // a change still waiting is written.
  g_signal_connect_swapped(window_, "destroy", G_CALLBACK(+[](gpointer self) {
                             auto* window = static_cast<MainWindow*>(self);
                             window->note_geometry();
                             window->save_state_now();
                           }),
                           this);

  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  static bool scheme_registered = false;
  if (!scheme_registered) {
    webkit_web_context_register_uri_scheme(context, kScheme, &MainWindow::on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    scheme_registered = true;
  }
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(&MainWindow::on_automation_started), this);
  }

  content_manager_ = webkit_user_content_manager_new();
  WebKitUserScript* bridge = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_manager_, bridge);
  webkit_user_script_unref(bridge);
  // The split between the panes as the user left it, there before the page
  // lays itself out (a number only: nothing the page could be fooled by).
  const std::string layout = "window.quilloWindowLayout = Object.freeze({ chatPane: " +
                             nlohmann::json(window_state_.chat_pane).dump() + " });";
  WebKitUserScript* layout_script = webkit_user_script_new(
      layout.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_manager_, layout_script);
  webkit_user_script_unref(layout_script);
  // Messages to the core come only from the bridge's own world, where the
  // sender exists only in the main frame's entry page.
  const std::string sender =
      std::string(kBridgeSenderScript) + "(" + nlohmann::json(entry_address()).dump() + ");";
  WebKitUserScript* sender_script =
      webkit_user_script_new_for_world(sender.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_manager_, sender_script);
  webkit_user_script_unref(sender_script);
  webkit_user_content_manager_register_script_message_handler(content_manager_, "quillo", kBridgeWorld);
  g_signal_connect(content_manager_, "script-message-received::quillo", G_CALLBACK(&MainWindow::on_script_message),
                   this);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, !options_.dev_url.empty());
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  configure_media(settings, options_.automation);

  // The interface keeps nothing between starts: no cookies, caches or web
  // storage on disk.
  WebKitNetworkSession* session = webkit_network_session_new_ephemeral();
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "network-session", session,
                                       "user-content-manager", content_manager_, "settings", settings,
                                       "is-controlled-by-automation", options_.automation ? TRUE : FALSE, nullptr));
  g_object_unref(session);
  g_object_unref(settings);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&MainWindow::on_decide_policy), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(&MainWindow::on_permission_request), this);
  // File inputs keep WebKit's own "run-file-chooser" handler: the system's
  // file chooser (GtkFileChooserNative, through the desktop portal where
  // there is one), with the input's accept types and multiple selection.
  g_signal_connect(view_, "load-changed", G_CALLBACK(&MainWindow::on_load_changed), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(&MainWindow::on_load_failed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&MainWindow::on_web_process_terminated), this);
  // The view asks to close (WebDriver ending its session, window.close()):
  // close the window, which ends the process like the close button does.
  g_signal_connect_swapped(view_, "close", G_CALLBACK(gtk_window_destroy), window_);
  gtk_window_set_child(window_, GTK_WIDGET(view_));
  apply_look();
}

void MainWindow::apply_look() {
  const desktop::ColorScheme scheme = color_scheme_ ? color_scheme_->current() : desktop::ColorScheme::NoPreference;
  const bool dark = desktop::dark_look(look_choice_, scheme);
  // The window's own parts (title bar, native dialogs it parents) follow.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
  webkit_web_view_set_background_color(view_, dark ? &kDarkGround : &kLightGround);
  // The next document (a reload after a crash too) starts in this look: the
  // class is set before anything paints, and the page reads the choice.
  if (look_script_) {
    webkit_user_content_manager_remove_script(content_manager_, look_script_);
    webkit_user_script_unref(look_script_);
  }
  const std::string script =
      "window.quilloAppearance = Object.freeze({ choice: " + nlohmann::json(look_choice_name(look_choice_)).dump() +
      ", systemDark: " + (scheme == desktop::ColorScheme::PreferDark ? "true" : "false") +
      " });\n"
      "if (document.documentElement) document.documentElement.setAttribute('data-look', '" +
      (dark ? "dark" : "light") + "');";
  look_script_ = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_manager_, look_script_);
}

void MainWindow::on_color_scheme_changed(desktop::ColorScheme scheme) {
  apply_look();
  // The page follows under "system"; it decides with its own choice.
  nlohmann::ordered_json payload{{"dark", scheme == desktop::ColorScheme::PreferDark}};
  channel_->post(channel_->current_page(), app::encode_event("color_scheme_changed", payload));
}

MainWindow::~MainWindow() {
  save_state_now();
  color_scheme_.reset();
  if (look_script_) webkit_user_script_unref(look_script_);
  if (reload_source_) g_source_remove(reload_source_);
  if (content_manager_) g_object_unref(content_manager_);
}

void MainWindow::note_geometry() {
  window_state_.maximized = gtk_window_is_maximized(window_);
  // While maximised the default size is still the size the window returns to.
  int width = 0;
  int height = 0;
  gtk_window_get_default_size(window_, &width, &height);
  if (width > 0) window_state_.width = desktop::clamp_width(width);
  if (height > 0) window_state_.height = desktop::clamp_height(height);
}

void MainWindow::schedule_state_save() {
  if (state_save_source_ || !data_dir_) return;
  state_save_source_ = g_timeout_add(
      kStateSaveDelayMs,
      [](gpointer self) -> gboolean {
        auto* window = static_cast<MainWindow*>(self);
        window->state_save_source_ = 0;
        window->save_state_now();
        return G_SOURCE_REMOVE;
      },
      this);
}

void MainWindow::save_state_now() {
  if (state_save_source_) {
    g_source_remove(state_save_source_);
    state_save_source_ = 0;
  }
  if (!data_dir_ || window_state_ == saved_state_) return;
  // Before the core has made the folder (a start that failed), nothing is kept.
  std::error_code error;
  if (!std::filesystem::is_directory(*data_dir_, error)) return;
  if (auto saved = desktop::save_window_state(*data_dir_, window_state_); !saved) {
    write_log_line("[WINDOW] " + saved.message());
    return;
  }
  saved_state_ = window_state_;
}

bool MainWindow::answer_window_command(const char* text, PageChannel::PageNumber page) {
  const std::string_view message(text);
  const bool maybe = message.find("\"copy_to_clipboard\"") != std::string_view::npos ||
                     message.find("\"save_pane_split\"") != std::string_view::npos ||
                     message.find("\"set_window_appearance\"") != std::string_view::npos;
  if (!maybe) return false;
  auto invocation = app::parse_invocation(message);
  if (!invocation) return false;
  const auto& command = invocation.value().command;
  app::CommandOutcome outcome = nlohmann::ordered_json(nullptr);
  if (command == "copy_to_clipboard") {
    outcome = copy_to_clipboard(window_, invocation.value().arguments);
  } else if (command == "save_pane_split") {
    auto share = pane_split(invocation.value().arguments);
    if (share) {
      window_state_.chat_pane = share.value();
      schedule_state_save();
    } else {
      outcome = share.error();
    }
  } else if (command == "set_window_appearance") {
    auto choice = look_choice(invocation.value().arguments);
    if (choice) {
      look_choice_ = choice.value();
      apply_look();
    } else {
      outcome = choice.error();
    }
  } else {
    return false;
  }
  channel_->post(page, app::encode_reply(invocation.value().id, outcome));
  return true;
}

Result<void> MainWindow::initialise() {
  const std::optional<std::filesystem::path> data_dir = data_dir_;
  std::weak_ptr<PageChannel> channel = channel_;
  auto core = core::Core::start(data_dir,
                               [channel](std::string message) {
                                 if (auto live = channel.lock()) live->post(live->current_page(), std::move(message));
                               },
                               std::cout);
  if (!core) return core.error();
  core_ = std::move(core).value();
  return {};
}

void MainWindow::start_loading() {
  channel_->attach(view_);
  webkit_web_view_load_uri(view_, entry_address().c_str());
}

void MainWindow::show() { gtk_window_present(window_); }

std::string MainWindow::entry_address() const {
  if (options_.dev_url.empty()) return std::string(kAppOrigin) + "/index.html";
  // The view reports a bare origin with a trailing slash.
  std::string address = options_.dev_url;
  auto scheme_end = address.find("://");
  if (scheme_end != std::string::npos && address.find('/', scheme_end + 3) == std::string::npos) address += '/';
  return address;
}

bool MainWindow::is_entry_page(const char* uri) const {
  if (!uri) return false;
  std::string_view address(uri);
  return address.substr(0, address.find('#')) == entry_address();
}

void MainWindow::schedule_reload() {
  if (reload_source_) return;  // one is already on its way
  const gint64 now = g_get_monotonic_time();
  if (last_reload_request_ == 0 || now - last_reload_request_ > kFailuresCountTogetherUs) {
    reload_delay_ms_ = 0;
  } else {
    reload_delay_ms_ = reload_delay_ms_ == 0 ? kFirstRetryDelayMs : std::min(reload_delay_ms_ * 2, kLongestRetryDelayMs);
  }
  last_reload_request_ = now;
  reload_source_ = g_timeout_add(
      reload_delay_ms_,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<MainWindow*>(data);
        self->reload_source_ = 0;
        webkit_web_view_load_uri(self->view_, self->entry_address().c_str());
        return G_SOURCE_REMOVE;
      },
      this);
}

bool MainWindow::is_app_address(const char* uri) const {
  if (!uri) return false;
  auto has_prefix = [uri](const std::string& origin) {
    return std::strncmp(uri, origin.c_str(), origin.size()) == 0 &&
           (uri[origin.size()] == '/' || uri[origin.size()] == '\0');
  };
  if (!options_.dev_url.empty()) {
    // The dev server's origin: scheme://host:port
    std::string origin = options_.dev_url;
    auto scheme_end = origin.find("://");
    auto path_start = scheme_end == std::string::npos ? std::string::npos : origin.find('/', scheme_end + 3);
    if (path_start != std::string::npos) origin.resize(path_start);
    return has_prefix(origin);
  }
  return has_prefix(kAppOrigin);
}

void MainWindow::on_script_message(WebKitUserContentManager*, JSCValue* value, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  // Only the bridge's sender can post here, and it exists only in the main
  // frame's entry page (bridge_sender.js checks the document it runs in).
  if (!self->core_ || !jsc_value_is_string(value)) return;
  // The answer and the command's events belong to the page that asked; if it
  // is replaced meanwhile, they are dropped.
  const PageChannel::PageNumber page = self->channel_->current_page();
  std::weak_ptr<PageChannel> channel = self->channel_;
  char* text = jsc_value_to_string(value);
  // The file dialogs are the shell's to show; everything else goes to the core.
  if (std::string_view(text).find("\"choose_export_path\"") != std::string_view::npos) {
    if (auto invocation = app::parse_invocation(text); invocation && invocation.value().command == "choose_export_path") {
      choose_export_path(self->window_, self->channel_, page, invocation.value().id, self->options_.automation);
      g_free(text);
      return;
    }
  }
  if (std::string_view(text).find("\"choose_import_file\"") != std::string_view::npos) {
    if (auto invocation = app::parse_invocation(text); invocation && invocation.value().command == "choose_import_file") {
      choose_import_file(self->window_, self->channel_, page, invocation.value().id, self->options_.automation);
      g_free(text);
      return;
    }
  }
  if (self->answer_window_command(text, page)) {
    g_free(text);
    return;
  }
  self->core_->handle_page_message(text, [channel, page](std::string message) {
    if (auto live = channel.lock()) live->post(page, std::move(message));
  });
  g_free(text);
}

gboolean MainWindow::on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  if (may_grant(request, self->is_entry_page(webkit_web_view_get_uri(self->view_)))) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

gboolean MainWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // Links with a new-window target go to the system's default application.
    if (uri && app::may_open_externally(uri)) {
      g_app_info_launch_default_for_uri_async(
          uri, nullptr, nullptr,
          [](GObject*, GAsyncResult* result, gpointer) {
            GError* error = nullptr;
            if (!g_app_info_launch_default_for_uri_finish(result, &error)) {
              // The address may be private; say only that it failed and why.
              std::cerr << "Could not open a link in the default application: "
                        << (error ? error->message : "unknown error") << std::endl;
              g_clear_error(&error);
            }
          },
          nullptr);
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // The page never needs another document than its entry page: anything
  // else (about:blank, another app path, an outside address, a frame) would
  // take the interface away or show a document the app did not make.
  if (self->is_entry_page(uri)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

void MainWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A new document replaced the old one: its invocation ids start again.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<MainWindow*>(data)->channel_->begin_page();
}

gboolean MainWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent, const char*, GError* error, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  // Returning TRUE keeps the engine's own error page out: it is a document
  // the app did not make, with no content security policy.
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
    return TRUE;  // given up for another load or stopped by the policy: the page shown stays
  }
  std::cerr << "The page failed to load (" << (error ? error->message : "unknown error")
            << "); loading the app page again" << std::endl;
  self->schedule_reload();
  return TRUE;
}

void MainWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory"
                                                                         : "was ended";
  std::cerr << "The page's web process " << why << "; loading the app page again" << std::endl;
  // Nothing more can reach the dead page; its ids will be reused.
  self->channel_->begin_page();
  self->schedule_reload();
}

void MainWindow::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto fail = [request](const char* why) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  };
  if (!self->is_app_address(uri) && !std::string(uri ? uri : "").starts_with(kAppOrigin)) {
    fail("unknown address");
    return;
  }
  auto asset = self->assets_.find(webkit_uri_scheme_request_get_path(request));
  if (!asset) {
    std::cerr << asset.message() << std::endl;
    fail("damaged file");
    return;
  }
  if (!asset.value()) {
    fail("not found");
    return;
  }
  auto* bytes = new std::string(std::move(asset.value()->bytes));
  GInputStream* stream = g_memory_input_stream_new_from_data(bytes->data(), static_cast<gssize>(bytes->size()),
                                                             [](gpointer) {});
  g_object_set_data_full(G_OBJECT(stream), "bytes", bytes, [](gpointer p) { delete static_cast<std::string*>(p); });
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes->size()));
  // Once headers are given they are the whole header set, so the type goes
  // in them too; with nosniff a stylesheet without it would be dropped.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset.value()->mime_type.c_str());
  // Connections only to the app itself and the configured support service.
  const std::string policy =
      app::content_security_policy(self->core_ ? self->core_->interface_settings().support_origin : std::nullopt);
  soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_response_set_content_type(response, asset.value()->mime_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void MainWindow::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  g_signal_connect(session, "create-web-view", G_CALLBACK(&MainWindow::on_automation_create_web_view), data);
}

WebKitWebView* MainWindow::on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<MainWindow*>(data)->view_;
}

}  // namespace quillo::shell
