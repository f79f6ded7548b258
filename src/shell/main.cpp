// quillo: the executable. Parses the few test affordances, builds the
// GtkApplication and its one window, runs the start-up hook and the event
// loop.
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>
#include <memory>
#include <string>

#include "core/sandbox_probe.h"
#include "shell/main_window.h"

#ifndef QUILLO_DEV_URL
#define QUILLO_DEV_URL ""
#endif
#ifndef QUILLO_VERSION
#define QUILLO_VERSION "0.0.0"
#endif

namespace {

struct Launch {
  quillo::shell::WindowOptions options;
  std::unique_ptr<quillo::shell::MainWindow> window;
  int exit_status = 0;
};

// Where this process keeps its data (the folder MainWindow opens).
std::string data_folder() {
  const char* base = g_get_user_data_dir();
  return base && *base ? (std::filesystem::path(base) / "com.quillo.app").string() : std::string("(none)");
}

void on_activate(GtkApplication* application, gpointer data) {
  auto* launch = static_cast<Launch*>(data);
  if (launch->window) {
    // A second launch lands here: present the window that already runs. One
    // Quillo runs per session, with the folder it started with, whatever
    // the second launch's environment said.
    std::cout << "[APP] Another launch raised this window; Quillo keeps using its data folder " << data_folder()
              << std::endl;
    gtk_window_present(launch->window->window());
    return;
  }
  launch->window = std::make_unique<quillo::shell::MainWindow>(application, launch->options);
  launch->window->start_loading();
  auto ready = launch->window->initialise();
  if (!ready) {
    std::cerr << ready.message() << std::endl;
    launch->exit_status = 1;
    gtk_window_destroy(launch->window->window());
    g_application_quit(G_APPLICATION(application));
    return;
  }
  launch->window->show();
}

bool session_bus_reachable();

// The owner of the application's bus name can vanish between the name
// request and the call that follows it (a first instance that is quitting):
// the call then fails with NoReply or finds no owner. Asking again lets this
// launch become the running instance instead of failing.
bool is_vanished_owner(const GError* error) {
  return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
}

bool register_with_retries(GApplication* application) {
  constexpr int kAttempts = 10;
  for (int attempt = 1;; ++attempt) {
    GError* error = nullptr;
    if (g_application_register(application, nullptr, &error)) return true;
    if (attempt >= kAttempts || !is_vanished_owner(error)) {
      std::cerr << "Quillo cannot start: failed to register with the session bus: " << error->message << std::endl;
      g_clear_error(&error);
      return false;
    }
    g_clear_error(&error);
    std::this_thread::sleep_for(std::chrono::milliseconds(100 * attempt));
  }
}

// Runs in the launching process before the application registers, so the
// uniqueness flag can still change: WebDriver sessions get their own process,
// while a user's second launch hands over to the running window. Options
// that only print (--version here, --help in GLib's own parsing before this)
// answer before anything needs a session bus, a display or a sandbox.
gint on_local_options(GApplication* application, GVariantDict* options, gpointer data) {
  auto* launch = static_cast<Launch*>(data);
  if (g_variant_dict_contains(options, "version")) {
    std::cout << "quillo " << QUILLO_VERSION << std::endl;
    return 0;
  }
  if (g_variant_dict_contains(options, "automation")) {
    launch->options.automation = true;
    g_application_set_flags(application, static_cast<GApplicationFlags>(g_application_get_flags(application) |
                                                                         G_APPLICATION_NON_UNIQUE));
  }
  // Before the window, the web view and the database.
  if (!session_bus_reachable()) return 1;
  if (!register_with_retries(application)) return 1;
  if (g_application_get_is_remote(application)) {
    std::cout << "Quillo is already running in this session: its window was raised, and it keeps using the data "
                 "folder it started with (this launch's folder "
              << data_folder() << " is not used). Close it first to start with another folder." << std::endl;
    return -1;  // GLib passes the activation on and this process ends
  }
  if (auto sandbox = quillo::core::probe_web_sandbox(); !sandbox.ok()) {
    std::cerr << sandbox.message() << std::endl;
    return 1;
  }
  return -1;
}

const GOptionEntry kOptions[] = {
    {"version", 0, 0, G_OPTION_ARG_NONE, nullptr, "Print the version and exit", nullptr},
    {"automation", 0, 0, G_OPTION_ARG_NONE, nullptr, "Let WebKitWebDriver control the window (test option)", nullptr},
    {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
};

// The web engine runs its web process in a sandbox that reaches the session
// bus through a proxy; without a bus the engine aborts the whole process
// mid-start. Check first and say plainly what is missing instead.
bool session_bus_reachable() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus) {
    g_object_unref(bus);
    return true;
  }
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  std::cerr << "Quillo cannot start: no D-Bus session bus is reachable"
            << (address && *address ? std::string(" at ") + address : std::string(" (DBUS_SESSION_BUS_ADDRESS is not set)"))
            << ": " << (error ? error->message : "unknown error") << std::endl;
  g_clear_error(&error);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  Launch launch;
  launch.options.dev_url = QUILLO_DEV_URL;

  // The program name ("quillo", from argv[0]) becomes the X11 window class
  // instance that the desktop entry's StartupWMClass names, so the launcher and
  // the window group together; on Wayland the application id does the same.
  g_set_application_name("Quillo");
  GtkApplication* application = gtk_application_new("com.quillo.app", G_APPLICATION_DEFAULT_FLAGS);
  g_application_add_main_option_entries(G_APPLICATION(application), kOptions);
  g_application_set_option_context_summary(G_APPLICATION(application),
                                           "Quillo: chat with OpenAI models that keep a memory of your conversations.");
  g_signal_connect(application, "handle-local-options", G_CALLBACK(on_local_options), &launch);
  g_signal_connect(application, "activate", G_CALLBACK(on_activate), &launch);
  int status = g_application_run(G_APPLICATION(application), argc, argv);
  std::fflush(stdout);
  std::fflush(stderr);
  if (status != 0) {
    // GLib has already said why (an unknown option, no session to register on).
    if (launch.window) std::cerr << "Quillo cannot run: the window shell failed to start" << std::endl;
    _exit(status);
  }
  // Closing the window ends the process: every change is already committed,
  // and background work still waiting is dropped rather than awaited.
  _exit(launch.exit_status);
}
