/*
 * Starts the application core and routes page messages to commands. `Core::start` creates the data
 * folder, opens the database, and builds the worker runtime, the database lock and a router whose
 * context carries an event sink for the page. Each command module then registers its commands.
 * `handle_page_message` parses each text into an invocation and passes it to the router. The
 * router's completion callback encodes the reply and sends it back through the sink that came with
 * the message.
 */
#include "app/core.h"

#include <cstdio>
#include <system_error>

#include "app/bridge_protocol.h"
#include "common/utf8.h"
#include "app/key_commands.h"
#include "app/storage_commands.h"
#include "chat/chat_commands.h"
#include "media/media_commands.h"
#include "memory/commands.h"
#include "openai/commands.h"

namespace quillo::app {

namespace {

// Adapts a string sink to EventSink: each event is encoded as a bridge event message and passed on
// as text.
class PageEventSink final : public EventSink {
 public:
  explicit PageEventSink(Core::PageSink sink) : sink_(std::move(sink)) {}
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    sink_(encode_event(event, payload));
  }

 private:
  Core::PageSink sink_;
};

}  // namespace

Result<std::unique_ptr<Core>> Core::start(const std::optional<std::filesystem::path>& data_dir, PageSink sink,
                                          std::ostream& log, Options options) {
  if (!data_dir || data_dir->empty()) return make_error("Failed to get app data directory");

  std::error_code error;
  std::filesystem::create_directories(*data_dir, error);
  if (error) return make_error("Failed to create app data directory: " + error.message());

  std::filesystem::path database_path = *data_dir / kDatabaseFileName;
  std::string database_text = database_path.string();
  // The path must be valid UTF-8 before it is logged or used to open the database, so a folder
  // name with undecodable bytes fails here.
  if (!is_valid_utf8(database_text)) {
    return make_error("A required value is missing: the database path is not valid text");
  }
  log << "Database path: " << database_text << std::endl;

  auto database = db::Database::open(database_text);
  if (!database) return make_error("Failed to initialize database: " + database.message());

  std::unique_ptr<Core> core(new Core());
  core->data_dir_ = *data_dir;
  core->sink_ = std::move(sink);
  core->runtime_ = std::make_unique<Runtime>(options.worker_count);
  // The runtime must already exist, because the database lock is made against it.
  core->state_.db = DatabaseLock::make(std::move(database).value(), *core->runtime_);

  CommandContext context;
  context.state = core->state_;
  context.events = std::make_shared<PageEventSink>(core->sink_);
  context.data_dir = core->data_dir_;
  context.runtime = core->runtime_.get();
  core->router_ = std::make_unique<Router>(std::move(context));
  // Command modules: each registers its own commands.
  register_storage_commands(*core->router_);
  register_media_commands(*core->router_);
  openai::register_openai_commands(*core->router_);
  chat::register_chat_commands(*core->router_);
  memory::register_memory_commands(*core->router_);
  register_key_commands(*core->router_);
  return core;
}

Core::~Core() {
  // Stop the workers first: queued tasks hold references into the router.
  runtime_.reset();
}

void Core::handle_page_message(std::string_view text, PageSink to_page) {
  auto invocation = parse_invocation(text);
  if (!invocation) {
    // A message refused by full parsing may still hold a readable id. With none, there is nothing
    // to answer, so it is only noted on stderr.
    auto id = find_invocation_id(text);
    if (!id) {
      std::fprintf(stderr, "Ignoring a malformed message from the page: %s\n", invocation.message().c_str());
      return;
    }
    // The page waits for this id: answer it rather than leave it pending.
    to_page(encode_reply(*id, CommandOutcome(make_error("Malformed invocation: " + invocation.message()))));
    return;
  }
  std::uint64_t id = invocation.value().id;
  // This invocation's events get a sink bound to the page that sent it, separate from the one in
  // the router's context.
  auto events = std::make_shared<PageEventSink>(to_page);
  router_->invoke(invocation.value().command, std::move(invocation.value().arguments),
                  [to_page = std::move(to_page), id](CommandOutcome outcome) { to_page(encode_reply(id, outcome)); },
                  std::move(events));
}

}  // namespace quillo::app
