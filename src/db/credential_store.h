// Where the storage key that seals API keys is kept: the operating system's
// credential store, never the database, the data folder or a log.
//
// `CredentialStore` is the seam; `SecretServiceStore` is the real one (the
// freedesktop Secret Service through libsecret, e.g. gnome-keyring or
// KWallet). Its calls block on D-Bus round trips (and on an unlock prompt if
// the keyring is locked), so they run on runtime workers under the database
// lock, never on the UI thread. Constructing one does not touch D-Bus.
//
// Thread safety: calls may come from any thread, one at a time per store
// (the database lock serialises them).
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "common/result.h"
#include "db/key_sealing.h"

namespace quillo::db {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The storage key, or none when the store answers but holds no entry yet.
  // An error means the store could not be asked or did not answer.
  virtual Result<std::optional<Bytes>> load() = 0;

  // Creates or replaces the entry.
  virtual Result<void> store(const Bytes& key) = 0;
};

class SecretServiceStore final : public CredentialStore {
 public:
  // Entries of the schema "com.quillo.app.StorageKey" are told apart by the
  // attribute "name"; the application uses kDefaultEntry. Tests pass their
  // own names so that runs in parallel never share a key.
  static constexpr const char* kSchemaName = "com.quillo.app.StorageKey";
  static constexpr const char* kDefaultEntry = "api-keys";

  explicit SecretServiceStore(std::string entry = kDefaultEntry) : entry_(std::move(entry)) {}

  Result<std::optional<Bytes>> load() override;
  Result<void> store(const Bytes& key) override;

  // Removes the entry if there is one (tests clean up with it).
  Result<void> clear();

 private:
  std::string entry_;
};

}  // namespace quillo::db
