// When to try a rate-limited provider request again, and how long to wait.
//
// A 429 answer is retried unless its error "type" is "insufficient_quota"
// (waiting does not bring quota back). Waits grow exponentially: about 0.5 s
// first, each randomised by up to half either way so that clients hitting
// the same limit spread out, the nominal wait growing 1.5-fold per attempt up
// to 60 s; no wait is ever longer than 60 s. No wait is started that would
// end more than 900 s after the first attempt; the last failure is then
// returned.
//
// Time, sleeping and randomness come from a `RetryClock`, so tests can run
// the whole 900 s schedule without waiting.
//
// Thread safety: a Backoff belongs to one request; RetryClock::system() may
// be used from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

namespace quillo::openai {

struct RetryPolicy {
  std::chrono::milliseconds initial_wait{500};
  double randomization = 0.5;  // a wait is nominal * [1 - r, 1 + r)
  double multiplier = 1.5;
  std::chrono::milliseconds max_wait{60'000};
  std::chrono::milliseconds give_up_after{900'000};
};

struct RetryClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<double()> random_unit;  // uniform in [0, 1)

  // The steady clock, a real sleep and a per-thread random engine.
  static RetryClock system();
};

class Backoff {
 public:
  // The first attempt is taken to start now.
  Backoff(RetryPolicy policy, const RetryClock& clock);

  // The wait before the next attempt, or nothing when it is time to give up.
  std::optional<std::chrono::milliseconds> next_wait();

 private:
  RetryPolicy policy_;
  const RetryClock& clock_;
  std::chrono::steady_clock::time_point started_;
  double nominal_ms_;
};

// True for an answer that the policy retries: HTTP 429 whose error object's
// "type" is not "insufficient_quota" (an unreadable body counts as "not").
bool is_retryable(long status, std::string_view body);

}  // namespace quillo::openai
