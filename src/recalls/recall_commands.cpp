/*
 * Turns stored reply prompts and their recalls into the JSON that the two recall commands answer,
 * and registers those commands. Each command reads the database inside answer_under_lock.
 * get_reply_recalls gives only message ids and recalls for each reply. get_reply_prompt also
 * rebuilds the system prompt through prompt_json, which uses to_json for each recall.
 */
#include "recalls/recall_commands.h"

#include "app/locked_command.h"
#include "instructions/instructions.h"
#include "memory/system_prompt.h"

namespace quillo::recalls {

using app::ArgType;
using app::Arguments;
using app::CommandContext;
using app::Responder;
using nlohmann::ordered_json;

// One recall as JSON. The recall's own fields always appear; the linked memory's state is added
// only while that memory still exists.
ordered_json to_json(const db::Recall& recall) {
  ordered_json j = ordered_json::object();
  j["memory_id"] = recall.memory_id;
  j["rank"] = recall.rank;
  j["similarity"] = recall.similarity;
  // A recall whose text was not kept answers null here; prompt_json swaps in kForgottenText for
  // the same case.
  j["content"] = recall.content ? ordered_json(*recall.content) : ordered_json(nullptr);
  j["from_elsewhere"] = recall.from_elsewhere;
  // memory_exists decides between the nested object and null, so the page can tell a deleted
  // memory from one that was switched off or moved.
  if (recall.memory_exists) {
    j["memory"] = {{"is_active", recall.memory_active},
                   {"is_pinned", recall.memory_pinned},
                   {"conversation_id", recall.memory_conversation_id ? ordered_json(*recall.memory_conversation_id)
                                                                     : ordered_json(nullptr)}};
  } else {
    j["memory"] = nullptr;  // deleted since
  }
  return j;
}

// Rebuilds the prompt from the stored base prompt, the stored instructions and the recalled texts,
// in the order they are stored.
ordered_json prompt_json(const db::ReplyPrompt& prompt) {
  std::vector<std::string> texts;
  bool complete = true;
  ordered_json recalls = ordered_json::array();
  for (const auto& recall : prompt.recalls) {
    // A missing text still takes its slot, so a rebuilt prompt keeps the same number of memories,
    // and one missing text makes complete false.
    texts.push_back(recall.content.value_or(kForgottenText));
    complete = complete && recall.content.has_value();
    recalls.push_back(to_json(recall));
  }
  ordered_json j = ordered_json::object();
  j["message_id"] = prompt.message_id;
  // The same two instruction fields are passed to the prompt builder and echoed under
  // instructions, so the two cannot differ.
  const instructions::Instructions sent{prompt.instructions.answer_style, prompt.instructions.about_user};
  j["system_prompt"] = memory::build_system_prompt(instructions::with_instructions(sent, prompt.base_prompt), texts);
  j["complete"] = complete;
  // The custom instructions it was sent with, and from where; null: none.
  j["instructions"] = prompt.instructions.source
                          ? ordered_json{{"answer_style", sent.answer_style},
                                         {"about_user", sent.about_user},
                                         {"source", *prompt.instructions.source}}
                          : ordered_json(nullptr);
  j["recalls"] = std::move(recalls);
  return j;
}

// Both commands take one string argument and answer through a responder, not by return.
void register_recall_commands(app::Router& router) {
  router.add("get_reply_recalls",
             {{{"conversationId", ArgType::String}},
              [](const CommandContext& context, const Arguments& args, Responder responder) {
                app::answer_under_lock(context, std::move(responder),
                                       [id = args.string("conversationId")](db::Database& db) {
                                         // An error from get_reply_prompts passes through
                                         // to_outcome unchanged; only a successful list is mapped.
                                         return app::to_outcome(db.get_reply_prompts(id), [](const auto& list) {
                                           ordered_json replies = ordered_json::array();
                                           for (const auto& prompt : list) {
                                             ordered_json recalls = ordered_json::array();
                                             for (const auto& recall : prompt.recalls) recalls.push_back(to_json(recall));
                                             replies.push_back(
                                                 {{"message_id", prompt.message_id}, {"recalls", std::move(recalls)}});
                                           }
                                           return replies;
                                         });
                                       });
              }});

  router.add("get_reply_prompt",
             {{{"messageId", ArgType::String}},
              [](const CommandContext& context, const Arguments& args, Responder responder) {
                app::answer_under_lock(
                    context, std::move(responder), [id = args.string("messageId")](db::Database& db) -> app::CommandOutcome {
                      auto prompt = db.get_reply_prompt(id);
                      if (!prompt) return prompt.error();
                      // A message with no stored prompt gets an error rather than null, so the
                      // page never gets a half-empty object.
                      if (!prompt.value()) return make_error("No system prompt was kept for this message");
                      return app::CommandOutcome(prompt_json(*prompt.value()));
                    });
              }});
}

}  // namespace quillo::recalls
