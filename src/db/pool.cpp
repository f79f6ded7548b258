#include "db/pool.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace quillo::db {

using Clock = std::chrono::steady_clock;

namespace {

// Settings may use very long durations to mean "never"; adding those to a
// time point must not overflow.
Clock::time_point saturating_add(Clock::time_point from, std::chrono::milliseconds span) {
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::hours(24 * 365));
  return from + std::min(span, limit);
}

// Busy waits only matter if a connection writes while another holds a write
// lock; callers serialise their work, so this is a safety margin, not a policy.
constexpr int kBusyTimeoutMs = 5000;

Result<Connection> open_pool_connection(const std::string& path) {
  auto opened = Connection::open(path);
  if (!opened.ok()) return opened.error();
  Connection& conn = opened.value();
  sqlite3_busy_timeout(conn.handle(), kBusyTimeoutMs);

  // The schema's cascades rely on enforcement, so a connection without it
  // must not be used. The pragma is a silent no-op where unsupported, hence
  // the read-back.
  auto enabled = conn.execute("PRAGMA foreign_keys = ON");
  if (!enabled.ok()) return enabled.error();
  auto check = conn.prepare("PRAGMA foreign_keys");
  if (!check.ok()) return check.error();
  auto stepped = check.value().step();
  if (!stepped.ok()) return stepped.error();
  Row row = check.value().row();
  if (!stepped.value() || row.integer("foreign_keys") != 1 || !row.ok()) {
    return make_error("error opening database: foreign key enforcement could not be switched on");
  }
  return opened;
}

bool answers_ping(Connection& conn) {
  auto ping = conn.prepare("SELECT 1");
  if (!ping.ok()) return false;
  auto row = ping.value().step();
  return row.ok() && row.value();
}

}  // namespace

namespace detail {

struct IdleConnection {
  Connection connection;
  Clock::time_point opened_at;
  Clock::time_point idle_since;
};

struct PoolState {
  PoolState(std::string p, PoolSettings s) : path(std::move(p)), settings(s) {}

  bool retired_by_age(Clock::time_point opened_at, Clock::time_point now) const {
    return now - opened_at >= settings.max_lifetime;
  }
  // Caller holds `mutex`.
  bool stale(const IdleConnection& c, Clock::time_point now) const {
    return retired_by_age(c.opened_at, now) ||
           (open > settings.min_connections && now - c.idle_since >= settings.idle_timeout);
  }

  const std::string path;
  const PoolSettings settings;

  mutable std::mutex mutex;
  std::condition_variable turn_changed;   // waiters in acquire
  std::condition_variable idle_changed;   // the reaper
  std::deque<IdleConnection> idle;        // most recently returned at the back
  std::size_t open = 0;                   // idle + handed out + being opened
  std::deque<std::uint64_t> queue;        // tickets of waiting callers, oldest first
  std::uint64_t next_ticket = 0;
  bool closed = false;
};

}  // namespace detail

// ---- PooledConnection ----

PooledConnection::PooledConnection(std::shared_ptr<detail::PoolState> pool, Connection connection,
                                   Clock::time_point opened_at)
    : pool_(std::move(pool)), connection_(std::move(connection)), opened_at_(opened_at) {}

PooledConnection::PooledConnection(PooledConnection&& other) noexcept
    : pool_(std::move(other.pool_)), connection_(std::move(other.connection_)), opened_at_(other.opened_at_) {
  other.connection_.reset();
}

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    give_back();
    pool_ = std::move(other.pool_);
    connection_ = std::move(other.connection_);
    other.connection_.reset();
    opened_at_ = other.opened_at_;
  }
  return *this;
}

PooledConnection::~PooledConnection() { give_back(); }

void PooledConnection::give_back() {
  if (!pool_ || !connection_) return;
  auto pool = std::move(pool_);
  Connection conn = std::move(*connection_);
  connection_.reset();

  // A holder that gave up mid-transaction must not pass its half-done work
  // on to the next holder.
  bool keep = true;
  if (conn.in_transaction()) {
    (void)conn.execute_script("ROLLBACK");
    keep = !conn.in_transaction();
  }
  const auto now = Clock::now();
  if (pool->retired_by_age(opened_at_, now)) keep = false;

  {
    std::lock_guard lock(pool->mutex);
    if (keep && !pool->closed) {
      pool->idle.push_back({std::move(conn), opened_at_, now});
      pool->idle_changed.notify_one();
    } else {
      --pool->open;
    }
    pool->turn_changed.notify_all();
  }
  // A connection not kept is closed here, outside the lock.
}

