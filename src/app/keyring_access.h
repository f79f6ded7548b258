// Asking the credential store for the storage key without ever holding the
// database lock while the keyring may be prompting.
//
// A lookup on a locked keyring shows the system's "Unlock keyring" dialog and
// blocks until the user answers. Commands therefore look the storage key up
// here first, on a runtime worker, and only then take the database lock; the
// store operations under the lock never prompt.
//
// Only one lookup runs at a time: callers that arrive while one is under way
// join it instead of opening a second prompt or parking another worker. Each
// caller's continuation runs as its own runtime task.
//
// Ownership: held through std::shared_ptr (AppState); the Runtime must outlive
// it. Thread safety: every method may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "app/runtime.h"
#include "common/result.h"
#include "db/credential_store.h"

namespace quillo::app {

class KeyringAccess : public std::enable_shared_from_this<KeyringAccess> {
 public:
  using Then = std::function<void(Result<db::StorageKeyLookup>)>;

  static std::shared_ptr<KeyringAccess> make(std::shared_ptr<db::CredentialStore> store, Runtime& runtime) {
    return std::shared_ptr<KeyringAccess>(new KeyringAccess(std::move(store), runtime));
  }

  // The storage key as the store gives it (Found, Absent or Locked), asking
  // the user to unlock the keyring if needed. Blocks the calling worker for
  // the lookup when no lookup is under way; returns at once otherwise.
  void load(Then then);

  // As `load`, then, only when the store holds no entry at all, a new
  // storage key is made and kept (CredentialStore::load_or_create). A locked
  // or dismissed lookup never leads to a new key.
  void load_or_create(Then then);

 private:
  KeyringAccess(std::shared_ptr<db::CredentialStore> store, Runtime& runtime)
      : store_(std::move(store)), runtime_(runtime) {}

  std::shared_ptr<db::CredentialStore> store_;
  Runtime& runtime_;
  std::mutex mutex_;
  bool in_flight_ = false;
  std::vector<Then> waiting_;
};

}  // namespace quillo::app
