/*
 * Responder copies share one answer record that sends at most once. Router maps names to commands
 * and runs each invocation on a runtime task.
 */
#include "app/router.h"

#include <atomic>
#include <exception>
#include <mutex>

namespace quillo::app {

struct Responder::Shared {
  std::string command;
  Deliver deliver;
  std::atomic<bool> answered{false};

  void answer(CommandOutcome outcome) {
    // exchange makes the first answer win even when two threads answer at once.
    if (answered.exchange(true)) return;
    deliver(std::move(outcome));
  }

  // Runs when the last Responder copy is dropped, so a handler that never answers still ends the
  // call.
  ~Shared() {
    if (!answered.load()) answer(make_error("command " + command + " ended without an answer"));
  }
};

Responder::Responder(std::string command, Deliver deliver)
    : shared_(std::make_shared<Shared>()) {
  shared_->command = std::move(command);
  shared_->deliver = std::move(deliver);
}

void Responder::send(CommandOutcome outcome) const { shared_->answer(std::move(outcome)); }

Router::Router(CommandContext context) : context_(std::move(context)) {
  context_.state.fill_missing(context_.runtime);
}

void Router::add(std::string name, Command command) {
  commands_.insert_or_assign(std::move(name), std::make_shared<const Command>(std::move(command)));
}

void Router::invoke(std::string_view name, nlohmann::json arguments, Responder::Deliver deliver,
                    std::shared_ptr<EventSink> events) const {
  auto found = commands_.find(name);
  if (found == commands_.end()) {
    deliver(make_error("command " + std::string(name) + " not found"));
    return;
  }
  Responder responder(std::string(name), std::move(deliver));
  // A context is copied only when the page gives its own sink. Otherwise the task points at
  // context_, so the Router must outlive its tasks.
  std::shared_ptr<const CommandContext> own_context;
  if (events) {
    auto context = std::make_shared<CommandContext>(context_);
    context->events = std::move(events);
    own_context = std::move(context);
  }
  // The command is held by shared_ptr, so a later add under the same name does not change a
  // running invocation.
  context_.runtime->spawn([command = found->second, name = found->first, arguments = std::move(arguments),
                           responder, own_context, shared_context = &context_]() {
    const CommandContext& context = own_context ? *own_context : *shared_context;
    auto decoded = decode_arguments(name, command->arguments, arguments);
    if (!decoded) {
      responder.send(decoded.error());
      return;
    }
    try {
      // If the handler throws after answering, fail is ignored because the first send already won.
      command->handler(context, decoded.value(), responder);
    } catch (const std::exception& e) {
      responder.fail("command " + name + " failed: " + e.what());
    } catch (...) {
      responder.fail("command " + name + " failed");
    }
  });
}

}  // namespace quillo::app
