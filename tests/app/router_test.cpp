/*
 * Exercises Router against a Runtime constructed with 4: each test registers handlers, invokes
 * them by name with JSON arguments and checks the single answer each invocation gets. The
 * fixture's call helper turns the callback-based invoke into a blocking wait with a timeout, and
 * it counts answers, so both a missing and a duplicate reply fail the test. The tests cover exact
 * name lookup, argument decoding before the handler runs, faults inside handlers, which thread
 * runs a handler, and which event sink a handler's context carries.
 */
#include "app/router.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <vector>

namespace quillo::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;

class RouterTest : public ::testing::Test {
 protected:
  // runtime_ is declared before router_, so it is built first and make_context can take its
  // address; echo counts its runs so a test can tell whether a handler was reached.
  RouterTest() : runtime_(4), router_(make_context()) {
    router_.add("echo", {{{"text", ArgType::String}},
                         [this](const CommandContext&, const Arguments& args, Responder responder) {
                           ++handler_runs_;
                           responder.send(CommandOutcome(ordered_json(args.string("text"))));
                         }});
    // This handler and the next two misbehave on purpose: one throws, one drops its Responder
    // without sending, and one sends twice.
    router_.add("throws", {{}, [](const CommandContext&, const Arguments&, Responder) {
                             throw std::runtime_error("bad state");
                           }});
    router_.add("forgets", {{}, [](const CommandContext&, const Arguments&, Responder) {}});
    router_.add("twice", {{}, [](const CommandContext&, const Arguments&, Responder responder) {
                            responder.send(CommandOutcome(ordered_json(1)));
                            responder.send(CommandOutcome(ordered_json(2)));
                          }});
  }

  CommandContext make_context() {
    CommandContext context;
    context.runtime = &runtime_;
    return context;
  }

  // Invokes and waits for the single answer; fails the test on a second one.
  CommandOutcome call(std::string_view name, json arguments) {
    // The promise and the counter are shared_ptrs captured by value, so a late second answer that
    // arrives after call has returned still touches live objects.
    auto answer = std::make_shared<std::promise<CommandOutcome>>();
    auto answers = std::make_shared<std::atomic<int>>(0);
    router_.invoke(name, std::move(arguments), [answer, answers](CommandOutcome outcome) {
      // fetch_add returns the old count, so only the first answer (old value 0) fulfils the
      // promise; a second set_value on the same promise would throw.
      if (answers->fetch_add(1) == 0) answer->set_value(std::move(outcome));
      else ADD_FAILURE() << "answered twice";
    });
    auto future = answer->get_future();
    if (future.wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return make_error("no answer");
    }
    std::this_thread::sleep_for(5ms);  // give a wrongful second answer the chance to show
    return future.get();
  }

  Runtime runtime_;
  Router router_;
  // Atomic because echo runs on whichever thread the runtime picks while the test thread reads it.
  std::atomic<int> handler_runs_{0};
};

TEST_F(RouterTest, UnknownNamesAreAnsweredAtOnce) {
  // Lookup is exact: a different case, a trailing space and the empty name all miss.
  for (const char* name : {"Echo", "echo ", "", "get_Messages", "nope"}) {
    bool answered = false;
    router_.invoke(name, json::object(), [&](CommandOutcome outcome) {
      answered = true;
      // ASSERT_FALSE here returns only from the lambda, so a wrong outcome skips the message check
      // but the loop goes on.
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.message(), "command " + std::string(name) + " not found");
    });
    EXPECT_TRUE(answered) << name;  // synchronously, before invoke returned
  }
}

TEST_F(RouterTest, DecodingFailureStopsBeforeTheWork) {
  auto outcome = call("echo", json::parse(R"({"text": 3})"));
  ASSERT_FALSE(outcome.ok());
  // The message names the argument and the command and carries the decoder's own type complaint;
  // handler_runs_ staying at 0 shows decoding fails before echo is entered.
  EXPECT_EQ(outcome.message(), "invalid args `text` for command `echo`: invalid type: integer `3`, expected a string");
  EXPECT_EQ(handler_runs_.load(), 0);
}

