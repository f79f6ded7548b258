// The one application state handed to every command that uses the database.
#pragma once

#include <memory>

#include "app/fair_lock.h"
#include "db/database.h"

namespace quillo::app {

// The database lock: fair, asynchronous, owning the one Database.
using DatabaseLock = FairLock<db::Database>;

struct AppState {
  // Shared so background jobs can keep their own reference; never null once
  // start-up has finished.
  std::shared_ptr<DatabaseLock> db;
};

}  // namespace quillo::app
