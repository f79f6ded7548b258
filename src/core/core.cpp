#include "core/core.h"

#include <array>
#include <cstdio>
#include <span>
#include <string_view>
#include <system_error>

#include "app/bridge_protocol.h"
#include "app/key_commands.h"
#include "app/keyring_access.h"
#include "instructions/instruction_commands.h"
#include "app/storage_commands.h"
#include "preferences/commands.h"
#include "chat/chat_commands.h"
#include "common/utf8.h"
#include "core/data_folder.h"
#include "db/credential_store.h"
#include "import/import_commands.h"
#include "media/media_commands.h"
#include "memory/commands.h"
#include "openai/commands.h"
#include "openai/interface_settings.h"
#include "proposals/proposal_commands.h"
#include "usage/usage_commands.h"
#include "search/search_commands.h"
#include "recalls/recall_commands.h"

namespace quillo::core {

using app::Arguments;
using app::CommandContext;
using app::CommandOutcome;
using app::DatabaseLock;
using app::EventSink;
using app::KeyringAccess;
using app::Responder;
using app::Router;
using app::Runtime;

namespace {

class PageEventSink final : public EventSink {
 public:
  explicit PageEventSink(Core::PageSink sink) : sink_(std::move(sink)) {}
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    sink_(app::encode_event(event, payload));
  }

 private:
  Core::PageSink sink_;
};

// The commands that read the API key under the database lock. The store
// reads it there without prompting, so these first ask for the storage key
// through KeyringAccess: a locked keyring's prompt is answered while the
// database stays free, and the read under the lock then finds the keyring
// unlocked (or fails with "The keyring is locked" when the prompt was
// dismissed).
constexpr std::array<std::string_view, 8> kCommandsReadingTheApiKey = {
    "send_message", "send_message_streaming", "send_message_with_images", "regenerate_reply",
    "transcribe_audio", "generate_memory", "update_memory", "propose_memories"};

void unlock_keyring_before(Router& router, std::span<const std::string_view> names) {
  for (std::string_view name : names) {
    auto original = router.find(name);
    if (!original) continue;
    router.add(std::string(name),
               {original->arguments, [original](const CommandContext& context, const Arguments& args,
                                                Responder responder) {
                  if (!context.state.keyring) return original->handler(context, args, std::move(responder));
                  context.state.keyring->load([original, context, args, responder](Result<db::StorageKeyLookup>) {
                    original->handler(context, args, responder);
                  });
                }});
  }
}

}  // namespace

Result<std::unique_ptr<Core>> Core::start(const std::optional<std::filesystem::path>& data_dir, PageSink sink,
                                          std::ostream& log, Options options) {
  if (!data_dir || data_dir->empty()) return make_error("Failed to get app data directory");

  std::error_code error;
  std::filesystem::create_directories(*data_dir, error);
  if (error) return make_error("Failed to create app data directory: " + error.message());

  std::filesystem::path database_path = *data_dir / kDatabaseFileName;
  std::string database_text = database_path.string();
  if (!is_valid_utf8(database_text)) {
    return make_error("A required value is missing: the database path is not valid text");
  }
  log << "Database path: " << database_text << std::endl;
  if (auto writable = check_data_folder_writable(*data_dir, database_path); !writable) return writable.error();

  auto credentials = std::make_shared<db::SecretServiceStore>();
  auto database = db::Database::open(database_text, {}, credentials);
  if (!database) return make_error("Failed to initialize database: " + database.message());

  std::unique_ptr<Core> core(new Core());
  core->data_dir_ = *data_dir;
  core->interface_settings_ = openai::load_interface_settings(
      core->data_dir_, options.environment ? options.environment : openai::process_environment(), log);
  core->sink_ = std::move(sink);
  core->runtime_ = std::make_unique<Runtime>(options.worker_count);
  core->state_.db = DatabaseLock::make(std::move(database).value(), *core->runtime_);
  core->state_.keyring = KeyringAccess::make(std::move(credentials), *core->runtime_);
  core->state_.fill_missing(core->runtime_.get());

  CommandContext context;
  context.state = core->state_;
  context.events = std::make_shared<PageEventSink>(core->sink_);
  proposals::ProposerOptions proposer_options;
  if (options.proposal_interval) proposer_options.interval = *options.proposal_interval;
  core->proposer_ = proposals::Proposer::make(core->state_, *core->runtime_, context.events, proposer_options);
  context.data_dir = core->data_dir_;
  context.database_file = database_path;
  context.runtime = core->runtime_.get();
  core->router_ = std::make_unique<Router>(std::move(context));
  // Command modules: each registers its own commands.
  app::register_storage_commands(*core->router_);
  app::register_media_commands(*core->router_);
  openai::register_openai_commands(*core->router_, {options.key_test_time_limit});
  chat::register_chat_commands(*core->router_);
  memory::register_memory_commands(*core->router_);
  usage::register_usage_commands(*core->router_);
  core->stop_imports_ = import::register_import_commands(*core->router_);
  app::register_key_commands(*core->router_);
  preferences::register_preferences_commands(*core->router_);
  search::register_search_commands(*core->router_);
  recalls::register_recall_commands(*core->router_);
  instructions::register_instruction_commands(*core->router_);
  proposals::register_proposal_commands(*core->router_, core->proposer_);
  unlock_keyring_before(*core->router_, kCommandsReadingTheApiKey);
  openai::register_interface_settings_command(*core->router_, core->interface_settings_);
  // Proposals the user asked for and did not cancel go on where they were.
  core->proposer_->resume();
  return core;
}

Core::~Core() {
  // A running import ends after its current conversation rather than
  // keeping the joining workers waiting for the whole file.
  if (stop_imports_) stop_imports_();
  if (proposer_) proposer_->shut_down();
  // Stop the workers first: queued tasks hold references into the router.
  runtime_.reset();
}

void Core::handle_page_message(std::string_view text, PageSink to_page) {
  auto invocation = app::parse_invocation(text);
  if (!invocation) {
    auto id = app::find_invocation_id(text);
    if (!id) {
      std::fprintf(stderr, "Ignoring a malformed message from the page: %s\n", invocation.message().c_str());
      return;
    }
    // The page waits for this id: answer it rather than leave it pending.
    to_page(app::encode_reply(*id, CommandOutcome(make_error("Malformed invocation: " + invocation.message()))));
    return;
  }
  std::uint64_t id = invocation.value().id;
  auto events = std::make_shared<PageEventSink>(to_page);
  router_->invoke(invocation.value().command, std::move(invocation.value().arguments),
                  [to_page = std::move(to_page), id](CommandOutcome outcome) { to_page(app::encode_reply(id, std::move(outcome))); },
                  std::move(events));
}

}  // namespace quillo::core
