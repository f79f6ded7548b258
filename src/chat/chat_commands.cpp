/*
 * Registers the chat commands. Each send handler builds a TurnRequest from its arguments and a
 * fresh TurnContext from the command context, then passes both to the matching turn function of
 * turns.h along with the responder, which answers. The image command validates the message and
 * images before any turn starts. stop_streaming only sets the conversation's Stop signals and
 * answers at once. The reply version commands from regenerate.h are registered last.
 */
#include "chat/chat_commands.h"

#include "chat/regenerate.h"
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

// Aggregate order fills the fields as conversation id, message, model.
TurnRequest turn_from(const app::Arguments& args) {
  return TurnRequest{args.string("conversationId"), args.string("message"), args.string("model")};
}

// The JobStarter carries the runtime, the shared state, the options captured at registration and
// the data directory, so jobs started by this turn use the registered delays.
TurnContext turn_context(const CommandContext& context, const ChatOptions& options) {
  return TurnContext{context.state, JobStarter{context.runtime, context.state, options, context.data_dir},
                     context.events};
}

}  // namespace

void register_chat_commands(app::Router& router, ChatOptions options) {
  router.add("send_message",
             {{{"conversationId", ArgType::String}, {"message", ArgType::String}, {"model", ArgType::String}},
              [options](const CommandContext& context, const app::Arguments& args, Responder responder) {
                send_message(turn_context(context, options), turn_from(args), std::move(responder));
              }});

  router.add("send_message_streaming",
             {{{"conversationId", ArgType::String}, {"message", ArgType::String}, {"model", ArgType::String}},
              [options](const CommandContext& context, const app::Arguments& args, Responder responder) {
                TurnRequest turn = turn_from(args);
                write_log_line("[STREAM] Starting streaming response for conversation: " + turn.conversation_id);
                send_message_streaming(turn_context(context, options), std::move(turn), std::move(responder));
              }});

  router.add("send_message_with_images",
             {{{"conversationId", ArgType::String},
               {"message", ArgType::String},
               {"images", ArgType::StringList},
               {"model", ArgType::String}},
              [options](const CommandContext& context, const app::Arguments& args, Responder responder) {
                const auto& images = args.strings("images");
                write_log_line("[DEBUG] send_message_with_images called with " + std::to_string(images.size()) +
                               " images");
                // Invalid input is answered with the check's error, and no turn is started.
                if (auto valid = check_image_turn(args.string("message"), images); !valid.ok()) {
                  return responder.send(valid.error());
                }
                send_message_with_images(turn_context(context, options), turn_from(args), images,
                                         std::move(responder));
              }});

  // The Stop button: ends the provider request of every streamed reply of
  // the conversation that is under way; each stores what had arrived and
  // ends with "stream_end" marked stopped. Answers whether one was under way.
  router.add("stop_streaming",
             {{{"conversationId", ArgType::String}},
              [](const CommandContext& context, const app::Arguments& args, Responder responder) {
                const std::string& id = args.string("conversationId");
                // stop returns false when no signal is open for the conversation; the answer is
                // then false and nothing is logged.
                const bool stopped = context.state.stops->stop(id);
                if (stopped) write_log_line("[STREAM] Stop requested for conversation: " + id);
                responder.send(CommandOutcome(ordered_json(stopped)));
              }});

  register_reply_version_commands(router);
}

}  // namespace quillo::chat
