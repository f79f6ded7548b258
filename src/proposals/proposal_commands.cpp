/*
 * Registers the memory-proposal commands on the router. The three run commands hand the responder
 * to the Proposer, wrapped as an answer callback, so the reply goes out whenever the proposer
 * calls it. The four review commands run their database work through app::answer_under_lock and
 * turn the changed-row count into a reply. one_memory handles a single memory, and how_many
 * handles a whole conversation or every conversation.
 */
#include "proposals/proposal_commands.h"

#include "app/locked_command.h"

namespace quillo::proposals {

using app::ArgType;
using app::Arguments;
using app::CommandContext;
using app::CommandOutcome;
using app::Responder;
using nlohmann::ordered_json;

namespace {

// Wraps the responder in a callback that forwards whatever result the proposer later produces,
// success or error, unchanged.
Proposer::Answer answer_with(Responder responder) {
  return [responder](Result<ordered_json> outcome) { responder.send(std::move(outcome)); };
}

// One memory kept or discarded: exactly one row, or the reason there was none.
CommandOutcome one_memory(Result<std::int64_t> changed) {
  if (!changed) return changed.error();
  if (changed.value() == 0) return make_error("This memory is not waiting for review");
  return CommandOutcome(ordered_json(nullptr));
}

// Answers the number of memories changed, 0 included, rather than treating none as a failure.
CommandOutcome how_many(Result<std::int64_t> changed) {
  if (!changed) return changed.error();
  return CommandOutcome(ordered_json(changed.value()));
}

}  // namespace

void register_proposal_commands(app::Router& router, std::shared_ptr<Proposer> proposer) {
  // The shared_ptr is copied into each handler, so the proposer lives at least as long as the
  // router keeps these handlers.
  router.add("propose_memories", {{}, [proposer](const CommandContext&, const Arguments&, Responder responder) {
                                    proposer->start(answer_with(std::move(responder)));
                                  }});
  router.add("cancel_memory_proposals",
             {{}, [proposer](const CommandContext&, const Arguments&, Responder responder) {
                proposer->cancel(answer_with(std::move(responder)));
              }});
  router.add("get_memory_proposals", {{}, [proposer](const CommandContext&, const Arguments&, Responder responder) {
                                        proposer->progress(answer_with(std::move(responder)));
                                      }});

  router.add("keep_memory", {{{"id", ArgType::String}},
                             [](const CommandContext& context, const Arguments& args, Responder responder) {
                               app::answer_under_lock(context, std::move(responder),
                                                      [id = args.string("id")](db::Database& db) {
                                                        return one_memory(keep_memory(db, id));
                                                      });
                             }});
  router.add("discard_memory", {{{"id", ArgType::String}},
                                [](const CommandContext& context, const Arguments& args, Responder responder) {
                                  app::answer_under_lock(context, std::move(responder),
                                                         [id = args.string("id")](db::Database& db) {
                                                           return one_memory(discard_memory(db, id));
                                                         });
                                }});
  router.add("keep_all_memories",
             {{{"conversationId", ArgType::String}},
              [](const CommandContext& context, const Arguments& args, Responder responder) {
                app::answer_under_lock(context, std::move(responder),
                                       [id = args.string("conversationId")](db::Database& db) {
                                         // An empty conversationId is passed through unchanged,
                                         // and the store treats it as every conversation.
                                         return how_many(keep_all(db, id));
                                       });
              }});
  router.add("discard_all_memories",
             {{{"conversationId", ArgType::String}},
              [](const CommandContext& context, const Arguments& args, Responder responder) {
                app::answer_under_lock(context, std::move(responder),
                                       [id = args.string("conversationId")](db::Database& db) {
                                         return how_many(discard_all(db, id));
                                       });
              }});
}

}  // namespace quillo::proposals
