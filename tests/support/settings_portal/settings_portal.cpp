// A stand-in for the desktop's settings portal: owns
// org.freedesktop.portal.Desktop on the session bus and serves
// org.freedesktop.portal.Settings (ReadOne, Read, ReadAll) for one setting,
// `org.freedesktop.appearance` `color-scheme`. Each line on its standard
// input ("0", "1" or "2") changes the value and emits SettingChanged, as a
// desktop does when the user switches its style.
//
// Usage: settings_portal [--without-read-one] SCHEME
//   --without-read-one  serve only Read, as portals before version 2 did
// Prints "owned" once the name is held and "changed N" after each change.
// Ends when its standard input closes.
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The bus name this process asks the bus for in main; clients address calls to it, while kPath,
// kInterface, kNamespace and kKey fix the one object, interface and setting it answers for.
constexpr const char* kName = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kInterface = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";

// Parsed in main; it declares a single interface, so interfaces[0] is the Settings interface
// registered at kPath, and its version property is answered by on_get_property.
constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="ReadAll">
      <arg type="as" name="namespaces" direction="in"/>
      <arg type="a{sa{sv}}" name="value" direction="out"/>
    </method>
    <method name="Read">
      <arg type="s" name="namespace" direction="in"/>
      <arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="ReadOne">
      <arg type="s" name="namespace" direction="in"/>
      <arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <signal name="SettingChanged">
      <arg type="s" name="namespace"/>
      <arg type="s" name="key"/>
      <arg type="v" name="value"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)";

// State shared by every callback through the user-data pointer: scheme is the current value each
// read answers with, and read_one decides both whether ReadOne is served and which version the
// property reports.
struct Portal {
  GDBusConnection* bus = nullptr;
  GMainLoop* loop = nullptr;
  guint32 scheme = 0;
  bool read_one = true;
};

// Handles every method call on the registered object by comparing the method name; parameters and
// invocation come from GDBus, and each branch answers the invocation exactly once before
// returning.
void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* parameters,
             GDBusMethodInvocation* invocation, gpointer data) {
  auto* portal = static_cast<Portal*>(data);
  // ReadAll ignores its namespaces argument and always answers the one namespace holding the one
  // key, e.g. {"org.freedesktop.appearance": {"color-scheme": <uint32 1>}} when scheme is 1.
  if (std::strcmp(method, "ReadAll") == 0) {
    GVariantBuilder keys;
    g_variant_builder_init(&keys, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&keys, "{sv}", kKey, g_variant_new_uint32(portal->scheme));
    GVariantBuilder all;
    g_variant_builder_init(&all, G_VARIANT_TYPE("a{sa{sv}}"));
    g_variant_builder_add(&all, "{sa{sv}}", kNamespace, &keys);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a{sa{sv}})", &all));
    return;
  }
  const bool read_one = std::strcmp(method, "ReadOne") == 0;
  // With --without-read-one, ReadOne fails as an unknown method, so a client must fall back to
  // Read as it would with an older portal.
  if (read_one && !portal->read_one) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                               "No such method ReadOne");
    return;
  }
  const char* space = nullptr;
  const char* key = nullptr;
  // The &s format borrows the strings from parameters instead of copying them, so nothing here
  // needs freeing; they stay valid for the rest of this call.
  g_variant_get(parameters, "(&s&s)", &space, &key);
  // Any other namespace or key gets the portal's NotFound error instead of a value.
  if (std::strcmp(space, kNamespace) != 0 || std::strcmp(key, kKey) != 0) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound",
                                               "Requested setting not found");
    return;
  }
  // Example with scheme 2: ReadOne answers (v) holding uint32 2, while Read answers (v) holding a
  // variant that in turn holds uint32 2; the floating references are taken over by the return
  // call.
  GVariant* value = g_variant_new_uint32(portal->scheme);
  // Read wraps the value in one more variant than ReadOne.
  if (!read_one) value = g_variant_new_variant(value);
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
}

GVariant* on_get_property(GDBusConnection*, const char*, const char*, const char*, const char*, GError**,
                          gpointer data) {
  // Answers the only declared property, version, without checking its name: 2 while ReadOne is
  // served, 1 otherwise, so a client can pick ReadOne or Read before calling.
  return g_variant_new_uint32(static_cast<Portal*>(data)->read_one ? 2 : 1);
}

