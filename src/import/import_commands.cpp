#include "import/import_commands.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "import/import_job.h"

namespace quillo::import {

using app::ArgType;
using app::Arguments;
using app::CommandContext;
using app::CommandOutcome;
using app::Responder;

namespace {

// The one running import of this router, shared by its two commands.
struct ImportSlot {
  std::atomic<bool> running{false};
  std::atomic<bool> cancel{false};
};

// Runs `work` under the database lock and waits for it: the import's own
// task waits here (one worker, one import at a time), never the lock. If the
// queued work is dropped unrun (the runtime is stopping), the wait ends
// with an error instead of forever.
Result<void> run_locked(app::DatabaseLock& lock, const std::function<void(db::Database&)>& work) {
  // Shared by every copy of the queued work; when the last copy goes
  // without having run, the waiting side is told.
  struct Completion {
    std::promise<void> promise;
    bool settled = false;
    ~Completion() {
      if (!settled) promise.set_exception(std::make_exception_ptr(std::runtime_error("the application is stopping")));
    }
  };
  auto completion = std::make_shared<Completion>();
  auto finished = completion->promise.get_future();
  lock.with_lock([&work, completion](db::Database& db) {
    completion->settled = true;
    try {
      work(db);
      completion->promise.set_value();
    } catch (...) {
      completion->promise.set_exception(std::current_exception());
    }
  });
  completion.reset();
  try {
    finished.get();
  } catch (const std::exception& e) {
    return make_error(e.what());
  }
  return {};
}

}  // namespace

std::function<void()> register_import_commands(app::Router& router) {
  auto slot = std::make_shared<ImportSlot>();

  router.add("import_conversations",
             {{{"path", ArgType::String}},
              [slot](const CommandContext& context, const Arguments& args, Responder responder) {
                if (slot->running.exchange(true)) return responder.fail("An import is already running");
                slot->cancel = false;
                const std::filesystem::path path = args.string("path");
                if (path.empty() || !path.is_absolute()) {
                  slot->running = false;
                  return responder.fail("Choose the export file to import");
                }
                auto lock = context.state.db;
                auto events = context.events;
                ImportHooks hooks;
                hooks.cancelled = [slot] { return slot->cancel.load(); };
                auto last_sent = std::make_shared<std::chrono::steady_clock::time_point>();
                hooks.progress = [events, last_sent](const ImportSummary& summary) {
                  // At most ten a second: the page redraws a bar, not a log.
                  const auto now = std::chrono::steady_clock::now();
                  if (now - *last_sent < std::chrono::milliseconds(100)) return;
                  *last_sent = now;
                  if (events) events->emit("import_progress", to_json(summary));
                };
                hooks.locked = [lock](const std::function<void(db::Database&)>& work) -> Result<void> {
                  return run_locked(*lock, work);
                };
                auto result = run_import(path, context.data_dir, hooks);
                slot->running = false;
                if (!result) return responder.send(result.error());
                if (events) events->emit("import_progress", to_json(result.value()));
                responder.send(CommandOutcome(to_json(result.value())));
              }});

  router.add("cancel_import", {{}, [slot](const CommandContext&, const Arguments&, Responder responder) {
                                 const bool running = slot->running.load();
                                 if (running) slot->cancel = true;
                                 responder.send(CommandOutcome(nlohmann::ordered_json(running)));
                               }});
  return [slot] { slot->cancel = true; };
}

}  // namespace quillo::import
