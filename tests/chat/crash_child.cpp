// The chat commands in a process of their own, for the crash tests: opens the
// database file in a data folder the way the core does, runs one command and
// reports its answer. The test kills it with SIGKILL at chosen moments.
//
//   chat_crash_child <data_dir> <command> <conversation_id> <message> [--linger]
//
// The provider is whatever QUILLO_OPENAI_BASE_URL names. Without --linger the
// process exits once the command has answered (0 when it succeeded, 3 when it
// failed); with it, the process then waits to be killed, so the memory job
// the turn started can run. Automatic memory jobs start at once; title jobs
// never within the process's life.
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include "app/router.h"
#include "chat/chat_commands.h"

namespace {

class NoPage final : public quillo::app::EventSink {
 public:
  void emit(std::string_view, const nlohmann::ordered_json&) override {}
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: chat_crash_child <data_dir> <command> <conversation_id> <message> [--linger]\n");
    return 2;
  }
  const std::string data_dir = argv[1];
  const bool linger = argc > 5 && std::string(argv[5]) == "--linger";

  quillo::app::Runtime runtime(4);
  auto database = quillo::db::Database::open(data_dir + "/quillo_default.db");
  if (!database) {
    std::fprintf(stderr, "open failed: %s\n", database.message().c_str());
    return 2;
  }
  quillo::app::CommandContext context;
  context.state.db = quillo::app::DatabaseLock::make(std::move(database).value(), runtime);
  context.events = std::make_shared<NoPage>();
  context.runtime = &runtime;
  quillo::app::Router router(context);
  quillo::chat::register_chat_commands(router, {std::chrono::hours(1), std::chrono::milliseconds(0)});

  std::promise<bool> answered;
  router.invoke(argv[2],
                nlohmann::json{{"conversationId", argv[3]}, {"message", argv[4]}, {"model", "gpt-4o"}},
                [&](quillo::app::CommandOutcome outcome) {
                  std::printf("answer: %s\n", outcome.ok() ? outcome.value().dump().c_str() : outcome.message().c_str());
                  std::fflush(stdout);
                  answered.set_value(outcome.ok());
                });
  const bool ok = answered.get_future().get();
  while (linger) std::this_thread::sleep_for(std::chrono::hours(1));
  return ok ? 0 : 3;
}
