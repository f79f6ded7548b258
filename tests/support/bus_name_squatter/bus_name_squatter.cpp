// Holds a well-known name on the session bus the way an application that is
// quitting does: it owns the name, and the first method call anyone makes to
// it ends this process before any answer is sent. The caller then sees its
// call fail with NoReply while the name becomes free, which is the moment a
// second launch meets when the first instance quits under it.
//
// Usage: bus_name_squatter NAME
// Prints "owned NAME" once the name is held, then "called" when a call
// arrives, and exits.
#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>

namespace {

GDBusMessage* on_message(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
  if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
      g_strcmp0(g_dbus_message_get_sender(message), "org.freedesktop.DBus") != 0) {
    std::printf("called %s.%s\n", g_dbus_message_get_interface(message), g_dbus_message_get_member(message));
    std::fflush(stdout);
    _exit(0);  // leave without answering: the bus tells the caller NoReply
  }
  return message;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s NAME\n", argv[0]);
    return 2;
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::fprintf(stderr, "no session bus: %s\n", error->message);
    return 1;
  }
  g_dbus_connection_add_filter(bus, on_message, nullptr, nullptr);
  // A process that held the name a moment ago may still be leaving the bus:
  // ask again for a while before giving up.
  guint32 result = 0;
  for (int attempt = 0; attempt < 200; ++attempt) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", argv[1], 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, &error);
    if (!reply) {
      std::fprintf(stderr, "RequestName failed: %s\n", error->message);
      return 1;
    }
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    if (result == 1 /* PRIMARY_OWNER */) break;
    g_usleep(50 * 1000);
  }
  if (result != 1) {
    std::fprintf(stderr, "%s stayed owned by another process (%u)\n", argv[1], result);
    return 1;
  }
  std::printf("owned %s\n", argv[1]);
  std::fflush(stdout);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
