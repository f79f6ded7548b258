#include "proposals/proposer.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "common/log.h"
#include "memory/generation.h"

namespace quillo::proposals {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::ordered_json;

// What plan_memory answers (for the automatic kind) when a conversation has
// nothing left to condense: its proposals are complete, and no request was
// made.
bool nothing_left(std::string_view error) {
  static constexpr std::array<std::string_view, 3> kTexts = {"Not enough messages", "No new messages",
                                                             "Not enough new messages"};
  return std::find(kTexts.begin(), kTexts.end(), error) != kTexts.end();
}

bool contains_either_case(std::string_view text, std::string_view lower_needle) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find(lower_needle) != std::string::npos;
}

// Failures every later request would meet too: a used-up quota (OpenAI's
// "insufficient_quota" answer says "You exceeded your current quota") and a
// key the provider refuses ("Incorrect API key provided"). Going on would
// only spend the user's requests on the same answer.
bool stops_the_run(std::string_view error) {
  return contains_either_case(error, "quota") || contains_either_case(error, "api key");
}

}  // namespace

std::shared_ptr<Proposer> Proposer::make(app::AppState state, app::Runtime& runtime,
                                         std::shared_ptr<app::EventSink> events, ProposerOptions options) {
  return std::shared_ptr<Proposer>(new Proposer(std::move(state), runtime, std::move(events), options));
}

Result<ordered_json> Proposer::progress_json(db::Database& db) {
  auto counts = read_counts(db);
  if (!counts) return counts.error();
  auto unproposed = count_unproposed(db);
  if (!unproposed) return unproposed.error();
  auto to_review = count_to_review(db);
  if (!to_review) return to_review.error();
  ordered_json json = ordered_json::object();
  {
    std::lock_guard guard(mutex_);
    json["running"] = running_;
    json["message"] = message_;
  }
  json["total"] = counts.value().total;
  json["done"] = counts.value().done;
  json["failed"] = counts.value().failed;
  json["pending"] = counts.value().pending;
  json["cancelled"] = counts.value().cancelled;
  json["proposed"] = counts.value().proposed;
  json["unproposed"] = unproposed.value();
  json["toReview"] = to_review.value();
  return json;
}

void Proposer::emit(db::Database& db) {
  if (!events_) return;
  auto json = progress_json(db);
  if (json) events_->emit(kProgressEvent, json.value());
}

void Proposer::start(Answer answer) {
  {
    std::lock_guard guard(mutex_);
    if (running_) return answer(make_error("Memories are already being proposed"));
    if (shutting_down_) return answer(make_error("The application is closing"));
    // Claimed now, so that a second start arriving before the queue is
    // written is refused too.
    running_ = true;
    cancel_requested_ = false;
    failures_in_a_row_ = 0;
    message_.clear();
  }
  auto self = shared_from_this();
  state_.db->with_lock([self, answer = std::move(answer)](db::Database& db) {
    auto refuse = [&](Error error) {
      {
        std::lock_guard guard(self->mutex_);
        self->running_ = false;
      }
      answer(std::move(error));
    };
    auto unproposed = count_unproposed(db);
    if (!unproposed) return refuse(unproposed.error());
    if (unproposed.value() == 0) return refuse(make_error("Every imported conversation already has its proposals"));
    auto queued = queue_unproposed(db);
    if (!queued) return refuse(queued.error());
    write_log_line("[PROPOSALS] Proposing memories from " + std::to_string(queued.value().pending) +
                   " imported conversations");
    auto json = self->progress_json(db);
    self->emit(db);
    answer(std::move(json));
    self->schedule(Clock::now());
  });
}

void Proposer::resume() {
  auto self = shared_from_this();
  state_.db->with_lock([self](db::Database& db) {
    auto counts = read_counts(db);
    if (!counts || counts.value().pending == 0) return;
    {
      std::lock_guard guard(self->mutex_);
      if (self->running_ || self->shutting_down_) return;
      self->running_ = true;
      self->cancel_requested_ = false;
      self->message_.clear();
    }
    write_log_line("[PROPOSALS] Resuming with " + std::to_string(counts.value().pending) + " conversations left");
    self->emit(db);
    // The key may be sealed with a storage key in a locked keyring: ask for
    // it (which may prompt, so on a task of its own, not under the lock)
    // before the first step reads the key, as the commands that read it do.
    if (!self->state_.keyring) return self->schedule(Clock::now());
    self->runtime_.spawn([self] {
      self->state_.keyring->load([self](Result<db::StorageKeyLookup>) { self->schedule(Clock::now()); });
    });
  });
}

