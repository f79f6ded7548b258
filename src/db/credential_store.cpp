#include "db/credential_store.h"

#include <cstring>

#include <libsecret/secret.h>

namespace quillo::db {

namespace {

const SecretSchema* storage_key_schema() {
  static const SecretSchema schema = {
      SecretServiceStore::kSchemaName,
      SECRET_SCHEMA_NONE,
      {
          {"name", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

constexpr const char* kContentType = "application/octet-stream";
constexpr const char* kLabel = "Quillo storage key";
constexpr const char* kNotGiven = "the credential store did not give the storage key: ";

// Takes ownership of `error`.
std::string take_message(GError* error) {
  std::string message = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return message;
}

// No Secret Service on the bus: D-Bus could not start one ("... was not
// provided by any .service files") or the name has no owner.
bool is_missing_service(const GError* error) {
  return error != nullptr && (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                              g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
                              (error->message != nullptr &&
                               std::strstr(error->message, "was not provided by any .service files") != nullptr));
}

// The failure for `error` (taken): kNoKeyringService when no service
// answered, otherwise `lead` and libsecret's message.
Error keyring_failure(const char* lead, GError* error) {
  if (is_missing_service(error)) {
    g_error_free(error);
    return make_error(std::string(kNoKeyringService));
  }
  return make_error(lead + take_message(error));
}

// Owns the references libsecret hands out for one lookup.
struct Search {
  SecretService* service = nullptr;
  GList* items = nullptr;  // of SecretItem*, each owned
  ~Search() {
    g_list_free_full(items, g_object_unref);
    if (service != nullptr) g_object_unref(service);
  }
};

}  // namespace

Result<StorageKeyLookup> CredentialStore::load_or_create(Prompting prompting) {
  std::lock_guard guard(creation_);
  auto loaded = load(prompting);
  if (!loaded.ok() || loaded.value().state != StorageKeyLookup::State::Absent) return loaded;
  auto made = make_storage_key();
  if (!made.ok()) return made.error();
  auto stored = store(made.value());
  if (!stored.ok()) {
    wipe(made.value());
    return stored.error();
  }
  return StorageKeyLookup::found(std::move(made).value());
}

// libsecret's own lookup (secret_password_lookup) unlocks as it goes and
// answers "nothing found" when the unlock prompt is dismissed or cannot be
// shown, which would look exactly like a store without our entry. So the
// search is made without unlocking, and a locked entry is unlocked (or not)
// explicitly.
Result<StorageKeyLookup> SecretServiceStore::load(Prompting prompting) {
  Search search;
  GError* error = nullptr;
  search.service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (search.service == nullptr) return keyring_failure(kNotGiven, error);

  GHashTable* attributes = secret_attributes_build(storage_key_schema(), "name", entry_.c_str(), nullptr);
  search.items =
      secret_service_search_sync(search.service, storage_key_schema(), attributes, SECRET_SEARCH_ALL, nullptr, &error);
  g_hash_table_unref(attributes);
  if (error != nullptr) return keyring_failure(kNotGiven, error);
  if (search.items == nullptr) return StorageKeyLookup::absent();

  // Only one entry is ever made; should a second exist, an unlocked one wins.
  SecretItem* item = static_cast<SecretItem*>(search.items->data);
  for (GList* each = search.items; each != nullptr; each = each->next) {
    if (!secret_item_get_locked(static_cast<SecretItem*>(each->data))) {
      item = static_cast<SecretItem*>(each->data);
      break;
    }
  }

  if (secret_item_get_locked(item)) {
    if (prompting == Prompting::Never) return StorageKeyLookup::locked();
    GList* to_unlock = g_list_append(nullptr, item);
    const gint unlocked = secret_service_unlock_sync(search.service, to_unlock, nullptr, nullptr, &error);
    g_list_free(to_unlock);
    if (error != nullptr) return make_error(kNotGiven + take_message(error));
    // Dismissed, or no prompt could be shown: the entry is still there.
    if (unlocked == 0) return StorageKeyLookup::locked();
  }

  if (!secret_item_load_secret_sync(item, nullptr, &error)) {
    return make_error(kNotGiven + take_message(error));
  }
  SecretValue* value = secret_item_get_secret(item);
  if (value == nullptr) return StorageKeyLookup::locked();  // locked again in between
  gsize length = 0;
  const gchar* data = secret_value_get(value, &length);
  Bytes key(reinterpret_cast<const std::uint8_t*>(data), reinterpret_cast<const std::uint8_t*>(data) + length);
  secret_value_unref(value);  // wipes its own copy once the item lets go too
  return StorageKeyLookup::found(std::move(key));
}

Result<void> SecretServiceStore::store(const Bytes& key) {
  SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(key.data()), static_cast<gssize>(key.size()),
                                        kContentType);
  GError* error = nullptr;
  const gboolean stored = secret_password_store_binary_sync(storage_key_schema(), SECRET_COLLECTION_DEFAULT, kLabel,
                                                            value, nullptr, &error, "name", entry_.c_str(), nullptr);
  secret_value_unref(value);
  // The unlock prompt for the collection was dismissed or could not be shown.
  if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) {
    g_error_free(error);
    return make_error(std::string(kKeyringLocked));
  }
  if (!stored || error != nullptr) {
    if (error == nullptr) return make_error("the credential store did not keep the storage key: unknown error");
    return keyring_failure("the credential store did not keep the storage key: ", error);
  }
  return {};
}

Result<void> SecretServiceStore::clear() {
  GError* error = nullptr;
  secret_password_clear_sync(storage_key_schema(), nullptr, &error, "name", entry_.c_str(), nullptr);
  if (error != nullptr) return make_error("the credential store did not remove the storage key: " + take_message(error));
  return {};
}

}  // namespace quillo::db
