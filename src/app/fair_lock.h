// An asynchronous, fair mutual-exclusion lock that owns what it guards.
//
// `with_lock(work)` never blocks the caller: the work is queued, and when every
// earlier request has finished it runs on a runtime worker with exclusive use
// of the resource. Requests are served strictly in the order of their
// `with_lock` calls (first come, first served). A queued request costs a
// queue entry, not a thread, so thousands of waiting commands are cheap.
//
// The lock is released when `work` returns (or throws), so whatever `work`
// does synchronously — including slow provider requests — happens while it is
// held.
//
// Ownership: always held through std::shared_ptr (create with `make`), so
// background jobs can keep their own reference; the resource lives as long as
// the last holder. The Runtime must outlive the lock.
// Thread safety: `with_lock` may be called from any thread.
#pragma once

#include <cstdio>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

#include "app/runtime.h"

namespace quillo::app {

template <class Resource>
class FairLock : public std::enable_shared_from_this<FairLock<Resource>> {
 public:
  using Work = std::function<void(Resource&)>;

  static std::shared_ptr<FairLock> make(std::unique_ptr<Resource> resource, Runtime& runtime) {
    return std::shared_ptr<FairLock>(new FairLock(std::move(resource), runtime));
  }

  void with_lock(Work work) {
    {
      std::lock_guard guard(mutex_);
      if (held_) {
        waiting_.push_back(std::move(work));
        return;
      }
      held_ = true;
    }
    hand_over(std::move(work));
  }

  // Requests queued behind the current holder (for diagnostics and tests).
  std::size_t waiting_count() const {
    std::lock_guard guard(mutex_);
    return waiting_.size();
  }

 private:
  FairLock(std::unique_ptr<Resource> resource, Runtime& runtime)
      : resource_(std::move(resource)), runtime_(runtime) {}

  void hand_over(Work work) {
    runtime_.spawn([self = this->shared_from_this(), work = std::move(work)]() mutable {
      try {
        work(*self->resource_);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "locked work failed: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "locked work failed with an unknown exception\n");
      }
      // Drop the work (and whatever it captured) before the next holder runs.
      work = nullptr;
      self->release();
    });
  }

  void release() {
    Work next;
    {
      std::lock_guard guard(mutex_);
      if (waiting_.empty()) {
        held_ = false;
        return;
      }
      next = std::move(waiting_.front());
      waiting_.pop_front();
    }
    hand_over(std::move(next));
  }

  std::unique_ptr<Resource> resource_;
  Runtime& runtime_;
  mutable std::mutex mutex_;
  bool held_ = false;
  std::deque<Work> waiting_;
};

}  // namespace quillo::app
