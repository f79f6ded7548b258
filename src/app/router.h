// The command router: named commands with JSON arguments, one answer each.
//
// `invoke` is called on the UI thread. An unknown name is answered at once;
// a known one is handed to a new runtime task, where its arguments are
// decoded against the command's table and its handler runs. Nothing the page
// sends can end the process: decoding problems, handler exceptions and
// handlers that forget to answer all end in a failure text for that one
// invocation.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "app/arguments.h"
#include "app/event_sink.h"
#include "app/runtime.h"
#include "common/result.h"

namespace quillo::app {

using CommandOutcome = Result<nlohmann::ordered_json>;

// Delivers a command's outcome exactly once. Copies share one answer; the
// first `send` wins and later ones are ignored. If every copy is dropped
// without an answer, the invocation fails with a text saying so, so the page
// never waits forever. Thread-safe.
class Responder {
 public:
  using Deliver = std::function<void(CommandOutcome)>;
  Responder(std::string command, Deliver deliver);

  void send(CommandOutcome outcome) const;
  void fail(std::string message) const { send(make_error(std::move(message))); }

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// What a handler may use besides its arguments.
struct CommandContext {
  AppState state;
  std::shared_ptr<EventSink> events;
  std::filesystem::path data_dir;
  Runtime* runtime = nullptr;
  std::filesystem::path database_file;  // inside data_dir
};

struct Command {
  std::vector<ArgSpec> arguments;
  std::function<void(const CommandContext&, const Arguments&, Responder)> handler;
};

class Router {
 public:
  explicit Router(CommandContext context);

  void add(std::string name, Command command);
  bool has(std::string_view name) const { return commands_.find(name) != commands_.end(); }

  // The registered command of that exact name, or null.
  std::shared_ptr<const Command> find(std::string_view name) const {
    auto found = commands_.find(name);
    return found == commands_.end() ? nullptr : found->second;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> all;
    for (const auto& [name, command] : commands_) all.push_back(name);
    return all;
  }

  // `deliver` is called once, from any thread. Events the command sends go to
  // `events` when given (the page that asked), else to the context's sink.
  void invoke(std::string_view name, nlohmann::json arguments, Responder::Deliver deliver,
              std::shared_ptr<EventSink> events = nullptr) const;

 private:
  CommandContext context_;
  std::map<std::string, std::shared_ptr<const Command>, std::less<>> commands_;
};

}  // namespace quillo::app
