// The background run that proposes memories from imported conversations.
//
// It walks the queue (proposal_store.h) one conversation at a time, and each
// conversation one stretch at a time, with the memory generation every
// other memory goes through (memory/generation.h: plan under the lock, the
// summary and embedding requests without it, store under it again), bounded
// to the stretch the automatic job covers and stored switched off and to
// review.
//
// Pacing: one stretch at a time (a summary request, then an embedding
// request), and after a stretch that called the provider a pause of
// `interval` before the next starts: at most 30 stretches, 60 requests, a
// minute by default, well below the provider's lowest published limits.
//
// The run stops by itself, with the reason in its message, when there is no
// API key, when the provider says the key is wrong or the quota is used up,
// or after several failed conversations in a row; the pending rows are then
// cancelled, so a restart does not knock on the same wall. Quitting leaves
// them pending: `resume` goes on with them at the next start.
//
// Threads: every member may be called from any thread; the run's steps are
// runtime tasks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "app/event_sink.h"
#include "app/runtime.h"
#include "chat/triggers.h"
#include "common/result.h"
#include "proposals/proposal_store.h"

namespace quillo::proposals {

inline constexpr const char* kProgressEvent = "memory_proposal_progress";

struct ProposerOptions {
  // The pause after a stretch that called the provider.
  std::chrono::milliseconds interval{2000};
  // The most messages one proposal condenses: the stretch the automatic job
  // covers.
  std::size_t messages_per_proposal = static_cast<std::size_t>(chat::kMessagesPerMemory);
  // Failed conversations in a row after which the run stops.
  int failures_to_stop = 5;
};

class Proposer : public std::enable_shared_from_this<Proposer> {
 public:
  using Answer = std::function<void(Result<nlohmann::ordered_json>)>;

  static std::shared_ptr<Proposer> make(app::AppState state, app::Runtime& runtime,
                                        std::shared_ptr<app::EventSink> events, ProposerOptions options = {});

  // Queues every imported conversation not yet proposed and starts the run;
  // answers the progress. Refused while a run is under way or when there is
  // nothing to propose.
  void start(Answer answer);
  // At start-up: goes on with pending rows, if a run left any.
  void resume();
  // Cancels the pending conversations; the stretch under way still ends
  // (and is stored). Answers whether a run was under way.
  void cancel(Answer answer);
  // The progress: {running, total, done, failed, pending, cancelled,
  // proposed, unproposed, toReview, message}.
  void progress(Answer answer);
  // No step starts after this (the application is closing).
  void shut_down();

 private:
  Proposer(app::AppState state, app::Runtime& runtime, std::shared_ptr<app::EventSink> events,
           ProposerOptions options)
      : state_(std::move(state)), runtime_(runtime), events_(std::move(events)), options_(options) {}

  void step(std::uint64_t token);
  void launch(const std::string& conversation_id, const std::string& api_key);
  void after_stretch(const std::string& conversation_id, Result<db::Memory> made);
  void schedule(std::chrono::steady_clock::time_point at);
  // Ends the run under the lock: cancels what is pending when `cancel_rest`,
  // keeps `message` and sends the last progress.
  void finish(db::Database& db, std::string message, bool cancel_rest);
  Result<nlohmann::ordered_json> progress_json(db::Database& db);
  void emit(db::Database& db);

  app::AppState state_;
  app::Runtime& runtime_;
  std::shared_ptr<app::EventSink> events_;
  ProposerOptions options_;

  std::mutex mutex_;
  bool running_ = false;
  bool cancel_requested_ = false;
  bool shutting_down_ = false;
  // A stretch is being planned, made or stored (not waiting for its turn).
  bool in_flight_ = false;
  // Only the step scheduled last may run; cancelling during a wait moves it on.
  std::uint64_t token_ = 0;
  int failures_in_a_row_ = 0;
  std::string message_;
};

}  // namespace quillo::proposals
