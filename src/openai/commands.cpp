#include "openai/commands.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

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

// Runs blocking calls on the runtime's workers, at most `limit` at a time;
// the rest wait in a queue, which costs an entry, not a thread. Key tests
// block a worker for as long as the provider takes to answer, so without
// this a page that tests keys against a silent provider could occupy every
// worker and no other command would be answered.
class BlockingCallSlots : public std::enable_shared_from_this<BlockingCallSlots> {
 public:
  using Call = std::function<void()>;

  void run(app::Runtime& runtime, std::size_t limit, Call call) {
    {
      std::lock_guard guard(mutex_);
      if (running_ >= limit) {
        waiting_.push_back(std::move(call));
        return;
      }
      ++running_;
    }
    start(runtime, std::move(call));
  }

 private:
  void start(app::Runtime& runtime, Call call) {
    runtime.spawn([self = shared_from_this(), &runtime, call = std::move(call)]() mutable {
      // The slot is handed on even when the call throws (the runtime
      // reports the exception).
      struct HandOn {
        BlockingCallSlots& slots;
        app::Runtime& runtime;
        ~HandOn() { slots.finished(runtime); }
      } hand_on{*self, runtime};
      Call running = std::move(call);
      running();
    });
  }

  void finished(app::Runtime& runtime) {
    Call next;
    {
      std::lock_guard guard(mutex_);
      if (waiting_.empty()) {
        --running_;
        return;
      }
      next = std::move(waiting_.front());
      waiting_.pop_front();
    }
    start(runtime, std::move(next));
  }

  std::mutex mutex_;
  std::size_t running_ = 0;
  std::deque<Call> waiting_;
};

}  // namespace

void register_openai_commands(app::Router& router, OpenAICommandOptions options) {
  // Touches no database and takes no lock, so a key can be tested while a
  // reply is streaming. The key is used exactly as the page sent it. At
  // most half of the workers run key tests at once, each within the key
  // test's time limit, so commands that need no provider stay answerable.
  auto slots = std::make_shared<BlockingCallSlots>();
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
                const std::size_t limit = std::max<std::size_t>(1, context.runtime->worker_count() / 2);
                slots->run(*context.runtime, limit, std::move(test));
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
