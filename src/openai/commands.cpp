#include "openai/commands.h"

#include "app/locked_command.h"
#include "openai/log.h"
#include "openai/openai_client.h"
#include "openai/text.h"

namespace quillo::openai {

namespace {

using app::ArgType;
using app::CommandContext;
using app::CommandOutcome;
using app::Responder;

constexpr const char* kNoKeyMessage = "No OpenAI API key configured. Please add your API key in Settings.";

CommandOutcome transcribe(db::Database& db, const std::string& audio_base64) {
  auto stored = db.get_api_key("openai");
  if (!stored) return stored.error();
  if (!stored.value()) return make_error(kNoKeyMessage);
  std::string api_key = trim_unicode_whitespace(*stored.value());
  write_log_line("[TRANSCRIBE] API key found, decoding audio...");

  auto audio = decode_base64(audio_base64);
  if (!audio) return make_error("Failed to decode base64 audio: " + audio.message());
  write_log_line("[TRANSCRIBE] Audio decoded (" + std::to_string(audio.value().size()) +
                 " bytes), calling Whisper API...");

  OpenAIClient client(std::move(api_key));
  auto text = client.transcribe_audio(audio.value());
  if (!text) return make_error("Whisper API error: " + text.message());
  write_log_line("[TRANSCRIBE] Transcription complete: " + text.value());
  return CommandOutcome(nlohmann::ordered_json(text.value()));
}

}  // namespace

void register_openai_commands(app::Router& router) {
  // Touches no database and takes no lock, so a key can be tested while a
  // reply is streaming. The key is used exactly as the page sent it.
  router.add("test_api_key",
             {{{"apiKey", ArgType::String}},
              [](const CommandContext&, const app::Arguments& args, Responder responder) {
                OpenAIClient client(args.string("apiKey"));
                responder.send(CommandOutcome(nlohmann::ordered_json(client.test_connection())));
              }});

  // The lock is held across the provider request, so a transcription waits
  // for a streaming reply and delays database commands until it is done.
  router.add("transcribe_audio",
             {{{"audioBase64", ArgType::String}},
              [](const CommandContext& context, const app::Arguments& args, Responder responder) {
                const std::string& audio = args.string("audioBase64");
                write_log_line("[TRANSCRIBE] Received audio data (base64 length: " + std::to_string(audio.size()) +
                               ")");
                app::answer_under_lock(context, std::move(responder),
                                       [audio](db::Database& db) { return transcribe(db, audio); });
              }});
}

}  // namespace quillo::openai
