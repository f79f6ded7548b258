/*
 * Reads the desktop's colour scheme from the settings portal over D-Bus and then follows its
 * changes. The constructor takes a reference to the bus and subscribes to SettingChanged, so
 * changes reach on_setting_changed and then update. read_now asks once with a blocking call. When
 * no portal is running, it sends one asynchronous request that may start a portal, and that answer
 * arrives later in on_read_done. Every path that finds a new scheme goes through update, which
 * keeps current_ and calls the listener only on a real change. The destructor cancels the shared
 * cancellable_ so that late answers do not touch a destroyed watcher.
 */
#include "desktop/color_scheme.h"

#include <cstring>

namespace quillo::desktop {

namespace {

// ReadOne came with version 2 of the settings portal; older ones have only
// Read, which answers the same value wrapped once more.
bool unknown_method(const GError* error) {
  // Either error means the service lacks ReadOne, so the callers fall back to Read; any other
  // error ends the attempt.
  return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE);
}

// The scheme in a method's answer `(v)`.
std::optional<ColorScheme> scheme_of_reply(GVariant* reply) {
  // A null reply, or a reply that is not a tuple of one variant, gives no scheme. Child 0 is
  // returned with its own reference, so it is released after color_scheme_from_value unwraps it.
  if (!reply || !g_variant_is_of_type(reply, G_VARIANT_TYPE("(v)"))) return std::nullopt;
  GVariant* value = g_variant_get_child_value(reply, 0);
  auto scheme = color_scheme_from_value(value);
  g_variant_unref(value);
  return scheme;
}

// One is allocated per asynchronous call and deleted in on_read_done on every path. read_one tells
// the callback whether a fallback to Read is still possible.
struct AsyncRead {
  ColorSchemeWatcher* watcher;
  bool read_one;  // ReadOne, or the older Read
};

}  // namespace

std::optional<ColorScheme> color_scheme_from_value(GVariant* value) {
  if (!value) return std::nullopt;
  // Taking a reference of our own lets the loop release each layer in the same way while the
  // caller's reference stays untouched. For example, <<uint32 1>> unwraps twice to 1, which is
  // PreferDark; a uint32 5 or a string gives no value.
  GVariant* held = g_variant_ref(value);
  // At most two wrappings: ReadOne's `v` and Read's extra one.
  for (int unwrap = 0; unwrap < 3 && g_variant_is_of_type(held, G_VARIANT_TYPE_VARIANT); ++unwrap) {
    GVariant* inner = g_variant_get_variant(held);
    g_variant_unref(held);
    held = inner;
  }
  std::optional<ColorScheme> scheme;
  if (g_variant_is_of_type(held, G_VARIANT_TYPE_UINT32)) {
    const guint32 number = g_variant_get_uint32(held);
    // The numbers 0, 1 and 2 match the enum's values directly, so the cast needs no table.
    if (number <= 2) scheme = static_cast<ColorScheme>(number);
  }
  g_variant_unref(held);
  return scheme;
}

// An explicit Light or Dark overrides the desktop. System is dark only for PreferDark, so
// NoPreference and PreferLight both give a light look.
bool dark_look(LookChoice choice, ColorScheme desktop) {
  switch (choice) {
    case LookChoice::Dark:
      return true;
    case LookChoice::Light:
      return false;
    case LookChoice::System:
      break;
  }
  return desktop == ColorScheme::PreferDark;
}

ColorSchemeWatcher::ColorSchemeWatcher(GDBusConnection* bus, Listener listener)
    : bus_(bus ? G_DBUS_CONNECTION(g_object_ref(bus)) : nullptr),
      listener_(std::move(listener)),
      cancellable_(g_cancellable_new()) {
  // With a null bus the watcher has no subscription, and read_now just returns the initial
  // NoPreference.
  if (!bus_) return;
  // Only the appearance namespace's changes are delivered (arg0 match).
  subscription_ = g_dbus_connection_signal_subscribe(bus_, kPortalName, kSettingsInterface, "SettingChanged",
                                                     kPortalPath, kAppearanceNamespace, G_DBUS_SIGNAL_FLAGS_NONE,
                                                     &ColorSchemeWatcher::on_setting_changed, this, nullptr);
}

