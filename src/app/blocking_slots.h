// Runs blocking calls on the runtime's workers, at most `limit` at a time.
//
// A provider request blocks its worker for as long as the provider takes (a
// long reply streams for a minute). Without a bound, a few slow requests
// could occupy every worker and no quick command would be answered. Calls
// beyond the limit wait in a queue, which costs an entry, not a thread, and
// start in the order they arrived.
//
// Ownership: held through std::shared_ptr (create with `make`). The Runtime
// must outlive it.
// Thread safety: `run` may be called from any thread.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "app/runtime.h"

namespace quillo::app {

class BlockingSlots : public std::enable_shared_from_this<BlockingSlots> {
 public:
  using Call = std::function<void()>;

  static std::shared_ptr<BlockingSlots> make(Runtime& runtime, std::size_t limit) {
    return std::shared_ptr<BlockingSlots>(new BlockingSlots(runtime, limit == 0 ? 1 : limit));
  }

  // The limit that leaves `spare` workers for quick commands (at least one
  // slot whatever the count).
  static std::size_t leaving_spare(const Runtime& runtime, std::size_t spare) {
    return runtime.worker_count() > spare ? runtime.worker_count() - spare : 1;
  }

  void run(Call call) {
    {
      std::lock_guard guard(mutex_);
      if (running_ >= limit_) {
        waiting_.push_back(std::move(call));
        return;
      }
      ++running_;
    }
    start(std::move(call));
  }

  std::size_t limit() const { return limit_; }

 private:
  BlockingSlots(Runtime& runtime, std::size_t limit) : runtime_(runtime), limit_(limit) {}

  void start(Call call) {
    runtime_.spawn([self = shared_from_this(), call = std::move(call)]() mutable {
      // The slot is handed on even when the call throws (the runtime
      // reports the exception).
      struct HandOn {
        BlockingSlots& slots;
        ~HandOn() { slots.finished(); }
      } hand_on{*self};
      Call running = std::move(call);
      running();
    });
  }

  void finished() {
    Call next;
    {
      std::lock_guard guard(mutex_);
      if (waiting_.empty()) {
        --running_;
        return;
      }
      next = std::move(waiting_.front());
      waiting_.pop_front();
    }
    start(std::move(next));
  }

  Runtime& runtime_;
  const std::size_t limit_;
  std::mutex mutex_;
  std::size_t running_ = 0;
  std::deque<Call> waiting_;
};

}  // namespace quillo::app
