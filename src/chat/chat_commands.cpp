#include "chat/chat_commands.h"

#include "chat/turns.h"
#include "chat/validation.h"
#include "common/log.h"

namespace quillo::chat {

namespace {

using app::ArgType;
using app::CommandContext;
using app::CommandOutcome;
using app::Responder;
using ordered_json = nlohmann::ordered_json;

TurnRequest turn_from(const app::Arguments& args) {
  return TurnRequest{args.string("conversationId"), args.string("message"), args.string("model")};
}

CommandOutcome text_outcome(Result<std::string> reply) {
  if (!reply) return reply.error();
  return CommandOutcome(ordered_json(std::move(reply).value()));
}

}  // namespace

void register_chat_commands(app::Router& router, ChatOptions options) {
  router.add("send_message",
             {{{"conversationId", ArgType::String}, {"message", ArgType::String}, {"model", ArgType::String}},
              [options](const CommandContext& context, const app::Arguments& args, Responder responder) {
                JobStarter jobs{context.runtime, context.state.db, options};
                context.state.db->with_lock(
                    [turn = turn_from(args), jobs = std::move(jobs), responder](db::Database& db) {
                      responder.send(text_outcome(send_message(db, turn, jobs)));
                    });
              }});

  router.add("send_message_streaming",
             {{{"conversationId", ArgType::String}, {"message", ArgType::String}, {"model", ArgType::String}},
              [options](const CommandContext& context, const app::Arguments& args, Responder responder) {
                TurnRequest turn = turn_from(args);
                write_log_line("[STREAM] Starting streaming response for conversation: " +
                                       turn.conversation_id);
                JobStarter jobs{context.runtime, context.state.db, options};
                context.state.db->with_lock([turn = std::move(turn), jobs = std::move(jobs), events = context.events,
                                             responder](db::Database& db) {
                  auto done = send_message_streaming(db, turn, jobs, *events);
                  responder.send(done ? CommandOutcome(ordered_json(nullptr)) : CommandOutcome(done.error()));
                });
              }});

  router.add("send_message_with_images",
             {{{"conversationId", ArgType::String},
               {"message", ArgType::String},
               {"images", ArgType::StringList},
               {"model", ArgType::String}},
              [](const CommandContext& context, const app::Arguments& args, Responder responder) {
                const auto& images = args.strings("images");
                write_log_line("[DEBUG] send_message_with_images called with " +
                                       std::to_string(images.size()) + " images");
                if (auto valid = check_image_turn(args.string("message"), images); !valid.ok()) {
                  return responder.send(valid.error());
                }
                context.state.db->with_lock(
                    [turn = turn_from(args), images, responder](db::Database& db) {
                      responder.send(text_outcome(send_message_with_images(db, turn, images)));
                    });
              }});
}

}  // namespace quillo::chat
