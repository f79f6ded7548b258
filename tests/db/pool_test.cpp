/*
 * Exercises ConnectionPool. Connections open only on demand, up to max_connections, and are handed
 * out as PooledConnection handles that go back to the idle set when destroyed. A temporary-table
 * marker tells a reused connection from a newly opened one. eventually() polls pool counters that
 * change on other threads or on the pool's own timers. The tests cover waiting and time-outs, the
 * arrival order of waiters, idle and lifetime retirement, the minimum kept open, a broken
 * connection, rollback on return, a failed open, and a handle outliving its pool.
 */
#include "db/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "test_support.h"

namespace quillo::db {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

// Turns a failed acquire into an exception, so the test stops with the pool's own message instead
// of going on with an empty result.
PooledConnection must_acquire(ConnectionPool& pool) {
  auto conn = pool.acquire();
  if (!conn.ok()) throw std::runtime_error(conn.message());
  return std::move(conn).value();
}

// A temporary table lives and dies with its connection, so it tells a reused
// connection from a new one.
void mark(Connection& conn) { ASSERT_TRUE(conn.execute_script("CREATE TEMP TABLE marker (x)").ok()); }
// Succeeds only on the connection that ran mark(), because temporary tables belong to the
// connection that created them.
bool is_marked(Connection& conn) { return conn.execute("SELECT * FROM temp.marker").ok(); }

// Polls `condition` for up to `limit`.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = 3000ms) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last check after the deadline, so a condition that turns true during the final 5ms sleep
  // still counts.
  return condition();
}

class PoolTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_.file("pool.db"); }
  TempDir dir_;
};

TEST_F(PoolTest, ReusesAnIdleConnection) {
  ConnectionPool pool(path(), PoolSettings{});
  EXPECT_EQ(pool.size(), 0u);  // nothing opened ahead of demand
  {
    auto conn = must_acquire(pool);
    mark(*conn);
    EXPECT_EQ(pool.size(), 1u);
    EXPECT_EQ(pool.idle_count(), 0u);
  }
  // The handle was destroyed at the closing brace, which returned the connection to the idle set
  // instead of closing it.
  EXPECT_EQ(pool.size(), 1u);
  EXPECT_EQ(pool.idle_count(), 1u);
  auto again = must_acquire(pool);
  // The marker is still there, so the pool handed back the same connection and did not open a new
  // one.
  EXPECT_TRUE(is_marked(*again));
}

TEST_F(PoolTest, EveryConnectionEnforcesForeignKeys) {
  // Holding four connections at once forces four separate opens, so the check below covers every
  // connection and not just a reused one.
  ConnectionPool pool(path(), PoolSettings{.max_connections = 4});
  std::vector<PooledConnection> held;
  for (int i = 0; i < 4; ++i) held.push_back(must_acquire(pool));
  ASSERT_TRUE(held[0]->execute_script("CREATE TABLE parent (id INTEGER PRIMARY KEY);"
                                      "CREATE TABLE child (parent_id INTEGER REFERENCES parent(id))")
                  .ok());
  EXPECT_EQ(pool.size(), 4u);
  for (auto& conn : held) {
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(conn->handle(), "PRAGMA foreign_keys", -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(stmt, 0), 1);
    sqlite3_finalize(stmt);
    auto orphan = conn->execute("INSERT INTO child VALUES (42)");
    ASSERT_FALSE(orphan.ok());
    EXPECT_EQ(orphan.message(), "error returned from database: (code: 787) FOREIGN KEY constraint failed");
  }
}

TEST_F(PoolTest, NeverOpensMoreThanTheMaximumAndTimesOut) {
  ConnectionPool pool(path(), PoolSettings{.max_connections = 2, .acquire_timeout = 150ms});
  auto first = must_acquire(pool);
  auto second = must_acquire(pool);

  const auto started = Clock::now();
  // Both connections are held, so this call waits the full 150ms acquire_timeout and then fails.
  // The 2000ms upper bound catches a wait that never ends.
  auto third = pool.acquire();
  const auto waited = Clock::now() - started;
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.message(), "pool timed out while waiting for an open connection");
  EXPECT_GE(waited, 150ms);
  EXPECT_LT(waited, 2000ms);
  EXPECT_EQ(pool.size(), 2u);
  // A waiter that timed out must have removed itself from the queue.
  EXPECT_EQ(pool.waiting_count(), 0u);

  { auto released = std::move(first); }
  // The returned connection is reused, so the pool stays at two.
  auto fourth = pool.acquire();
  ASSERT_TRUE(fourth.ok()) << fourth.message();
  EXPECT_EQ(pool.size(), 2u);
}