// Called by the main loop when standard input is readable or closed; it reads one line per call,
// and returning G_SOURCE_CONTINUE keeps the watch for the next line.
gboolean on_input(GIOChannel* channel, GIOCondition, gpointer data) {
  auto* portal = static_cast<Portal*>(data);
  char* line = nullptr;
  gsize length = 0;
  const GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
  // End of input or a read error stops the main loop, which makes main return and the process end.
  if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
    g_free(line);
    g_main_loop_quit(portal->loop);
    return G_SOURCE_REMOVE;
  }
  // The length includes the newline, so a bare newline still counts, and strtoul then yields 0;
  // text that is not a number also becomes 0.
  if (line && length > 0) {
    portal->scheme = static_cast<guint32>(std::strtoul(line, nullptr, 10));
    // A null destination broadcasts the signal to every listener; unlike Read, its value is the
    // uint32 itself wrapped once in the v argument.
    g_dbus_connection_emit_signal(portal->bus, nullptr, kPath, kInterface, "SettingChanged",
                                  g_variant_new("(ssv)", kNamespace, kKey, g_variant_new_uint32(portal->scheme)),
                                  nullptr);
    // The signal is flushed onto the bus before "changed N" is printed, so a test that waits for
    // that line can rely on the signal already having been sent.
    g_dbus_connection_flush_sync(portal->bus, nullptr, nullptr);
    std::printf("changed %u\n", portal->scheme);
    std::fflush(stdout);
  }
  g_free(line);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  Portal portal;
  int first = 1;
  // first is the index of SCHEME: "settings_portal 1" gives argc 2 and first 1; "settings_portal
  // --without-read-one 2" gives argc 3 and first 2. Any other count prints the usage and exits
  // with 2.
  if (argc > 1 && std::strcmp(argv[1], "--without-read-one") == 0) {
    portal.read_one = false;
    first = 2;
  }
  if (argc != first + 1) {
    std::fprintf(stderr, "usage: %s [--without-read-one] SCHEME\n", argv[0]);
    return 2;
  }
  // Read without validation, so a non-numeric SCHEME starts the portal at 0.
  portal.scheme = static_cast<guint32>(std::strtoul(argv[first], nullptr, 10));

  GError* error = nullptr;
  portal.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!portal.bus) {
    std::fprintf(stderr, "no session bus: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  if (!info) {
    std::fprintf(stderr, "bad introspection: %s\n", error->message);
    return 1;
  }
  // Only method calls and property reads are handled; there is no setter because version is
  // read-only.
  const GDBusInterfaceVTable vtable = {on_call, on_get_property, nullptr, {}};
  // The object is registered before the name is requested, so a client that sees the name appear
  // finds the interface already answering.
  if (!g_dbus_connection_register_object(portal.bus, kPath, info->interfaces[0], &vtable, &portal, nullptr, &error)) {
    std::fprintf(stderr, "cannot serve %s: %s\n", kPath, error->message);
    return 1;
  }
  // DO_NOT_QUEUE makes RequestName fail at once instead of waiting in line behind a current owner;
  // the call is bounded to 5000 ms.
  GVariant* reply = g_dbus_connection_call_sync(portal.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", kName, 4u /* DO_NOT_QUEUE */),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!reply) {
    std::fprintf(stderr, "RequestName failed: %s\n", error->message);
    return 1;
  }
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  if (result != 1 /* PRIMARY_OWNER */) {
    std::fprintf(stderr, "%s is owned by another process\n", kName);
    return 1;
  }
  // Printed only after the name is held, so a test can wait for this line before it starts a
  // client that reads the setting.
  std::printf("owned\n");
  std::fflush(stdout);

  portal.loop = g_main_loop_new(nullptr, FALSE);
  // Watches descriptor 0; HUP and ERR are included so that a closed input wakes on_input, which
  // then sees EOF and quits the loop.
  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, &portal);
  g_main_loop_run(portal.loop);
  g_io_channel_unref(input);
  g_dbus_node_info_unref(info);
  return 0;
}
