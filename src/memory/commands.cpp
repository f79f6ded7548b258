/*
 * Registers the memory commands with the router. Most of them make a single database call under
 * the lock through answer_under_lock and turn its Result into JSON with to_outcome.
 * generate_memory instead hands the work to run_memory_generation and answers from its callback.
 * update_memory runs in three stages: it checks the text, reads the OpenAI key under the lock, and
 * requests the embedding through provider_calls. It then takes the lock again to check and write
 * the new text and embedding together.
 */
#include "memory/commands.h"

#include "app/locked_command.h"
#include "db/embedding_blob.h"
#include "memory/generation.h"
#include "memory/validation.h"
#include "common/log.h"
#include "openai/openai_client.h"

namespace quillo::memory {

namespace {

using app::ArgType;
using app::Arguments;
using app::CommandContext;
using app::CommandOutcome;
using app::Responder;

// A named function, so it can be passed directly as to_outcome's converter.
nlohmann::ordered_json memory_json(const db::Memory& memory) { return db::to_json(memory); }

// Re-embeds the new text first (with the lock released) and writes text and
// blob in one statement, so a failure anywhere leaves the old pair untouched:
// a memory never holds one text with another text's embedding.
void update_memory(const app::AppState& state, const std::string& id, const std::string& content,
                   Responder responder) {
  // Text is checked before any lock or network call, so rejected text costs neither.
  if (auto text = check_memory_text(content); !text.ok()) return responder.send(text.error());
  // Each stage captures state, id, content and responder by value, so it owns its copies whenever
  // and wherever it runs.
  state.db->with_lock([state, id, content, responder](db::Database& db) {
    auto key = db.get_api_key("openai");
    if (!key) return responder.send(key.error());
    // get_api_key yields an error when the lookup fails and an empty value when no key is stored;
    // both end the command here.
    if (!key.value()) return responder.send(make_error("No API key configured"));
    // The key is copied into the task, so the embedding request needs nothing from the database.
    state.provider_calls->run([state, id, content, responder, api_key = *key.value()]() {
      const openai::OpenAIClient client(api_key);
      auto embedding = client.generate_embedding(content);
      // The prefix lets the caller tell an embedding failure from a database one.
      if (!embedding) return responder.send(make_error("Failed to generate embedding: " + embedding.message()));
      write_log_line("[MEMORY-UPDATE] Generated new embedding (" + std::to_string(embedding.value().size()) +
                     " dimensions)");
      // check_replacement_embedding runs under this second lock, so it sees the database as it is
      // at write time rather than when the key was read.
      state.db->with_lock([id, content, responder, embedding = std::move(embedding).value()](db::Database& db) {
        if (auto shape = check_replacement_embedding(db, id, embedding); !shape.ok()) return responder.send(shape.error());
        auto updated = db.update_memory_with_embedding(id, content, db::encode_embedding(embedding));
        if (!updated) return responder.send(updated.error());
        write_log_line("[MEMORY-UPDATE] Memory updated successfully with new embedding");
        // Success answers with JSON null rather than the updated memory.
        responder.send(CommandOutcome(nlohmann::ordered_json(nullptr)));
      });
    });
  });
}

}  // namespace

void register_memory_commands(app::Router& router) {
  router.add("generate_memory",
             {{{"conversationId", ArgType::String}},
              [](const CommandContext& context, const Arguments& args, Responder responder) {
                const std::string& id = args.string("conversationId");
                write_log_line("[DEBUG] Generating memory for conversation: " + id);
                // The command is answered only from the completion callback, which converts the
                // made memory with memory_json or passes on its error.
                run_memory_generation(context.state, id, MemoryRunKind::Command, {},
                                      [responder](Result<db::Memory> made) {
                                        responder.send(app::to_outcome(std::move(made), memory_json));
                                      });
              }});

  router.add("get_memories",
             {{{"conversationId", ArgType::String}},
              [](const CommandContext& context, const Arguments& args, Responder responder) {
                app::answer_under_lock(context, std::move(responder),
                                       [id = args.string("conversationId")](db::Database& db) {
                                         // The whole list is converted at once through the JSON
                                         // conversion for the memory type, unlike
                                         // get_all_memories, which builds each entry to add a
                                         // title.
                                         return app::to_outcome(db.get_memories(id), [](const auto& list) {
                                           return nlohmann::ordered_json(list);
                                         });
                                       });
              }});

  router.add("update_memory",
             {{{"id", ArgType::String}, {"content", ArgType::String}},
              [](const CommandContext& context, const Arguments& args, Responder responder) {
                const std::string& id = args.string("id");
                write_log_line("[MEMORY-UPDATE] Updating memory " + id + " with new content");
                update_memory(context.state, id, args.string("content"), std::move(responder));
              }});

  router.add("toggle_memory_active",
             {{{"id", ArgType::String}, {"isActive", ArgType::Boolean}},
              [](const CommandContext& context, const Arguments& args, Responder responder) {
                app::answer_under_lock(context, std::move(responder),
                                       [id = args.string("id"), active = args.boolean("isActive")](db::Database& db) {
                                         return app::to_outcome(db.set_memory_active(id, active));
                                       });
              }});

  router.add("delete_memory",
             {{{"id", ArgType::String}},
              [](const CommandContext& context, const Arguments& args, Responder responder) {
                // Forgotten for good, its stretch of conversation still covered.
                app::answer_under_lock(context, std::move(responder), [id = args.string("id")](db::Database& db) {
                  return app::to_outcome(db.forget_memory(id));
                });
              }});

  router.add("set_memory_pinned",
             {{{"id", ArgType::String}, {"isPinned", ArgType::Boolean}},
              [](const CommandContext& context, const Arguments& args, Responder responder) {
                app::answer_under_lock(context, std::move(responder),
                                       [id = args.string("id"), pinned = args.boolean("isPinned")](db::Database& db) {
                                         return app::to_outcome(db.set_memory_pinned(id, pinned));
                                       });
              }});

  // Every memory (or every pinned one), newest first, each with its
  // conversation's title; no embeddings.
  router.add("get_all_memories",
             {{{"pinnedOnly", ArgType::Boolean}},
              [](const CommandContext& context, const Arguments& args, Responder responder) {
                app::answer_under_lock(
                    context, std::move(responder), [pinned_only = args.boolean("pinnedOnly")](db::Database& db) {
                      return app::to_outcome(db.get_all_memories(pinned_only), [](const auto& list) {
                        // An explicit array makes an empty result answer [] rather than null.
                        nlohmann::ordered_json out = nlohmann::ordered_json::array();
                        for (const auto& entry : list) {
                          nlohmann::ordered_json memory = db::to_json(entry.memory);
                          // A conversation without a title gives JSON null, so every entry carries
                          // the conversation_title key.
                          memory["conversation_title"] = entry.conversation_title
                                                             ? nlohmann::ordered_json(*entry.conversation_title)
                                                             : nlohmann::ordered_json(nullptr);
                          out.push_back(std::move(memory));
                        }
                        return out;
                      });
                    });
              }});

  router.add("get_memory_count",
             {{},
              [](const CommandContext& context, const Arguments&, Responder responder) {
                app::answer_under_lock(context, std::move(responder), [](db::Database& db) {
                  // The count goes out as a bare JSON number.
                  return app::to_outcome(db.get_memory_count(),
                                         [](std::int64_t count) { return nlohmann::ordered_json(count); });
                });
              }});
}

}  // namespace quillo::memory