TEST_F(PoolTest, ConcurrentUseStaysWithinTheMaximum) {
  constexpr std::size_t kMax = 3;
  ConnectionPool pool(path(), PoolSettings{.max_connections = kMax, .acquire_timeout = 10000ms});
  // in_use counts threads currently holding a connection, peak is its highest value, and peak_open
  // is the largest pool.size() seen.
  std::atomic<int> in_use{0}, peak{0}, failures{0};
  std::atomic<std::size_t> peak_open{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        auto conn = pool.acquire();
        if (!conn.ok() || !conn.value()->execute("SELECT 1").ok()) {
          ++failures;
          continue;
        }
        int now = ++in_use;
        int seen = peak.load();
        // Lock-free maximum: compare_exchange_weak reloads seen when it fails, and the loop ends
        // once peak is at least now.
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {}
        std::size_t open = pool.size();
        std::size_t seen_open = peak_open.load();
        while (open > seen_open && !peak_open.compare_exchange_weak(seen_open, open)) {}
        // Holding the connection briefly lets the threads overlap, so the peak can reach the
        // limit.
        std::this_thread::sleep_for(100us);
        --in_use;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Eight threads each acquire 40 times with a 10s timeout, so any failure means a waiter was
  // starved or a slot was lost.
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(peak.load(), static_cast<int>(kMax));
  EXPECT_GE(peak.load(), 2);  // the threads did overlap
  EXPECT_LE(peak_open.load(), kMax);
  EXPECT_LE(pool.size(), kMax);
}

TEST_F(PoolTest, WaitersAreServedInArrivalOrder) {
  // The test holds the only connection, so every thread has to queue.
  ConnectionPool pool(path(), PoolSettings{.max_connections = 1, .acquire_timeout = 10000ms});
  auto held = must_acquire(pool);

  constexpr int kWaiters = 6;
  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&, i] {
      auto conn = pool.acquire();
      ASSERT_TRUE(conn.ok()) << conn.message();
      {
        std::lock_guard lock(order_mutex);
        order.push_back(i);
      }
      std::this_thread::sleep_for(2ms);  // give later waiters a chance to jump the queue
    });
    // The next thread starts only after this one is counted as waiting, which fixes the arrival
    // order as 0 to 5.
    ASSERT_TRUE(eventually([&] { return pool.waiting_count() == static_cast<std::size_t>(i + 1); }));
  }
  { auto released = std::move(held); }
  for (auto& t : threads) t.join();
  // Each thread's connection is released when its lambda ends, which passes it to the next waiter
  // in turn.
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST_F(PoolTest, AWaiterThatTimesOutDoesNotBlockThoseBehindIt) {
  ConnectionPool pool(path(), PoolSettings{.max_connections = 1, .acquire_timeout = 1000ms});
  // Held through unique_ptr so it can be released at a chosen moment with reset().
  auto held = std::make_unique<PooledConnection>(must_acquire(pool));

  std::string first_result, second_result;
  std::thread first([&] {
    auto conn = pool.acquire();
    first_result = conn.ok() ? "ok" : conn.message();
  });
  ASSERT_TRUE(eventually([&] { return pool.waiting_count() == 1; }));
  // The second waiter arrives about 500ms after the first, so its deadline is about 1500ms,
  // against 1000ms for the first.
  std::this_thread::sleep_for(500ms);
  std::thread second([&] {
    auto conn = pool.acquire();
    second_result = conn.ok() ? "ok" : conn.message();
  });
  first.join();  // gives up at about 1000ms
  // Once the first waiter has given up, only the second should still be queued.
  ASSERT_TRUE(eventually([&] { return pool.waiting_count() == 1; }));
  held.reset();  // well before the second waiter's deadline at about 1500ms
  second.join();
  EXPECT_EQ(first_result, kPoolTimedOut);
  // The timed-out first waiter did not keep the head of the queue, so the released connection
  // reached the second.
  EXPECT_EQ(second_result, "ok");
}

TEST_F(PoolTest, IdleConnectionsAreClosedAfterTheIdleTimeout) {
  ConnectionPool pool(path(), PoolSettings{.idle_timeout = 100ms});
  {
    auto conn = must_acquire(pool);
    mark(*conn);
  }
  EXPECT_EQ(pool.size(), 1u);
  // No acquire or release happens while waiting, so the pool closed the idle connection on its
  // own.
  EXPECT_TRUE(eventually([&] { return pool.size() == 0; }));  // closed without any further call
  auto fresh = must_acquire(pool);
  // The marker is missing, so this is a newly opened connection.
  EXPECT_FALSE(is_marked(*fresh));
}

