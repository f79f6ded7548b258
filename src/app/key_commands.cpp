#include "app/key_commands.h"

#include <cstdint>
#include <cstdio>
#include <optional>

#include "app/locked_command.h"
#include "common/utf8.h"

namespace quillo::app {

namespace {

// One whole line per call, flushed at once: progress must show even while
// the command then waits for the lock.
void log_line(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

void register_key_commands(Router& router) {
  router.add("save_api_key",
             {{{"provider", ArgType::String}, {"key", ArgType::String}},
              [](const CommandContext& context, const Arguments& args, Responder responder) {
                const std::string& provider = args.string("provider");
                log_line("[DEBUG] Saving API key for provider: " + provider);
                std::string key = trim_unicode_whitespace(args.string("key"));
                log_line("[DEBUG] Key length: " + std::to_string(key.size()) + " chars (after trim)");
                context.state.db->with_lock(
                    [responder = std::move(responder), provider, key = std::move(key)](db::Database& db) {
                      auto saved = db.save_api_key(provider, key);
                      if (saved.ok()) {
                        log_line("[DEBUG] API key saved successfully");
                      } else {
                        log_line("[ERROR] Failed to save API key: " + saved.message());
                      }
                      responder.send(to_outcome(std::move(saved)));
                    });
              }});

  router.add("get_api_key",
             {{{"provider", ArgType::String}},
              [](const CommandContext& context, const Arguments& args, Responder responder) {
                answer_under_lock(context, std::move(responder), [provider = args.string("provider")](db::Database& db) {
                  return to_outcome(db.get_api_key(provider), [](const std::optional<std::string>& key) {
                    return key ? nlohmann::ordered_json(*key) : nlohmann::ordered_json(nullptr);
                  });
                });
              }});
}

}  // namespace quillo::app
