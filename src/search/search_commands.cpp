/*
 * Registers the two search commands on the router. `search_history` parses the typed text and
 * clamps the limit before taking the database lock, and answers an empty query at once. It then
 * runs only `find_in_history` under the lock. Snippet marking and JSON are built in a task spawned
 * on the runtime, or inline when there is none. `get_memory_source` does its lookup and builds its
 * reply inside the lock, answering null when no source exists.
 */
#include "search/search_commands.h"

#include <algorithm>
#include <memory>
#include <string>

#include "search/history_search.h"

namespace quillo::search {

using app::Arguments;
using app::ArgType;
using app::CommandContext;
using app::Responder;

void register_search_commands(app::Router& router) {
  router.add("search_history",
             {{{"query", ArgType::String}, {"limit", ArgType::Integer}},
              [](const CommandContext& context, const Arguments& args, Responder responder) {
                // Parsing and, after the lock, marking and JSON happen off
                // the lock: it is held only for the indexed lookups.
                auto query = std::make_shared<const ParsedQuery>(parse_query(args.string("query")));
                const std::int64_t asked = args.integer("limit");
                // For example, a limit of 0 or -3 becomes 1, and 500 becomes 50
                // (kMaxResultsPerGroup).
                const std::size_t limit =
                    static_cast<std::size_t>(std::clamp<std::int64_t>(asked, 1, kMaxResultsPerGroup));
                // An empty query never touches the database: it answers both groups empty, in the
                // usual JSON shape.
                if (query->empty()) {
                  responder.send(history_hits_json(HistoryHits{}, *query));
                  return;
                }
                app::Runtime* runtime = context.runtime;
                context.state.db->with_lock([query, limit, runtime, responder](db::Database& db) {
                  // The result is held by shared pointer so copying the answer closure copies only
                  // the pointer.
                  auto hits = std::make_shared<Result<HistoryHits>>(find_in_history(db, *query, limit));
                  auto answer = [query, hits, responder] {
                    if (!hits->ok()) return responder.send(hits->error());
                    responder.send(history_hits_json(hits->value(), *query));
                  };
                  // Without a runtime the answer is built inside the lock callback, so the lock
                  // stays held through marking and JSON.
                  if (runtime != nullptr) {
                    runtime->spawn(std::move(answer));
                  } else {
                    answer();
                  }
                });
              }});

  router.add("get_memory_source",
             {{{"memoryId", ArgType::String}},
              [](const CommandContext& context, const Arguments& args, Responder responder) {
                context.state.db->with_lock([id = args.string("memoryId"), responder](db::Database& db) {
                  auto source = find_memory_source(db, id);
                  if (!source.ok()) return responder.send(source.error());
                  // An unknown memory, or one with no conversation, index or matching message,
                  // answers JSON null rather than an error.
                  if (!source.value()) return responder.send(nlohmann::ordered_json(nullptr));
                  const MemorySource& found = *source.value();
                  responder.send(nlohmann::ordered_json{{"conversationId", found.conversation_id},
                                                        {"firstIndex", found.first_index},
                                                        {"lastIndex", found.last_index},
                                                        {"firstMessageId", found.first_message_id},
                                                        {"lastMessageId", found.last_message_id}});
                });
              }});
}

}  // namespace quillo::search
