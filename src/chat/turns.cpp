#include "chat/turns.h"

#include <optional>

#include "chat/recall.h"
#include "chat/streaming.h"
#include "chat/triggers.h"
#include "memory/system_prompt.h"
#include "common/log.h"
#include "openai/openai_client.h"
#include "openai/text.h"

namespace quillo::chat {

namespace {


constexpr const char* kProvider = "openai";
constexpr const char* kNoKeyInSettings = "No API key configured. Please add your OpenAI API key in Settings.";
constexpr const char* kNoKey = "No API key configured";
// Stands in for the key in the streamed turn's key line; holds none of it.
constexpr const char* kKeyMask = "********";

void append_history(openai::ChatMessages& request, const std::vector<db::Message>& messages, std::size_t from,
                    std::size_t to) {
  for (std::size_t i = from; i < to; ++i) request.push_back({messages[i].role, messages[i].content});
}

}  // namespace

std::string text_with_image_marker(const std::string& message, std::size_t image_count) {
  if (image_count == 0) return message;
  return message + " [📎 " + std::to_string(image_count) + " image(s) attached]";
}

Result<std::string> send_message(db::Database& db, const TurnRequest& turn, const JobStarter& jobs) {
  write_log_line(std::string("[DEBUG] Fetching API key for provider: ") + kProvider);
  auto stored = db.get_api_key(kProvider);
  if (!stored) {
    write_log_line("[ERROR] Failed to get API key: " + stored.message());
    return stored.error();
  }
  if (!stored.value()) {
    write_log_line("[ERROR] No API key found in database");
    return make_error(kNoKeyInSettings);
  }
  const std::string api_key = openai::trim_unicode_whitespace(*stored.value());
  write_log_line("[DEBUG] API key found (length: " + std::to_string(api_key.size()) + ")");

  write_log_line("[DEBUG] Saving user message...");
  auto user_message = db.create_message(turn.conversation_id, "user", turn.message);
  if (!user_message) {
    write_log_line("[ERROR] Failed to save user message: " + user_message.message());
    return user_message.error();
  }

  write_log_line("[DEBUG] Loading conversation history...");
  auto history = db.get_messages(turn.conversation_id);
  if (!history) {
    write_log_line("[ERROR] Failed to load messages: " + history.message());
    return history.error();
  }
  write_log_line("[DEBUG] Loaded " + std::to_string(history.value().size()) + " messages from history");

  openai::ChatMessages request{{"system", std::string(memory::kBaseSystemPrompt)}};
  append_history(request, history.value(), 0, history.value().size());

  write_log_line("[DEBUG] Calling OpenAI API with model: " + turn.model);
  openai::OpenAIClient client(api_key);
  auto reply = client.send_chat_completion(request, turn.model);
  if (!reply) {
    write_log_line("[ERROR] OpenAI API call failed: " + reply.message());
    return make_error("OpenAI API error: " + reply.message());
  }
  write_log_line("[DEBUG] Received response from OpenAI (" + std::to_string(reply.value().size()) + " chars)");

  write_log_line("[DEBUG] Saving assistant response...");
  auto saved = db.create_message(turn.conversation_id, "assistant", reply.value());
  if (!saved) {
    write_log_line("[ERROR] Failed to save assistant response: " + saved.message());
    return saved.error();
  }

  auto triggered =
      apply_follow_up_triggers(db, jobs, FollowUp{api_key, turn.message, turn.conversation_id}, TurnKind::Plain);
  if (!triggered) return triggered.error();

  write_log_line("[DEBUG] Message processing complete");
  return std::move(reply).value();
}

Result<void> send_message_streaming(db::Database& db, const TurnRequest& turn, const JobStarter& jobs,
                                    app::EventSink& events) {
  auto stored = db.get_api_key(kProvider);
  if (!stored) return stored.error();
  if (!stored.value()) return make_error(kNoKey);
  const std::string api_key = openai::trim_unicode_whitespace(*stored.value());
  write_log_line(std::string("[DEBUG] API Key loaded: ") + kKeyMask + " (length: " + std::to_string(api_key.size()) +
                 ")");

  auto user_message = db.create_message(turn.conversation_id, "user", turn.message);
  if (!user_message) return user_message.error();

  openai::OpenAIClient client(api_key);
  auto system_prompt = recall_system_prompt(db, client, turn.conversation_id, turn.message);
  if (!system_prompt) return system_prompt.error();

  auto history = db.get_messages(turn.conversation_id);
  if (!history) return history.error();
  const std::size_t count = history.value().size();
  const std::size_t first = count > kStreamHistoryWindow ? count - kStreamHistoryWindow : 0;

  openai::ChatMessages request{{"system", std::move(system_prompt).value()}};
  append_history(request, history.value(), first, count);

  auto reply = stream_reply(client, request, turn.model, turn.conversation_id, events);
  if (!reply) return reply.error();
  write_log_line("[STREAM] Stream complete, full response length: " + std::to_string(reply.value().size()));

  auto saved = db.create_message(turn.conversation_id, "assistant", reply.value());
  if (!saved) return saved.error();
  emit_stream_end(events, turn.conversation_id, reply.value());

  return apply_follow_up_triggers(db, jobs, FollowUp{api_key, turn.message, turn.conversation_id},
                                  TurnKind::Streamed);
}

Result<std::string> send_message_with_images(db::Database& db, const TurnRequest& turn,
                                             const std::vector<std::string>& images) {
  auto stored = db.get_api_key(kProvider);
  if (!stored) return stored.error();
  if (!stored.value()) return make_error(kNoKey);
  const std::string api_key = openai::trim_unicode_whitespace(*stored.value());

  auto user_message =
      db.create_message(turn.conversation_id, "user", text_with_image_marker(turn.message, images.size()));
  if (!user_message) return user_message.error();

  auto history = db.get_messages(turn.conversation_id);
  if (!history) return history.error();
  // The last message is the one just stored; it goes out below as parts,
  // with its own text and without the marker.
  openai::ChatMessages earlier{{"system", std::string(kVisionSystemPrompt)}};
  const std::size_t count = history.value().size();
  append_history(earlier, history.value(), 0, count == 0 ? 0 : count - 1);

  write_log_line("[DEBUG] Calling OpenAI Vision API with model: " + turn.model);
  openai::OpenAIClient client(api_key);
  auto reply = client.send_chat_completion_with_images(earlier, turn.message, images, turn.model);
  if (!reply) {
    write_log_line("[ERROR] OpenAI Vision API call failed: " + reply.message());
    return make_error("OpenAI API error: " + reply.message());
  }
  write_log_line("[DEBUG] Received response from OpenAI Vision (" + std::to_string(reply.value().size()) +
                 " chars)");

  auto saved = db.create_message(turn.conversation_id, "assistant", reply.value());
  if (!saved) return saved.error();
  write_log_line("[DEBUG] Message with images processing complete");
  return std::move(reply).value();
}

}  // namespace quillo::chat
