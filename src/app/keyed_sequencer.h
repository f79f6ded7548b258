// One-at-a-time work per key, without holding anything across the wait.
//
// `run(key, task)` queues `task`; it starts on a runtime worker once every
// earlier task for the same key has let go of its `Ticket`. Tasks for
// different keys never wait for each other. A task keeps its turn for as long
// as it (or whatever it hands the ticket to: a later continuation, a task
// queued for the database lock) holds the ticket, so a chain of asynchronous
// steps — read under the database lock, a provider request with the lock
// released, a write under the lock — stays one turn for its key.
//
// The message turns of one conversation use it so that their rows stay in
// order while no database lock is held across the provider's reply; memory
// runs use it so that two runs never cover the same messages.
//
// Ownership: held through std::shared_ptr (create with `make`); tickets keep
// the sequencer alive. The Runtime must outlive it.
// Thread safety: every member may be called from any thread; a ticket may be
// released on any thread.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "app/runtime.h"

namespace quillo::app {

class KeyedSequencer : public std::enable_shared_from_this<KeyedSequencer> {
 public:
  // The right to run for one key. Move-only in spirit; copies share the one
  // turn, which ends when the last copy is destroyed (std::function needs
  // copyable captures).
  class Ticket {
   public:
    Ticket() = default;
    bool holds_turn() const { return static_cast<bool>(turn_); }

   private:
    friend class KeyedSequencer;
    // Made in place and never copied: its end is the end of the turn.
    struct Turn {
      Turn(std::shared_ptr<KeyedSequencer> owner, std::string key) : owner(std::move(owner)), key(std::move(key)) {}
      Turn(const Turn&) = delete;
      Turn& operator=(const Turn&) = delete;
      ~Turn() { owner->finished(key); }
      std::shared_ptr<KeyedSequencer> owner;
      std::string key;
    };
    explicit Ticket(std::shared_ptr<Turn> turn) : turn_(std::move(turn)) {}
    std::shared_ptr<Turn> turn_;
  };

  using Task = std::function<void(Ticket)>;

  static std::shared_ptr<KeyedSequencer> make(Runtime& runtime) {
    return std::shared_ptr<KeyedSequencer>(new KeyedSequencer(runtime));
  }

  void run(const std::string& key, Task task) {
    {
      std::lock_guard guard(mutex_);
      auto [entry, inserted] = queues_.try_emplace(key);
      if (!inserted) {
        entry->second.push_back(std::move(task));
        return;
      }
    }
    start(key, std::move(task));
  }

  // Keys with a turn running or queued (for tests: finished keys are
  // forgotten, so the map never grows with the number of conversations).
  std::size_t busy_keys() const {
    std::lock_guard guard(mutex_);
    return queues_.size();
  }

 private:
  explicit KeyedSequencer(Runtime& runtime) : runtime_(runtime) {}

  void start(const std::string& key, Task task) {
    auto turn = std::make_shared<Ticket::Turn>(shared_from_this(), key);
    runtime_.spawn([task = std::move(task), ticket = Ticket(std::move(turn))]() mutable {
      Task running = std::move(task);
      running(std::move(ticket));
    });
  }

  void finished(const std::string& key) {
    Task next;
    {
      std::lock_guard guard(mutex_);
      auto entry = queues_.find(key);
      if (entry == queues_.end()) return;
      if (entry->second.empty()) {
        queues_.erase(entry);
        return;
      }
      next = std::move(entry->second.front());
      entry->second.pop_front();
    }
    start(key, std::move(next));
  }

  Runtime& runtime_;
  mutable std::mutex mutex_;
  // A key is present while its turn runs; the deque holds the tasks after it.
  std::unordered_map<std::string, std::deque<Task>> queues_;
};

}  // namespace quillo::app
