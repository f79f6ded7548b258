/*
 * Decides whether a 429 answer is retried and computes jittered, exponentially growing waits. A
 * Backoff is made when the first attempt starts, and `next_wait` is called after each retryable
 * failure. All time, sleeping and randomness come through the RetryClock it holds by reference, so
 * that clock must outlive the Backoff.
 */
#include "openai/retry.h"

#include <algorithm>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

namespace quillo::openai {

RetryClock RetryClock::system() {
  RetryClock clock;
  clock.now = [] { return std::chrono::steady_clock::now(); };
  clock.sleep = [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); };
  clock.random_unit = [] {
    // One engine per thread, seeded once, so threads never share its state.
    thread_local std::mt19937_64 engine{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
  };
  return clock;
}

Backoff::Backoff(RetryPolicy policy, const RetryClock& clock)
    : policy_(policy),
      clock_(clock),
      started_(clock.now()),
      nominal_ms_(static_cast<double>(policy.initial_wait.count())) {}

std::optional<std::chrono::milliseconds> Backoff::next_wait() {
  const double max_ms = static_cast<double>(policy_.max_wait.count());
  double unit = std::clamp(clock_.random_unit(), 0.0, 1.0);
  // With randomization 0.5, a unit of 0 gives 0.5 and one near 1 gives nearly 1.5. The first wait
  // from 500 ms therefore falls in [250, 750) ms, and the nominal wait then becomes 750 ms.
  double factor = 1.0 - policy_.randomization + 2.0 * policy_.randomization * unit;
  auto wait = std::chrono::milliseconds(static_cast<long long>(std::min(nominal_ms_ * factor, max_ms)));
  nominal_ms_ = std::min(nominal_ms_ * policy_.multiplier, max_ms);

  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - started_);
  // Elapsed time is counted from construction, so a wait that would end past give_up_after stops
  // the retries.
  if (elapsed + wait > policy_.give_up_after) return std::nullopt;
  return wait;
}

bool is_retryable(long status, std::string_view body) {
  if (status != 429) return false;
  // Exceptions are off, so an unreadable body is not an object and the answer stays retryable.
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_object()) {
    auto error = parsed.find("error");
    if (error != parsed.end() && error->is_object()) {
      auto type = error->find("type");
      if (type != error->end() && type->is_string() && type->get<std::string>() == "insufficient_quota") return false;
    }
  }
  return true;
}

}  // namespace quillo::openai
