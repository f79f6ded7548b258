#include "app/keyring_access.h"

#include <utility>

namespace quillo::app {

void KeyringAccess::load(Then then) {
  {
    std::lock_guard guard(mutex_);
    waiting_.push_back(std::move(then));
    if (in_flight_) return;
    in_flight_ = true;
  }
  Result<db::StorageKeyLookup> result = store_->load(db::Prompting::Allowed);
  std::vector<Then> callers;
  {
    std::lock_guard guard(mutex_);
    callers.swap(waiting_);
    in_flight_ = false;
  }
  for (auto& caller : callers) {
    runtime_.spawn([caller = std::move(caller), result]() mutable { caller(std::move(result)); });
  }
}

void KeyringAccess::load_or_create(Then then) {
  load([self = shared_from_this(), then = std::move(then)](Result<db::StorageKeyLookup> result) mutable {
    if (result.ok() && result.value().state == db::StorageKeyLookup::State::Absent) {
      // Runs again under the store's creation guard: another save may have
      // made the key since the shared lookup.
      result = self->store_->load_or_create(db::Prompting::Allowed);
    }
    then(std::move(result));
  });
}

}  // namespace quillo::app