// ---- ConnectionPool ----

namespace {

void reap(detail::PoolState& s) {
  std::unique_lock lock(s.mutex);
  while (!s.closed) {
    const auto now = Clock::now();
    std::vector<Connection> retired;
    for (auto it = s.idle.begin(); it != s.idle.end();) {
      if (s.stale(*it, now)) {
        retired.push_back(std::move(it->connection));
        it = s.idle.erase(it);
        --s.open;
      } else {
        ++it;
      }
    }
    if (!retired.empty()) {
      s.turn_changed.notify_all();
      lock.unlock();
      retired.clear();
      lock.lock();
      continue;
    }

    std::optional<Clock::time_point> next;
    auto consider = [&next](Clock::time_point t) { next = next ? std::min(*next, t) : t; };
    for (const auto& c : s.idle) {
      consider(saturating_add(c.opened_at, s.settings.max_lifetime));
      if (s.open > s.settings.min_connections) consider(saturating_add(c.idle_since, s.settings.idle_timeout));
    }
    if (next) {
      s.idle_changed.wait_until(lock, *next);
    } else {
      s.idle_changed.wait(lock);
    }
  }
}

}  // namespace

ConnectionPool::ConnectionPool(std::string path, PoolSettings settings)
    : state_(std::make_shared<detail::PoolState>(std::move(path), settings)) {
  reaper_ = std::thread([state = state_] { reap(*state); });
}

ConnectionPool::~ConnectionPool() {
  std::deque<detail::IdleConnection> idle;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    idle.swap(state_->idle);
    state_->open -= idle.size();
    state_->idle_changed.notify_all();
    state_->turn_changed.notify_all();
  }
  reaper_.join();
}

Result<PooledConnection> ConnectionPool::acquire() {
  auto& s = *state_;
  const auto deadline = saturating_add(Clock::now(), s.settings.acquire_timeout);

  std::unique_lock lock(s.mutex);
  // Tickets, not a bare condition variable race: only the oldest waiter may
  // take a connection, so callers are served strictly in arrival order.
  const std::uint64_t ticket = s.next_ticket++;
  s.queue.push_back(ticket);
  auto my_turn = [&] {
    return s.queue.front() == ticket && (!s.idle.empty() || s.open < s.settings.max_connections);
  };
  if (!s.turn_changed.wait_until(lock, deadline, my_turn)) {
    s.queue.erase(std::find(s.queue.begin(), s.queue.end(), ticket));
    s.turn_changed.notify_all();  // the next in line may now be at the front
    return make_error(kPoolTimedOut);
  }
  s.queue.pop_front();

  std::vector<Connection> retired;
  std::optional<detail::IdleConnection> reused;
  const auto now = Clock::now();
  while (!s.idle.empty() && !reused) {
    detail::IdleConnection candidate = std::move(s.idle.back());
    s.idle.pop_back();
    if (s.stale(candidate, now)) {
      retired.push_back(std::move(candidate.connection));
      --s.open;
    } else {
      reused = std::move(candidate);
    }
  }
  if (!reused) ++s.open;  // this caller's slot for a new connection
  s.turn_changed.notify_all();
  lock.unlock();
  retired.clear();

  if (reused) {
    if (!s.settings.test_before_acquire || answers_ping(reused->connection)) {
      return PooledConnection(state_, std::move(reused->connection), reused->opened_at);
    }
    reused.reset();  // broken: close it and open a replacement in its slot
  }

  auto fresh = open_pool_connection(s.path);
  if (!fresh.ok()) {
    std::lock_guard relock(s.mutex);
    --s.open;
    s.turn_changed.notify_all();
    return fresh.error();
  }
  return PooledConnection(state_, std::move(fresh.value()), Clock::now());
}

std::size_t ConnectionPool::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->open;
}

std::size_t ConnectionPool::idle_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->idle.size();
}

std::size_t ConnectionPool::waiting_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

const PoolSettings& ConnectionPool::settings() const { return state_->settings; }

}  // namespace quillo::db
