// A pool of SQLite connections to one database file.
//
// - At most `max_connections` are open at once (idle and handed out together).
// - Callers wait in strict arrival order; a caller that has waited
//   `acquire_timeout` gives up with a pool time-out error.
// - An idle connection is closed once it has been idle for `idle_timeout`
//   (down to `min_connections`; connections are never opened ahead of
//   demand), and any connection older than `max_lifetime` is retired: never
//   handed out again and closed when idle or returned.
// - With `test_before_acquire`, an idle connection is checked with
//   "SELECT 1" before it is handed out and replaced by a new one if it fails.
// - Every new connection has foreign-key enforcement switched on; a
//   connection where that cannot be done is not used.
//
// Thread safety: every member may be called from any thread. A
// PooledConnection is used by one thread at a time and may outlive the pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/result.h"
#include "db/sqlite.h"

namespace quillo::db {

struct PoolSettings {
  std::size_t max_connections = 10;
  std::size_t min_connections = 0;
  std::chrono::milliseconds acquire_timeout{30000};
  std::chrono::milliseconds idle_timeout{600000};
  std::chrono::milliseconds max_lifetime{1800000};
  bool test_before_acquire = true;
};

// Text of the error returned when no connection became free in time.
inline constexpr const char* kPoolTimedOut = "pool timed out while waiting for an open connection";

namespace detail {
struct PoolState;
}

// A connection borrowed from the pool; goes back to the pool when destroyed.
// A connection returned inside an open transaction is rolled back first.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&& other) noexcept;
  PooledConnection& operator=(PooledConnection&& other) noexcept;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection();

  Connection& operator*() { return *connection_; }
  Connection* operator->() { return &*connection_; }

 private:
  friend class ConnectionPool;
  PooledConnection(std::shared_ptr<detail::PoolState> pool, Connection connection,
                   std::chrono::steady_clock::time_point opened_at);
  void give_back();

  std::shared_ptr<detail::PoolState> pool_;
  std::optional<Connection> connection_;
  std::chrono::steady_clock::time_point opened_at_;
};

class ConnectionPool {
 public:
  // Opens no connection yet; the first `acquire` does.
  ConnectionPool(std::string path, PoolSettings settings);
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;
  ~ConnectionPool();

  Result<PooledConnection> acquire();

  // Open connections, idle or handed out.
  std::size_t size() const;
  std::size_t idle_count() const;
  // Callers currently waiting in `acquire`.
  std::size_t waiting_count() const;

  const PoolSettings& settings() const;

 private:
  std::shared_ptr<detail::PoolState> state_;
  std::thread reaper_;  // closes connections that expire while idle
};

}  // namespace quillo::db
