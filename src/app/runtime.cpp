#include "app/runtime.h"

#include <algorithm>
#include <cstdio>
#include <exception>

namespace quillo::app {

Runtime::Runtime(std::size_t worker_count) {
  worker_count = std::max<std::size_t>(1, worker_count);
  workers_.reserve(worker_count);
  for (std::size_t i = 0; i < worker_count; ++i) workers_.emplace_back([this] { worker_loop(); });
  timer_ = std::thread([this] { timer_loop(); });
}

Runtime::~Runtime() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  timer_changed_.notify_all();
  for (auto& worker : workers_) worker.join();
  timer_.join();
  // Tasks still queued may own resources whose destructors touch other
  // objects; release them here, on this thread, after the workers are gone.
  std::deque<Task>().swap(tasks_);
  while (!timers_.empty()) timers_.pop();
}

std::size_t Runtime::default_worker_count() {
  std::size_t cores = std::thread::hardware_concurrency();
  // Provider requests block a worker each (see BlockingSlots); at least
  // eight leaves room for a streamed reply, its follow-up jobs and quick
  // commands at once even on a two-core machine.
  return std::clamp<std::size_t>(cores * 2, 8, 16);
}

void Runtime::spawn(Task task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    tasks_.push_back(std::move(task));
  }
  work_ready_.notify_one();
}

void Runtime::spawn_after(Clock::duration delay, Task task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    timers_.push(Timed{Clock::now() + delay, next_sequence_++, std::move(task)});
  }
  timer_changed_.notify_one();
}

void Runtime::worker_loop() {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mutex_);
      work_ready_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      if (stopping_) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "task failed with an unknown exception\n");
    }
  }
}

void Runtime::timer_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_) return;
    if (timers_.empty()) {
      timer_changed_.wait(lock);
      continue;
    }
    auto due = timers_.top().due;
    if (Clock::now() < due) {
      timer_changed_.wait_until(lock, due);
      continue;
    }
    // priority_queue::top is const; the task is moved out just before pop.
    Task task = std::move(const_cast<Timed&>(timers_.top()).task);
    timers_.pop();
    tasks_.push_back(std::move(task));
    work_ready_.notify_one();
  }
}

}  // namespace quillo::app
