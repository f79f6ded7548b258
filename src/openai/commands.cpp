#include "openai/commands.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "app/blocking_slots.h"
#include "app/locked_command.h"
#include "common/log.h"
#include "openai/openai_client.h"
#include "openai/text.h"

namespace quillo::openai {

namespace {

using app::ArgType;
using app::CommandContext;
using app::CommandOutcome;
using app::Responder;

constexpr const char* kNoKeyMessage = "No OpenAI API key configured. Please add your API key in Settings.";

// Reads the key under the lock, then transcribes with the lock released.
void transcribe(const app::AppState& state, std::string audio_base64, Responder responder) {
  state.db->with_lock([state, audio_base64 = std::move(audio_base64), responder](db::Database& db) mutable {
    auto stored = db.get_api_key("openai");
    if (!stored) return responder.send(stored.error());
    if (!stored.value()) return responder.send(make_error(kNoKeyMessage));
    std::string api_key = trim_unicode_whitespace(*stored.value());
    write_log_line("[TRANSCRIBE] API key found, decoding audio...");
    // Decoding megabytes of audio needs no lock either.
    state.provider_calls->run([responder, api_key = std::move(api_key), audio_base64 = std::move(audio_base64)]() {
      auto audio = decode_base64(audio_base64);
      if (!audio) return responder.send(make_error("Failed to decode base64 audio: " + audio.message()));
      write_log_line("[TRANSCRIBE] Audio decoded (" + std::to_string(audio.value().size()) +
                     " bytes), calling Whisper API...");
      OpenAIClient client(api_key);
      auto text = client.transcribe_audio(audio.value());
      if (!text) return responder.send(make_error("Whisper API error: " + text.message()));
      write_log_line("[TRANSCRIBE] Transcription complete: " + text.value());
      responder.send(CommandOutcome(nlohmann::ordered_json(text.value())));
    });
  });
}

// The key tests' own slots, made on first use (the runtime is known only
// then): at most half of the workers run key tests at once.
struct KeyTestSlots {
  std::once_flag made;
  std::shared_ptr<app::BlockingSlots> slots;

  app::BlockingSlots& get(app::Runtime& runtime) {
    std::call_once(made, [&] { slots = app::BlockingSlots::make(runtime, runtime.worker_count() / 2); });
    return *slots;
  }
};

}  // namespace

void register_openai_commands(app::Router& router, OpenAICommandOptions options) {
  // Touches no database and takes no lock, so a key can be tested while a
  // reply is streaming. The key is used exactly as the page sent it. At
  // most half of the workers run key tests at once, each within the key
  // test's time limit, so commands that need no provider stay answerable.
  auto slots = std::make_shared<KeyTestSlots>();
  router.add("test_api_key",
             {{{"apiKey", ArgType::String}},
              [slots, options](const CommandContext& context, const app::Arguments& args, Responder responder) {
                ClientOptions client_options;
                if (options.key_test_time_limit) client_options.key_test_time_limit = *options.key_test_time_limit;
                auto test = [key = args.string("apiKey"), client_options, responder]() {
                  OpenAIClient client(key, client_options);
                  responder.send(CommandOutcome(nlohmann::ordered_json(client.test_connection())));
                };
                if (context.runtime == nullptr) {
                  test();
                  return;
                }
                slots->get(*context.runtime).run(std::move(test));
              }});

  // Only the key is read under the lock; the provider request runs in one of
  // the provider slots with the lock released.
  router.add("transcribe_audio",
             {{{"audioBase64", ArgType::String}},
              [](const CommandContext& context, const app::Arguments& args, Responder responder) {
                const std::string& audio = args.string("audioBase64");
                write_log_line("[TRANSCRIBE] Received audio data (base64 length: " + std::to_string(audio.size()) +
                               ")");
                transcribe(context.state, audio, std::move(responder));
              }});
}

}  // namespace quillo::openai
