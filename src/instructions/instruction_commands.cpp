/*
 * Ties the per-conversation instruction override stored in the database to three router commands
 * and to the prompt code. Each command does its database work inside app::answer_under_lock and,
 * when it succeeds, answers through answer, which pairs the conversation's stored override with
 * the texts from the preferences file. for_conversation reads the same two sources and lets choose
 * pick one, while as_sent and from_sent convert between the chosen instructions and the record
 * kept with a reply.
 */
#include "instructions/instruction_commands.h"

#include "app/locked_command.h"
#include "preferences/preferences.h"

namespace quillo::instructions {

namespace {

using app::ArgType;
using app::Arguments;
using app::CommandContext;
using app::CommandOutcome;
using app::Responder;
using nlohmann::ordered_json;

// ordered_json keeps insertion order, so answer_style always comes before about_user.
ordered_json texts_json(const Instructions& texts) {
  return {{"answer_style", texts.answer_style}, {"about_user", texts.about_user}};
}

Instructions from_texts(const db::InstructionTexts& texts) { return {texts.answer_style, texts.about_user}; }

// The conversation's override and the settings' texts, read under the lock.
CommandOutcome answer(db::Database& db, const std::filesystem::path& data_dir, const std::string& conversation_id) {
  auto own = db.get_conversation_instructions(conversation_id);
  if (!own) return own.error();
  ordered_json j = ordered_json::object();
  // An empty own.value() means no override, and "conversation" is then null.
  j["conversation"] = own.value() ? texts_json(from_texts(*own.value())) : ordered_json(nullptr);
  // Read from data_dir on every call, so each answer reflects the file at that moment.
  j["settings"] = texts_json(preferences::load_or_defaults(data_dir).instructions);
  return CommandOutcome(std::move(j));
}

}  // namespace

Result<Effective> for_conversation(db::Database& db, const std::filesystem::path& data_dir,
                                   const std::string& conversation_id) {
  auto own = db.get_conversation_instructions(conversation_id);
  if (!own) return own.error();
  std::optional<Instructions> override_of_conversation;
  // No stored override leaves the optional empty, so choose falls back to the settings; a stored
  // override with both texts empty makes choose return no instructions.
  if (own.value()) override_of_conversation = from_texts(*own.value());
  return choose(preferences::load_or_defaults(data_dir).instructions, override_of_conversation);
}

db::SentInstructions as_sent(const Effective& effective) {
  db::SentInstructions sent;
  // With no instructions the record is returned default-constructed, texts and source untouched.
  if (effective.source == Source::None) return sent;
  sent.answer_style = effective.instructions.answer_style;
  sent.about_user = effective.instructions.about_user;
  sent.source = std::string(source_name(effective.source));
  return sent;
}

// Only the two texts come back; the source name is not read.
Instructions from_sent(const db::SentInstructions& sent) { return {sent.answer_style, sent.about_user}; }

void register_instruction_commands(app::Router& router) {
  router.add("get_conversation_instructions",
             {{{"conversationId", ArgType::String}},
              [](const CommandContext& context, const Arguments& args, Responder responder) {
                // The lambda holds its own copies of the id and data directory, not references
                // into args or context.
                app::answer_under_lock(context, std::move(responder),
                                       [id = args.string("conversationId"), dir = context.data_dir](db::Database& db) {
                                         return answer(db, dir, id);
                                       });
              }});

  router.add("set_conversation_instructions",
             {{{"conversationId", ArgType::String}, {"answerStyle", ArgType::String}, {"aboutUser", ArgType::String}},
              [](const CommandContext& context, const Arguments& args, Responder responder) {
                // Texts are checked and trimmed before the lock is taken; a bad text is sent back
                // at once and the database is not touched.
                auto texts = checked(args.string("answerStyle"), args.string("aboutUser"));
                if (!texts) return responder.send(texts.error());
                app::answer_under_lock(
                    context, std::move(responder),
                    [id = args.string("conversationId"), dir = context.data_dir,
                     texts = std::move(texts).value()](db::Database& db) -> CommandOutcome {
                      // The trimmed texts are stored, so two blank fields become an override that
                      // turns instructions off.
                      auto stored = db.set_conversation_instructions(id, {texts.answer_style, texts.about_user});
                      if (!stored) return stored.error();
                      if (!stored.value()) return make_error("Conversation not found");
                      return answer(db, dir, id);
                    });
              }});

  router.add("clear_conversation_instructions",
             {{{"conversationId", ArgType::String}},
              [](const CommandContext& context, const Arguments& args, Responder responder) {
                app::answer_under_lock(context, std::move(responder),
                                       [id = args.string("conversationId"), dir = context.data_dir](
                                           db::Database& db) -> CommandOutcome {
                                         // No not-found check here: the answer is built whatever
                                         // cleared.value() holds.
                                         auto cleared = db.clear_conversation_instructions(id);
                                         if (!cleared) return cleared.error();
                                         return answer(db, dir, id);
                                       });
              }});
}

}  // namespace quillo::instructions
