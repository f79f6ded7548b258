// The task runtime: a fixed set of worker threads plus one timer thread.
//
// Commands and background jobs run here as tasks, never on the UI thread.
// The number of threads is fixed at construction and never grows with load:
// work that must wait (for the database lock, for a delay) is queued as a
// continuation instead of parking a thread.
//
// Thread safety: every member may be called from any thread.
// Destruction drops tasks that have not started and joins the threads; it must
// not be called from a worker.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace quillo::app {

class Runtime {
 public:
  using Task = std::function<void()>;
  using Clock = std::chrono::steady_clock;

  explicit Runtime(std::size_t worker_count);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `task` on a worker as soon as one is free, in submission order.
  // A task that throws is contained: the exception is reported on stderr and
  // the worker carries on.
  void spawn(Task task);

  // Runs `task` on a worker once `delay` has passed. Nothing waits on it and
  // nothing cancels it; it is dropped if the runtime ends first.
  void spawn_after(Clock::duration delay, Task task);

  std::size_t worker_count() const { return workers_.size(); }

  // Sensible default for this machine: enough workers to keep blocking
  // provider calls from starving quick commands, never unbounded.
  static std::size_t default_worker_count();

 private:
  struct Timed {
    Clock::time_point due;
    std::uint64_t sequence;  // keeps equal deadlines in submission order
    Task task;
    bool operator>(const Timed& other) const {
      return due != other.due ? due > other.due : sequence > other.sequence;
    }
  };

  void worker_loop();
  void timer_loop();

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable timer_changed_;
  std::deque<Task> tasks_;
  std::priority_queue<Timed, std::vector<Timed>, std::greater<>> timers_;
  std::uint64_t next_sequence_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
  std::thread timer_;
};

}  // namespace quillo::app