void Proposer::cancel(Answer answer) {
  bool was_running;
  bool finish_now = false;
  {
    std::lock_guard guard(mutex_);
    was_running = running_;
    if (running_) {
      cancel_requested_ = true;
      // Waiting for the pace: nothing is in flight, so the run ends now
      // rather than when the wait is over.
      if (!in_flight_) {
        ++token_;
        finish_now = true;
      }
    }
  }
  auto self = shared_from_this();
  state_.db->with_lock([self, finish_now, was_running, answer = std::move(answer)](db::Database& db) {
    if (finish_now) {
      self->finish(db, "Cancelled", true);
    } else if (was_running) {
      // The stretch in flight ends and is stored; nothing after it starts.
      (void)cancel_pending(db);
      self->emit(db);
    }
    answer(ordered_json(was_running));
  });
}

void Proposer::progress(Answer answer) {
  auto self = shared_from_this();
  state_.db->with_lock([self, answer = std::move(answer)](db::Database& db) { answer(self->progress_json(db)); });
}

void Proposer::shut_down() {
  std::lock_guard guard(mutex_);
  shutting_down_ = true;
  ++token_;
}

void Proposer::schedule(Clock::time_point at) {
  std::uint64_t token;
  {
    std::lock_guard guard(mutex_);
    in_flight_ = false;
    if (shutting_down_) return;
    token = ++token_;
    // A cancelled run need not wait for the pace to say so.
    if (cancel_requested_) at = Clock::now();
  }
  auto self = shared_from_this();
  const auto delay = std::max(Clock::duration::zero(), at - Clock::now());
  runtime_.spawn_after(delay, [self, token] { self->step(token); });
}

void Proposer::step(std::uint64_t token) {
  {
    std::lock_guard guard(mutex_);
    if (token != token_ || shutting_down_) return;
    in_flight_ = true;
  }
  auto self = shared_from_this();
  state_.db->with_lock([self](db::Database& db) {
    bool cancelled;
    {
      std::lock_guard guard(self->mutex_);
      cancelled = self->cancel_requested_;
    }
    if (cancelled) return self->finish(db, "Cancelled", true);
    auto key = db.get_api_key("openai");
    if (!key) return self->finish(db, "Stopped: " + key.message(), true);
    if (!key.value()) return self->finish(db, "Stopped: no API key configured", true);
    auto next = next_pending(db);
    if (!next) return self->finish(db, "Stopped: " + next.message(), true);
    if (!next.value()) return self->finish(db, "Done", false);
    self->launch(*next.value(), *key.value());
  });
}

void Proposer::launch(const std::string& conversation_id, const std::string& api_key) {
  auto self = shared_from_this();
  memory::MemoryRunOptions options;
  options.max_messages = options_.messages_per_proposal;
  options.proposed = true;
  memory::run_memory_generation(
      state_, conversation_id, memory::MemoryRunKind::Job, api_key,
      [self, conversation_id](Result<db::Memory> made) {
        self->after_stretch(conversation_id, std::move(made));
      },
      options);
}

void Proposer::after_stretch(const std::string& conversation_id, Result<db::Memory> made) {
  auto self = shared_from_this();
  // The pause runs from the end of this stretch's last request, so however
  // long a request takes, two stretches' requests are `interval` apart.
  const auto paced = Clock::now() + options_.interval;
  state_.db->with_lock([self, conversation_id, paced, made = std::move(made)](db::Database& db) {
    if (made) {
      {
        std::lock_guard guard(self->mutex_);
        self->failures_in_a_row_ = 0;
      }
      (void)count_proposed(db, conversation_id);
      self->emit(db);
      // The same conversation again: its next stretch, if it has one.
      return self->schedule(paced);
    }
    const std::string& error = made.message();
    if (nothing_left(error) || error == "Conversation not found") {
      // No request was made: the next conversation need not wait.
      (void)finish_conversation(db, conversation_id, false);
      self->emit(db);
      return self->schedule(Clock::now());
    }
    write_log_line("[PROPOSALS] Failed: " + error);
    if (stops_the_run(error)) return self->finish(db, "Stopped: " + error, true);
    (void)finish_conversation(db, conversation_id, true, error);
    int failures;
    {
      std::lock_guard guard(self->mutex_);
      failures = ++self->failures_in_a_row_;
    }
    if (failures >= self->options_.failures_to_stop) {
      return self->finish(db, "Stopped after " + std::to_string(failures) + " failures in a row: " + error, true);
    }
    self->emit(db);
    self->schedule(paced);
  });
}

void Proposer::finish(db::Database& db, std::string message, bool cancel_rest) {
  if (cancel_rest) (void)cancel_pending(db);
  write_log_line("[PROPOSALS] " + message);
  {
    std::lock_guard guard(mutex_);
    running_ = false;
    in_flight_ = false;
    cancel_requested_ = false;
    message_ = std::move(message);
  }
  emit(db);
}

}  // namespace quillo::proposals
