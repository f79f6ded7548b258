/*
 * Tests FairLock, which hands a resource to queued callbacks one at a time on a Runtime's fixed
 * worker threads. with_lock returns at once while its callback waits in line, and waiting_count
 * reports how many are queued. Most tests first park a holder on a shared future to build a queue.
 * They check arrival order without overlap, that thousands of waiters add no threads, that a
 * throwing callback frees the lock, that the resource outlives its owner, and Runtime's
 * delayed-task order.
 */
#include "app/fair_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quillo::app {
namespace {

using namespace std::chrono_literals;

// Reads the Threads: line of the Linux /proc/self/status file; substr(8) drops the label and stoi
// skips the whitespace. Returns -1 if the line is missing.
int thread_count_of_this_process() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// The 200 callbacks queue behind a blocked holder. inside counts callbacks running at once, so
// overlap stays 0 only if none ever shared the vector. The final with_lock reads the vector after
// every earlier write.
TEST(FairLock, ServesWaitersInArrivalOrderWithExclusiveUse) {
  Runtime runtime(8);
  auto lock = FairLock<std::vector<int>>::make(std::make_unique<std::vector<int>>(), runtime);

  std::promise<void> release_first;
  std::shared_future<void> released = release_first.get_future().share();
  std::atomic<int> inside{0};
  std::atomic<int> overlap{0};
  lock->with_lock([released](std::vector<int>&) { released.wait(); });

  constexpr int kWaiters = 200;
  std::promise<void> all_done;
  for (int i = 0; i < kWaiters; ++i) {
    lock->with_lock([&, i](std::vector<int>& order) {
      if (inside.fetch_add(1) != 0) overlap.fetch_add(1);
      order.push_back(i);
      std::this_thread::yield();
      inside.fetch_sub(1);
      if (i == kWaiters - 1) all_done.set_value();
    });
  }
  EXPECT_EQ(lock->waiting_count(), static_cast<std::size_t>(kWaiters));
  release_first.set_value();
  ASSERT_EQ(all_done.get_future().wait_for(10s), std::future_status::ready);

  std::vector<int> seen;
  std::promise<void> read;
  lock->with_lock([&](std::vector<int>& order) {
    seen = order;
    read.set_value();
  });
  read.get_future().wait();
  std::vector<int> expected(kWaiters);
  for (int i = 0; i < kWaiters; ++i) expected[i] = i;
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(overlap.load(), 0);
}

// Each spawned task only queues its callback, so waiting_count reaches 5000 while the thread count
// stays within four workers plus one spare. Afterwards, ids must hold at most four distinct
// threads.
TEST(FairLock, ThousandsOfWaitersDoNotCostThreads) {
  const int before = thread_count_of_this_process();
  constexpr std::size_t kWorkers = 4;
  Runtime runtime(kWorkers);
  auto lock = FairLock<int>::make(std::make_unique<int>(0), runtime);

  std::promise<void> release_first;
  std::shared_future<void> released = release_first.get_future().share();
  lock->with_lock([released](int&) { released.wait(); });

  constexpr int kWaiters = 5000;
  std::latch done(kWaiters);
  std::mutex ids_mutex;
  std::set<std::thread::id> ids;
  for (int i = 0; i < kWaiters; ++i) {
    runtime.spawn([&] {
      lock->with_lock([&](int& counter) {
        ++counter;
        std::lock_guard guard(ids_mutex);
        ids.insert(std::this_thread::get_id());
        done.count_down();
      });
    });
  }
  // Every invocation has reached the lock and is queued, yet the process has
  // only the runtime's fixed threads.
  for (int i = 0; i < 200 && lock->waiting_count() < kWaiters; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(lock->waiting_count(), static_cast<std::size_t>(kWaiters));
  EXPECT_LE(thread_count_of_this_process(), before + static_cast<int>(kWorkers) + 1);

  release_first.set_value();
  done.wait();
  EXPECT_LE(ids.size(), kWorkers);
}

// The holder occupies one of four workers while 100 callbacks wait; a plain spawned task must
// still run.
TEST(FairLock, WorkWithoutTheLockIsNotDelayedByTheHolder) {
  Runtime runtime(4);
  auto lock = FairLock<int>::make(std::make_unique<int>(0), runtime);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  lock->with_lock([released](int&) { released.wait(); });
  for (int i = 0; i < 100; ++i) lock->with_lock([](int&) {});

  std::promise<void> ran;
  runtime.spawn([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
  release.set_value();
}

// If the throw left the lock held, the second callback would never run.
TEST(FairLock, ThrowingWorkReleasesTheLock) {
  Runtime runtime(2);
  auto lock = FairLock<int>::make(std::make_unique<int>(0), runtime);
  lock->with_lock([](int&) { throw std::runtime_error("boom"); });
  std::promise<void> next;
  lock->with_lock([&](int&) { next.set_value(); });
  EXPECT_EQ(next.get_future().wait_for(5s), std::future_status::ready);
}

// The job's captured copy keeps the FairLock alive after lock leaves scope, so its callback still
// reads 7.
TEST(FairLock, HeldReferenceKeepsTheResourceAlive) {
  Runtime runtime(2);
  std::weak_ptr<FairLock<int>> weak;
  std::promise<int> seen;
  {
    auto lock = FairLock<int>::make(std::make_unique<int>(7), runtime);
    weak = lock;
    // A background job keeps its own reference and runs after the owner let go.
    runtime.spawn_after(50ms, [job_lock = lock, &seen] { job_lock->with_lock([&](int& v) { seen.set_value(v); }); });
  }
  EXPECT_FALSE(weak.expired());
  auto value = seen.get_future();
  ASSERT_EQ(value.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(value.get(), 7);
}

// With one worker, tasks queued at 120, 10 and 60 ms must run by deadline, giving 1, 2, 3.
TEST(Runtime, DelayedTasksRunInDeadlineOrder) {
  Runtime runtime(1);
  std::mutex m;
  std::vector<int> order;
  std::latch done(3);
  auto record = [&](int i) {
    return [&, i] {
      {
        std::lock_guard g(m);
        order.push_back(i);
      }
      done.count_down();
    };
  };
  runtime.spawn_after(120ms, record(3));
  runtime.spawn_after(10ms, record(1));
  runtime.spawn_after(60ms, record(2));
  done.wait();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace quillo::app