TEST_F(PoolTest, MinimumConnectionsOutliveTheIdleTimeout) {
  // Both connections go idle when the block ends. Expiry should close one of them and keep
  // min_connections = 1.
  ConnectionPool pool(path(), PoolSettings{.min_connections = 1, .idle_timeout = 50ms});
  {
    auto a = must_acquire(pool);
    auto b = must_acquire(pool);
    mark(*b);  // returned last, so the one kept idle
  }
  EXPECT_EQ(pool.size(), 2u);
  ASSERT_TRUE(eventually([&] { return pool.size() == 1; }));
  std::this_thread::sleep_for(300ms);
  // Several idle timeouts have passed, and the minimum connection is still open.
  EXPECT_EQ(pool.size(), 1u);
}

TEST_F(PoolTest, ConnectionsAreRetiredAfterTheirLifetime) {
  ConnectionPool pool(path(), PoolSettings{.max_lifetime = 150ms});
  {
    auto old = must_acquire(pool);
    mark(*old);
    // Held past its 150ms lifetime, so it is closed when returned instead of going back to the
    // idle set.
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(pool.size(), 0u);  // too old to go back to the pool

  {
    auto young = must_acquire(pool);
    mark(*young);
  }
  EXPECT_EQ(pool.size(), 1u);
  // The young connection passes its lifetime while idle and is closed without being acquired.
  EXPECT_TRUE(eventually([&] { return pool.size() == 0; }));  // retired while idle
  auto fresh = must_acquire(pool);
  EXPECT_FALSE(is_marked(*fresh));
}

TEST_F(PoolTest, ABrokenIdleConnectionIsReplaced) {
  struct Case {
    bool test_before_acquire;
    bool expect_replaced;
  };
  // With test_before_acquire on, the broken idle connection is detected and a new one is opened.
  // With it off, the broken one is handed out and the SELECT fails.
  for (const auto& c : {Case{true, true}, Case{false, false}}) {
    SCOPED_TRACE(c.test_before_acquire);
    ConnectionPool pool(path(), PoolSettings{.max_connections = 1, .test_before_acquire = c.test_before_acquire});
    {
      auto conn = must_acquire(pool);
      // From now on every statement of more than one byte fails to prepare.
      sqlite3_limit(conn->handle(), SQLITE_LIMIT_SQL_LENGTH, 1);
    }
    auto next = must_acquire(pool);
    // "SELECT 1" is longer than one byte, so it fails on the broken connection.
    auto used = next->execute("SELECT 1");
    EXPECT_EQ(used.ok(), c.expect_replaced);
    // Replaced or not, the pool never holds more than its single allowed connection.
    EXPECT_EQ(pool.size(), 1u);
  }
}

TEST_F(PoolTest, AConnectionReturnedMidTransactionIsRolledBack) {
  ConnectionPool pool(path(), PoolSettings{.max_connections = 1});
  {
    auto conn = must_acquire(pool);
    ASSERT_TRUE(conn->execute_script("CREATE TABLE t (x)").ok());
    mark(*conn);
    // The transaction is still open when the handle is dropped at the closing brace.
    ASSERT_TRUE(conn->execute_script("BEGIN; INSERT INTO t VALUES (1)").ok());
  }
  auto conn = must_acquire(pool);
  EXPECT_TRUE(is_marked(*conn));  // the same connection, still usable
  EXPECT_FALSE(conn->in_transaction());
  // A separate raw connection sees no rows, so returning the connection rolled back the insert
  // instead of committing it.
  EXPECT_EQ(testing::RawDb(path()).scalar("SELECT count(*) FROM t"), "0");
}

TEST_F(PoolTest, AFailedOpenGivesBackItsSlot) {
  // The directory "missing" does not exist, so every open fails.
  ConnectionPool pool(dir_.file("missing/pool.db"), PoolSettings{.max_connections = 1, .acquire_timeout = 5000ms});
  for (int i = 0; i < 3; ++i) {
    const auto started = Clock::now();
    auto conn = pool.acquire();
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.message(), "error returned from database: (code: 14) unable to open database file");
    // If the failed open kept its only slot, the next acquire would wait the full 5000ms instead
    // of failing at once.
    EXPECT_LT(Clock::now() - started, 1000ms);  // the open error, not a time-out
  }
  EXPECT_EQ(pool.size(), 0u);
}

TEST_F(PoolTest, AHandleMayOutliveThePool) {
  auto pool = std::make_unique<ConnectionPool>(path(), PoolSettings{});
  auto conn = must_acquire(*pool);
  // The pool is destroyed while conn is still held. The handle stays usable afterwards.
  pool.reset();
  EXPECT_TRUE(conn->execute("SELECT 1").ok());
}

}  // namespace
}  // namespace quillo::db