TEST_F(RouterTest, ExtraKeysAreIgnored) {
  auto outcome = call("echo", json::parse(R"({"text": "hi", "other": {"deep": [1]}})"));
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome.value(), "hi");
}

// All four calls share one fixture router, so each fault must leave it usable; the final echo
// confirms it still answers.
TEST_F(RouterTest, HandlerFaultsEndOnlyThatInvocation) {
  auto thrown = call("throws", json::object());
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(thrown.message(), "command throws failed: bad state");

  auto forgotten = call("forgets", json::object());
  ASSERT_FALSE(forgotten.ok());
  EXPECT_EQ(forgotten.message(), "command forgets ended without an answer");

  auto twice = call("twice", json::object());
  ASSERT_TRUE(twice.ok());
  // Only the first send reaches the caller, giving 1; the counter in call would flag the second.
  EXPECT_EQ(twice.value(), 1);

  EXPECT_TRUE(call("echo", json::parse(R"({"text": "still fine"})")).ok());
}

TEST_F(RouterTest, CommandsRunOffTheCallingThread) {
  std::promise<std::thread::id> ran_on;
  router_.add("where", {{}, [&](const CommandContext&, const Arguments&, Responder responder) {
                          ran_on.set_value(std::this_thread::get_id());
                          responder.send(CommandOutcome(ordered_json(nullptr)));
                        }});
  router_.invoke("where", json::object(), [](CommandOutcome) {});
  auto future = ran_on.get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  // Thread ids differ only if the handler ran on a runtime worker rather than inside invoke.
  EXPECT_NE(future.get(), std::this_thread::get_id());
}

// Events go to the sink of the page that asked, so a page that replaced
// another never receives what was meant for the one before.
TEST_F(RouterTest, EventsGoToTheSinkGivenWithTheInvocation) {
  struct Recorder final : EventSink {
    std::mutex mutex;
    std::vector<std::string> seen;
    void emit(std::string_view event, const ordered_json& payload) override {
      std::lock_guard lock(mutex);
      // Guarded because emit is called from the worker that runs the handler while the test thread
      // later reads seen.
      seen.push_back(std::string(event) + ":" + payload.dump());
    }
  };
  auto shared = std::make_shared<Recorder>();
  CommandContext context = make_context();
  context.events = shared;
  Router router(context);
  router.add("announce", {{{"text", ArgType::String}},
                          [](const CommandContext& context, const Arguments& args, Responder responder) {
                            // The context handed to the handler carries the per-invocation sink,
                            // not necessarily the router's own.
                            context.events->emit("said", ordered_json(args.string("text")));
                            responder.send(CommandOutcome(ordered_json(nullptr)));
                          }});
  auto invoke_and_wait = [&](const char* text, std::shared_ptr<EventSink> events) {
    std::promise<void> done;
    // The fourth argument sets the sink for this invocation only; with nullptr the router's
    // context sink is used, as the third call shows.
    router.invoke("announce", json{{"text", text}}, [&](CommandOutcome) { done.set_value(); }, std::move(events));
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  };
  auto first_page = std::make_shared<Recorder>();
  auto second_page = std::make_shared<Recorder>();
  invoke_and_wait("one", first_page);
  invoke_and_wait("two", second_page);
  invoke_and_wait("three", nullptr);
  // dump of a JSON string keeps its quotes, hence said:"one".
  EXPECT_EQ(first_page->seen, std::vector<std::string>{"said:\"one\""});
  EXPECT_EQ(second_page->seen, std::vector<std::string>{"said:\"two\""});
  EXPECT_EQ(shared->seen, std::vector<std::string>{"said:\"three\""});
}

}  // namespace
}  // namespace quillo::app
