// Helpers for commands whose whole work happens under the database lock.
#pragma once

#include <utility>

#include "app/router.h"

namespace quillo::app {

// Takes the database lock, runs `work(db)` (which returns a CommandOutcome),
// releases the lock and answers with the outcome.
template <class Work>
void answer_under_lock(const CommandContext& context, Responder responder, Work work) {
  context.state.db->with_lock([responder = std::move(responder), work = std::move(work)](db::Database& db) mutable {
    responder.send(work(db));
  });
}

// Turns a store result into a command outcome: the value's JSON form, or the
// store's error text unchanged.
template <class T, class ToJson>
CommandOutcome to_outcome(Result<T> result, ToJson to_json) {
  if (!result) return result.error();
  return CommandOutcome(to_json(result.value()));
}

inline CommandOutcome to_outcome(Result<void> result) {
  if (!result) return result.error();
  return CommandOutcome(nlohmann::ordered_json(nullptr));
}

}  // namespace quillo::app
