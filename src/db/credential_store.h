// Where the storage key that seals API keys is kept: the operating system's
// credential store, never the database, the data folder or a log.
//
// `CredentialStore` is the seam; `SecretServiceStore` is the real one (the
// freedesktop Secret Service through libsecret, e.g. gnome-keyring or
// KWallet). Its calls block on D-Bus round trips, and a lookup that may
// prompt blocks until the user answers an "Unlock keyring" dialog. So:
//   - lookups that may prompt run on a runtime worker BEFORE the database lock
//     is taken (the key commands, and the commands that call the provider,
//     fetch the storage key first);
//   - under the database lock only lookups that never prompt are made: a
//     locked keyring is then reported as locked at once.
// Nothing here runs on the UI thread. Constructing a store does not touch
// D-Bus.
//
// A lookup tells three outcomes apart: the key, no entry at all, and an entry
// the keyring keeps locked (locked and not prompted for, or the prompt was
// dismissed). Only "no entry" ever leads to a new storage key; a locked entry
// never does, so a sealed key is never orphaned by a second storage key.
//
// Thread safety: every method may be called from any thread at any time;
// `load_or_create` serialises creation within the process.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"
#include "db/key_sealing.h"

namespace quillo::db {

// The failure text of a key read or save when the keyring stays locked.
inline constexpr std::string_view kKeyringLocked = "The keyring is locked";
// The failure text when no Secret Service answers on the session bus (none
// installed, or none running and none that D-Bus can start): in words the
// user can act on, as the settings dialog shows it.
inline constexpr std::string_view kNoKeyringService =
    "No keyring service was found: install or start one (for example GNOME Keyring or KeePassXC with its Secret "
    "Service), then save the key again";

enum class Prompting {
  Allowed,  // may show the keyring's unlock dialog and wait for the user
  Never,    // a locked entry is reported as locked without asking
};

struct StorageKeyLookup {
  enum class State { Found, Absent, Locked };
  State state = State::Absent;
  Bytes key;  // only when Found

  // The key bytes are overwritten when the lookup goes away.
  ~StorageKeyLookup() { wipe(key); }
  StorageKeyLookup() = default;
  StorageKeyLookup(State s, Bytes k) : state(s), key(std::move(k)) {}
  StorageKeyLookup(const StorageKeyLookup&) = default;
  StorageKeyLookup(StorageKeyLookup&&) noexcept = default;
  StorageKeyLookup& operator=(const StorageKeyLookup&) = default;
  StorageKeyLookup& operator=(StorageKeyLookup&&) noexcept = default;

  static StorageKeyLookup found(Bytes key) { return {State::Found, std::move(key)}; }
  static StorageKeyLookup absent() { return {State::Absent, {}}; }
  static StorageKeyLookup locked() { return {State::Locked, {}}; }
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // An error means the store could not be asked or did not answer.
  virtual Result<StorageKeyLookup> load(Prompting prompting) = 0;

  // Creates or replaces the entry.
  virtual Result<void> store(const Bytes& key) = 0;

  // The storage key for sealing: the stored one, or (only when the store
  // holds no entry) a new random key, stored before it is returned. A locked
  // entry is returned as Locked and nothing is created. Two callers never
  // create two keys: creation is serialised within the process.
  Result<StorageKeyLookup> load_or_create(Prompting prompting);

 private:
  std::mutex creation_;
};

class SecretServiceStore final : public CredentialStore {
 public:
  // Entries of the schema "com.quillo.app.StorageKey" are told apart by the
  // attribute "name"; the application uses kDefaultEntry. Tests pass their
  // own names so that runs in parallel never share a key.
  static constexpr const char* kSchemaName = "com.quillo.app.StorageKey";
  static constexpr const char* kDefaultEntry = "api-keys";

  explicit SecretServiceStore(std::string entry = kDefaultEntry) : entry_(std::move(entry)) {}

  Result<StorageKeyLookup> load(Prompting prompting) override;
  Result<void> store(const Bytes& key) override;

  // Removes the entry if there is one (tests clean up with it).
  Result<void> clear();

 private:
  std::string entry_;
};

}  // namespace quillo::db
