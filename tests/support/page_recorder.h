// Test stand-in for the page: records every message the core sends and lets
// a test invoke a command and wait for its answer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/core.h"

namespace quillo::testing {

class PageRecorder {
 public:
  core::Core::PageSink sink() {
    return [this](std::string message) {
      const auto arrived = std::chrono::steady_clock::now();
      auto parsed = nlohmann::ordered_json::parse(message);
      std::lock_guard lock(mutex_);
      messages_.push_back(std::move(parsed));
      arrivals_.push_back(arrived);
      changed_.notify_all();
    };
  }

  // Sends an invocation the way the page does and returns the reply message.
  nlohmann::ordered_json call(core::Core& core, const std::string& command, const nlohmann::ordered_json& args = nlohmann::ordered_json::object(),
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::uint64_t id = send(core, command, args);
    auto reply = wait_reply(id, timeout);
    return reply ? *reply : nlohmann::ordered_json();
  }

  std::uint64_t send(core::Core& core, const std::string& command, const nlohmann::ordered_json& args) {
    std::uint64_t id;
    {
      std::lock_guard lock(mutex_);
      id = next_id_++;
    }
    nlohmann::ordered_json invocation = {{"id", id}, {"command", command}, {"args", args}};
    core.handle_page_message(invocation.dump());
    return id;
  }

  // The first reply with that id among the messages recorded from index
  // `from` on (see message_count).
  std::optional<nlohmann::ordered_json> wait_reply(std::uint64_t id, std::chrono::milliseconds timeout,
                                                   std::size_t from = 0) {
    std::unique_lock lock(mutex_);
    std::optional<nlohmann::ordered_json> found;
    changed_.wait_for(lock, timeout, [&] {
      for (std::size_t i = from; i < messages_.size(); ++i) {
        const auto& m = messages_[i];
        if (m.value("kind", "") == "reply" && m.value("id", 0ull) == id) {
          found = m;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // When the core handed over message `index` (before it was parsed).
  std::chrono::steady_clock::time_point arrival(std::size_t index) {
    std::lock_guard lock(mutex_);
    return arrivals_.at(index);
  }

  // The index of the first reply with that id from `from` on, if recorded.
  std::optional<std::size_t> reply_index(std::uint64_t id, std::size_t from = 0) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = from; i < messages_.size(); ++i) {
      if (messages_[i].value("kind", "") == "reply" && messages_[i].value("id", 0ull) == id) return i;
    }
    return std::nullopt;
  }

  std::size_t message_count() {
    std::lock_guard lock(mutex_);
    return messages_.size();
  }

  std::vector<nlohmann::ordered_json> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<nlohmann::ordered_json> messages_;
  std::vector<std::chrono::steady_clock::time_point> arrivals_;
  std::uint64_t next_id_ = 1;
};

}  // namespace quillo::testing
