#include "db/credential_store.h"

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

// Takes ownership of `error`.
std::string take_message(GError* error) {
  std::string message = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return message;
}

}  // namespace

Result<std::optional<Bytes>> SecretServiceStore::load() {
  GError* error = nullptr;
  SecretValue* value =
      secret_password_lookup_binary_sync(storage_key_schema(), nullptr, &error, "name", entry_.c_str(), nullptr);
  if (error != nullptr) {
    if (value != nullptr) secret_value_unref(value);
    return make_error("the credential store did not give the storage key: " + take_message(error));
  }
  if (value == nullptr) return std::optional<Bytes>();
  gsize length = 0;
  const gchar* data = secret_value_get(value, &length);
  Bytes key(reinterpret_cast<const std::uint8_t*>(data), reinterpret_cast<const std::uint8_t*>(data) + length);
  secret_value_unref(value);  // wipes its own copy
  return std::optional<Bytes>(std::move(key));
}

Result<void> SecretServiceStore::store(const Bytes& key) {
  SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(key.data()), static_cast<gssize>(key.size()),
                                        kContentType);
  GError* error = nullptr;
  const gboolean stored = secret_password_store_binary_sync(storage_key_schema(), SECRET_COLLECTION_DEFAULT, kLabel,
                                                            value, nullptr, &error, "name", entry_.c_str(), nullptr);
  secret_value_unref(value);
  if (!stored || error != nullptr) {
    return make_error("the credential store did not keep the storage key: " + take_message(error));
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
