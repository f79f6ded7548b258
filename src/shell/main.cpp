// quillo: the executable. Parses the few test affordances, builds the
// GtkApplication and its one window, runs the start-up hook and the event
// loop.
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "shell/main_window.h"

#ifndef QUILLO_DEV_URL
#define QUILLO_DEV_URL ""
#endif

namespace {

struct Launch {
  quillo::shell::WindowOptions options;
  std::unique_ptr<quillo::shell::MainWindow> window;
  int exit_status = 0;
};

void on_activate(GtkApplication* application, gpointer data) {
  auto* launch = static_cast<Launch*>(data);
  if (launch->window) {
    // A second launch lands here: present the window that already runs.
    gtk_window_present(launch->window->window());
    return;
  }
  launch->window = std::make_unique<quillo::shell::MainWindow>(application, launch->options);
  auto ready = launch->window->initialise();
  if (!ready) {
    std::cerr << ready.message() << std::endl;
    launch->exit_status = 1;
    gtk_window_destroy(launch->window->window());
    g_application_quit(G_APPLICATION(application));
    return;
  }
  launch->window->show_and_load();
}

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
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) {
      launch.options.automation = true;
    } else {
      std::cerr << "quillo: unknown option " << argv[i] << std::endl;
      return 2;
    }
  }

  // Before the window, the web view and the database.
  if (!session_bus_reachable()) return 1;

  g_set_application_name("Quillo");
  // One core per data directory: a second launch hands over to the running
  // window. WebDriver sessions get their own process.
  GApplicationFlags flags = launch.options.automation ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS;
  GtkApplication* application = gtk_application_new("com.quillo.app", flags);
  g_signal_connect(application, "activate", G_CALLBACK(on_activate), &launch);
  int status = g_application_run(G_APPLICATION(application), 0, nullptr);
  std::fflush(stdout);
  std::fflush(stderr);
  if (status != 0) {
    std::cerr << "Quillo cannot run: the window shell failed to start" << std::endl;
    _exit(status);
  }
  // Closing the window ends the process: every change is already committed,
  // and background work still waiting is dropped rather than awaited.
  _exit(launch.exit_status);
}
