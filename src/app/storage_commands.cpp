#include "app/storage_commands.h"

#include "app/locked_command.h"

namespace quillo::app {

namespace {

template <class Record>
nlohmann::ordered_json list_to_json(const std::vector<Record>& records) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& record : records) list.push_back(db::to_json(record));
  return list;
}

}  // namespace

void register_storage_commands(Router& router) {
  router.add("create_conversation",
             {{{"title", ArgType::String}},
              [](const CommandContext& context, const Arguments& args, Responder responder) {
                answer_under_lock(context, std::move(responder), [title = args.string("title")](db::Database& db) {
                  return to_outcome(db.create_conversation(title),
                                    [](const db::Conversation& c) { return db::to_json(c); });
                });
              }});

  router.add("get_conversations",
             {{},
              [](const CommandContext& context, const Arguments&, Responder responder) {
                answer_under_lock(context, std::move(responder), [](db::Database& db) {
                  return to_outcome(db.get_conversations(),
                                    [](const auto& list) { return list_to_json(list); });
                });
              }});

  router.add("delete_conversation",
             {{{"id", ArgType::String}},
              [](const CommandContext& context, const Arguments& args, Responder responder) {
                answer_under_lock(context, std::move(responder), [id = args.string("id")](db::Database& db) {
                  return to_outcome(db.delete_conversation(id));
                });
              }});

  router.add("get_messages",
             {{{"conversationId", ArgType::String}},
              [](const CommandContext& context, const Arguments& args, Responder responder) {
                answer_under_lock(context, std::move(responder),
                                  [id = args.string("conversationId")](db::Database& db) {
                                    return to_outcome(db.get_messages(id),
                                                      [](const auto& list) { return list_to_json(list); });
                                  });
              }});
}

}  // namespace quillo::app
