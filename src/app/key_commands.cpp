/*
 * Registers two commands that each get the storage key from the keyring first and only then queue
 * work on the database lock. The responder, provider and key move from the handler into the
 * keyring continuation and then into the locked work, so the answer is sent from the lock's worker
 * once the row has been read or written.
 */
#include "app/key_commands.h"

#include <cstdint>
#include <cstdio>
#include <optional>

#include "app/locked_command.h"
#include "common/utf8.h"
#include "db/credential_store.h"

namespace quillo::app {

namespace {

// One whole line per call, flushed at once: progress must show even while
// the command then waits for the lock.
void log_line(const std::string& line) {
  // One string and one fwrite keep the newline with its text, so lines from several workers do not
  // interleave mid-line.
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
                // Trimmed before logging and saving, so the logged size is that of the stored key;
                // size() counts bytes, so a multibyte key logs more than its visible characters.
                std::string key = trim_unicode_whitespace(args.string("key"));
                log_line("[DEBUG] Key length: " + std::to_string(key.size()) + " chars (after trim)");
                // The database handle is copied into the continuation, which keeps the lock alive
                // however late the keyring answers. mutable lets the captured values be moved on
                // into the locked work.
                auto save = [db = context.state.db, responder = std::move(responder), provider,
                             key = std::move(key)](Result<db::StorageKeyLookup> storage_key) mutable {
                  db->with_lock([responder = std::move(responder), provider = std::move(provider),
                                 key = std::move(key), storage_key = std::move(storage_key)](db::Database& db) {
                    auto saved = db.save_api_key(provider, key, storage_key);
                    if (saved.ok()) {
                      log_line("[DEBUG] API key saved successfully");
                    } else {
                      log_line("[ERROR] Failed to save API key: " + saved.message());
                    }
                    responder.send(to_outcome(std::move(saved)));
                  });
                };
                // Without a keyring, the continuation runs at once on this worker with an error
                // lookup, so the answer still comes from the locked save_api_key.
                if (context.state.keyring) {
                  context.state.keyring->load_or_create(std::move(save));
                } else {
                  save(make_error("the credential store is not available"));
                }
              }});

  router.add("get_api_key",
             {{{"provider", ArgType::String}},
              [](const CommandContext& context, const Arguments& args, Responder responder) {
                auto read = [db = context.state.db, responder = std::move(responder),
                             provider = args.string("provider")](Result<db::StorageKeyLookup> storage_key) mutable {
                  db->with_lock([responder = std::move(responder), provider = std::move(provider),
                                 storage_key = std::move(storage_key)](db::Database& db) {
                    responder.send(to_outcome(db.get_api_key(provider, storage_key),
                                              [](const std::optional<std::string>& key) {
                                                // A missing key is answered as JSON null, not as an
                                                // error.
                                                return key ? nlohmann::ordered_json(*key)
                                                           : nlohmann::ordered_json(nullptr);
                                              }));
                  });
                };
                if (context.state.keyring) {
                  // load rather than load_or_create: reading a key never makes a new storage key.
                  context.state.keyring->load(std::move(read));
                } else {
                  read(make_error("the credential store is not available"));
                }
              }});
}

}  // namespace quillo::app
