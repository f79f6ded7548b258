// The one application state handed to every command that uses the database.
#pragma once

#include <memory>

#include "app/blocking_slots.h"
#include "app/fair_lock.h"
#include "app/keyed_sequencer.h"
#include "app/keyring_access.h"
#include "app/stop_signals.h"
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

  // No lock is held across a provider request. What the one lock used to
  // guarantee by holding it through a whole turn is kept by these instead:
  // - `turns`: the message turns of one conversation run one after another
  //   (keyed by conversation id), so its rows stay in order;
  // - `memory_runs`: memory generations of one conversation run one after
  //   another, each reading what the previous one covered;
  // - `provider_calls`: blocking provider requests run on at most all but
  //   two workers, so quick commands always find one;
  // - `stops`: the Stop of each reply under way.
  // `fill_missing` makes whichever of them is missing; the router calls it
  // when it is built.
  std::shared_ptr<KeyedSequencer> turns;
  std::shared_ptr<KeyedSequencer> memory_runs;
  std::shared_ptr<BlockingSlots> provider_calls;
  std::shared_ptr<StopSignals> stops;

  void fill_missing(Runtime* runtime) {
    if (!stops) stops = std::make_shared<StopSignals>();
    if (runtime == nullptr) return;
    if (!turns) turns = KeyedSequencer::make(*runtime);
    if (!memory_runs) memory_runs = KeyedSequencer::make(*runtime);
    if (!provider_calls) provider_calls = BlockingSlots::make(*runtime, BlockingSlots::leaving_spare(*runtime, 2));
  }
};

}  // namespace quillo::app
