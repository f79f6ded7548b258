// The Stop buttons of the replies being made, by conversation.
//
// A turn registers a signal when it is accepted (before it waits for its
// turn or for the provider), checks it before it calls the provider and
// hands it to the provider request, which ends the exchange once it is set.
// `stop(conversation)` sets the signals of every turn of that conversation
// that is still under way.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace quillo::app {

using StopSignal = std::shared_ptr<std::atomic<bool>>;

class StopSignals {
 public:
  // A new, unset signal for a turn of `conversation_id`; `close` it when the
  // turn ends.
  StopSignal open(const std::string& conversation_id) {
    auto signal = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard guard(mutex_);
    open_[conversation_id].push_back(signal);
    return signal;
  }

  // The same, unless a turn of the conversation is under way already: then
  // none (a reply asked again must not race a reply being made).
  StopSignal open_if_idle(const std::string& conversation_id) {
    std::lock_guard guard(mutex_);
    auto& list = open_[conversation_id];
    if (!list.empty()) return nullptr;
    auto signal = std::make_shared<std::atomic<bool>>(false);
    list.push_back(signal);
    return signal;
  }

  void close(const std::string& conversation_id, const StopSignal& signal) {
    std::lock_guard guard(mutex_);
    auto entry = open_.find(conversation_id);
    if (entry == open_.end()) return;
    auto& list = entry->second;
    std::erase(list, signal);
    if (list.empty()) open_.erase(entry);
  }

  // True when a turn of the conversation was under way.
  bool stop(const std::string& conversation_id) {
    std::lock_guard guard(mutex_);
    auto entry = open_.find(conversation_id);
    if (entry == open_.end()) return false;
    for (const auto& signal : entry->second) signal->store(true);
    return true;
  }

  std::size_t open_count() const {
    std::lock_guard guard(mutex_);
    std::size_t count = 0;
    for (const auto& [conversation, list] : open_) count += list.size();
    return count;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::vector<StopSignal>> open_;
};

}  // namespace quillo::app