ColorSchemeWatcher::~ColorSchemeWatcher() {
  // An answer still on its way finds the request cancelled and this gone.
  g_cancellable_cancel(cancellable_);
  g_object_unref(cancellable_);
  if (bus_) {
    // Unsubscribing first means no later signal is delivered with a pointer to this destroyed
    // object.
    if (subscription_) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    g_object_unref(bus_);
  }
}

// ReadOne is tried first, and Read only when the error shows ReadOne is unknown. NO_AUTO_START
// makes an absent portal fail quickly with ServiceUnknown or NameHasNoOwner instead of waiting for
// activation. A reply whose scheme cannot be read leaves current_ unchanged, but it still ends the
// attempt.
ColorScheme ColorSchemeWatcher::read_now(int timeout_ms) {
  if (!bus_) return current_;
  bool not_running = false;
  for (const char* method : {"ReadOne", "Read"}) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, kPortalName, kPortalPath, kSettingsInterface, method,
        g_variant_new("(ss)", kAppearanceNamespace, kColorSchemeKey), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms, nullptr, &error);
    if (reply) {
      if (auto scheme = scheme_of_reply(reply)) current_ = *scheme;
      g_variant_unref(reply);
      return current_;
    }
    const bool retry = unknown_method(error);
    // This reflects only the last call's error, since a retry overwrites it.
    not_running = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                  g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
    g_error_free(error);
    if (!retry) break;
  }
  // This call omits NO_AUTO_START, so the bus may start the portal. Its answer reaches the
  // listener through on_read_done and never this return value.
  if (not_running) {
    // A portal that is started on demand answers later; until then the
    // window stays light.
    g_dbus_connection_call(bus_, kPortalName, kPortalPath, kSettingsInterface, "ReadOne",
                           g_variant_new("(ss)", kAppearanceNamespace, kColorSchemeKey), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NONE, 30000, cancellable_, &ColorSchemeWatcher::on_read_done,
                           new AsyncRead{this, true});
  }
  return current_;
}

void ColorSchemeWatcher::on_read_done(GObject* bus, GAsyncResult* result, gpointer data) {
  auto* request = static_cast<AsyncRead*>(data);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  // A cancelled request means the destructor ran, so request->watcher must not be used. Only the
  // request is freed.
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    // The watcher is gone.
    g_error_free(error);
    delete request;
    return;
  }
  ColorSchemeWatcher* self = request->watcher;
  if (reply) {
    if (auto scheme = scheme_of_reply(reply)) self->update(*scheme);
    g_variant_unref(reply);
  } else if (request->read_one && unknown_method(error)) {
    g_dbus_connection_call(self->bus_, kPortalName, kPortalPath, kSettingsInterface, "Read",
                           g_variant_new("(ss)", kAppearanceNamespace, kColorSchemeKey), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NONE, 30000, self->cancellable_, &ColorSchemeWatcher::on_read_done,
                           new AsyncRead{self, false});
  }
  if (error) g_error_free(error);
  delete request;
}

void ColorSchemeWatcher::on_setting_changed(GDBusConnection*, const char*, const char*, const char*, const char*,
                                            GVariant* parameters, gpointer data) {
  // The arg0 match already filters the namespace, but the key still has to be checked. The &s
  // strings are borrowed from parameters. The v is returned with a new reference, which is
  // released at the end.
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
  const char* space = nullptr;
  const char* key = nullptr;
  GVariant* value = nullptr;
  g_variant_get(parameters, "(&s&sv)", &space, &key, &value);
  if (std::strcmp(space, kAppearanceNamespace) == 0 && std::strcmp(key, kColorSchemeKey) == 0) {
    if (auto scheme = color_scheme_from_value(value)) static_cast<ColorSchemeWatcher*>(data)->update(*scheme);
  }
  g_variant_unref(value);
}

void ColorSchemeWatcher::update(ColorScheme scheme) {
  // Equal values are ignored, so a repeated signal, or an asynchronous answer that matches what
  // read_now already found, does not call the listener.
  if (scheme == current_) return;
  current_ = scheme;
  if (listener_) listener_(scheme);
}

}  // namespace quillo::desktop
