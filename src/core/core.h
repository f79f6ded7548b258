// The application core as the shell sees it: start-up, the composition of
// every command module into one router, and one entry point for messages
// from the page. It sits above all the modules it puts together.
//
// Ownership: the Core owns the runtime, the router and (through AppState) the
// database lock. Background work still queued when the Core is destroyed is
// dropped.
// Threads: `start` and `handle_page_message` are called on the UI thread;
// `PageSink` is called from any thread, in the order answers and events
// happen, and must not block.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "app/router.h"
#include "app/runtime.h"
#include "common/result.h"
#include "openai/interface_settings.h"
#include "proposals/proposer.h"

namespace quillo::core {

inline constexpr const char* kDatabaseFileName = "quillo_default.db";

class Core {
 public:
  using PageSink = std::function<void(std::string message)>;

  struct Options {
    std::size_t worker_count = app::Runtime::default_worker_count();
    // Where the interface settings' variables are looked up; the process
    // environment when not given.
    openai::EnvironmentLookup environment;
    // The time limit of `test_api_key`; the client's default when not given.
    std::optional<std::chrono::milliseconds> key_test_time_limit{};
    // The pace of memory proposals (see proposals/proposer.h); its default
    // when not given.
    std::optional<std::chrono::milliseconds> proposal_interval{};
  };

  // Start-up: resolves and creates the data directory, opens and migrates the
  // database, and builds AppState. `data_dir` is the per-user data folder
  // already joined with the application identifier, or nothing when the
  // platform could not name one. The failure texts are the ones the process
  // stops with. `log` receives the start-up line naming the database file
  // and the interface settings' complaints, if any.
  static Result<std::unique_ptr<Core>> start(const std::optional<std::filesystem::path>& data_dir, PageSink sink,
                                             std::ostream& log, Options options);
  static Result<std::unique_ptr<Core>> start(const std::optional<std::filesystem::path>& data_dir, PageSink sink,
                                             std::ostream& log) {
    return start(data_dir, std::move(sink), log, Options{});
  }

  ~Core();

  // One JSON text from the page. The answer, and every event the command
  // sends, go to `to_page`, so a shell can tell which page they belong to.
  // A malformed message whose id can still be read is answered with a
  // failure; one without a readable id is reported on stderr and dropped
  // (there is no one to answer).
  void handle_page_message(std::string_view text, PageSink to_page);
  // The same, answering through the sink given at start.
  void handle_page_message(std::string_view text) { handle_page_message(text, sink_); }

  const app::AppState& state() const { return state_; }
  const app::Router& router() const { return *router_; }
  app::Runtime& runtime() { return *runtime_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  // Read once at start-up (see openai/interface_settings.h).
  const openai::InterfaceSettings& interface_settings() const { return interface_settings_; }

 private:
  Core() = default;

  std::filesystem::path data_dir_;
  openai::InterfaceSettings interface_settings_;
  PageSink sink_;
  std::unique_ptr<app::Runtime> runtime_;
  app::AppState state_;
  std::unique_ptr<app::Router> router_;
  // Asks long-running work (an import) to stop before the workers are joined.
  std::function<void()> stop_imports_;
  // Proposes memories from imported conversations in the background.
  std::shared_ptr<proposals::Proposer> proposer_;
};

}  // namespace quillo::core
