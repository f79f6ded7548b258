// The one application state handed to every command that uses the database.
#pragma once

#include <memory>

#include "app/fair_lock.h"
#include "app/keyring_access.h"
#include "db/database.h"

namespace quillo::app {

// The database lock: fair, asynchronous, owning the one Database.
using DatabaseLock = FairLock<db::Database>;

struct AppState {
  // Shared so background jobs can keep their own reference; never null once
  // start-up has finished.
  std::shared_ptr<DatabaseLock> db;
  // The way to the storage key that may prompt, used before taking `db`
  // (null only in tests that need no API key).
  std::shared_ptr<KeyringAccess> keyring;
};

}  // namespace quillo::app
