// Feeds arbitrary bytes to the core as if the page had sent them, and checks
// that every well-formed invocation gets exactly one answer, that a
// malformed one is answered with a failure exactly when its id can be read,
// and that nothing crashes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "app/arguments.h"
#include "app/bridge_protocol.h"
#include "core/core.h"
#include "support/page_recorder.h"
#include "support/temp_dir.h"

namespace {

struct Harness {
  quillo::testing::TempDir folder;
  quillo::testing::PageRecorder page;
  std::unique_ptr<quillo::core::Core> core;

  Harness() {
    // Commands that call the provider must never leave this machine while
    // fuzzing: point them at a closed local port.
    setenv("QUILLO_OPENAI_BASE_URL", "http://127.0.0.1:9/v1", 1);
    std::ostringstream log;
    quillo::core::Core::Options options;
    options.worker_count = 2;
    auto started = quillo::core::Core::start(folder.path(), page.sink(), log, options);
    if (!started) {
      std::fprintf(stderr, "cannot start the core: %s\n", started.message().c_str());
      std::abort();
    }
    core = std::move(started).value();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness* harness = new Harness();  // lives for the whole fuzzing run
  std::string text(reinterpret_cast<const char*>(data), size);

  // Decoding against every real argument table, directly.
  nlohmann::json arguments = nlohmann::json::parse(text, nullptr, false);
  if (!arguments.is_discarded()) {
    for (const auto& name : harness->core->router().names()) {
      auto command = harness->core->router().find(name);
      auto decoded = quillo::app::decode_arguments(name, command->arguments, arguments);
      (void)decoded;
    }
  }

  // The whole path: envelope, routing, decoding, the command's work, the reply.
  const std::size_t seen = harness->page.message_count();
  auto invocation = quillo::app::parse_invocation(text);
  if (!invocation) {
    // Answered with a failure when its id can be read, else dropped quietly.
    auto id = quillo::app::find_invocation_id(text);
    harness->core->handle_page_message(text);
    if (!id) {
      if (harness->page.message_count() != seen) std::abort();
      return 0;
    }
    auto reply = harness->page.wait_reply(*id, std::chrono::seconds(5), seen);
    if (!reply || (*reply)["ok"] != false) {
      std::fprintf(stderr, "malformed message not answered with a failure: %s\n", text.c_str());
      std::abort();
    }
    return 0;
  }
  // An export writes wherever its absolute path points: keep it inside the
  // harness's own folder (relative paths still reach the command's check).
  if (invocation.value().command == "export_all_data" && invocation.value().arguments.is_object()) {
    auto path = invocation.value().arguments.find("path");
    if (path != invocation.value().arguments.end() && path->is_string() && path->get<std::string>().starts_with("/")) {
      *path = (harness->folder.path() / "export.json").string();
    }
  }
  auto id = harness->page.send(*harness->core, invocation.value().command, invocation.value().arguments);
  auto reply = harness->page.wait_reply(id, std::chrono::seconds(30), seen);
  if (!reply) {
    std::fprintf(stderr, "no answer for: %s\n", text.c_str());
    std::abort();
  }
  if (!(*reply)["ok"].is_boolean()) std::abort();
  return 0;
}
