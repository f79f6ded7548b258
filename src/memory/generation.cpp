#include "memory/generation.h"

#include <cstdint>
#include <optional>

#include "db/embedding_blob.h"
#include "memory/language.h"
#include "memory/validation.h"
#include "common/log.h"

namespace quillo::memory {

namespace {

// What tells the command and the automatic job apart.
struct Flavor {
  bool progress_lines;
  const char* not_enough_messages;
  const char* no_new_messages;
  const char* not_enough_new_messages;
};

constexpr Flavor kCommand{true, "Not enough messages to generate a memory", "No new messages since last memory",
                          "Not enough new messages to generate a memory"};
constexpr Flavor kJob{false, "Not enough messages", "No new messages", "Not enough new messages"};

constexpr std::size_t kSummaryPreviewBytes = 100;

class Progress {
 public:
  explicit Progress(bool enabled) : enabled_(enabled) {}
  void operator()(const std::string& line) const {
    if (enabled_) write_log_line("[DEBUG] " + line);
  }

 private:
  bool enabled_;
};

Result<db::Memory> generate(db::Database& db, const std::string& conversation_id, const std::string& api_key,
                            const Flavor& flavor) {
  const Progress progress(flavor.progress_lines);

  auto loaded = db.get_messages(conversation_id);
  if (!loaded) return loaded.error();
  const std::vector<db::Message>& messages = loaded.value();
  const std::size_t n = messages.size();
  if (n < 2) return make_error(flavor.not_enough_messages);

  auto latest = db.get_last_memory_for_conversation(conversation_id);
  if (!latest) return latest.error();
  std::size_t start = 0;
  if (!latest.value()) {
    progress("Full mode: no previous memory, processing all " + std::to_string(n) + " messages");
  } else if (const std::optional<std::int64_t> covered = latest.value()->last_message_index) {
    // Compared before adding one, so no stored value can overflow; a
    // negative index names no message and leaves the whole conversation to
    // cover.
    if (*covered >= static_cast<std::int64_t>(n) - 1) return make_error(flavor.no_new_messages);
    start = *covered < 0 ? 0 : static_cast<std::size_t>(*covered) + 1;
    progress("Incremental mode: processing messages from index " + std::to_string(start) + " to " +
             std::to_string(n - 1));
    if (n - start < 2) return make_error(flavor.not_enough_new_messages);
  } else {
    progress("Full mode: old memory without index, processing all messages");
  }

  const auto stretch = std::span<const db::Message>(messages).subspan(start);
  const std::string transcript = build_transcript(stretch);
  progress("Processing " + std::to_string(stretch.size()) + " messages for memory generation");

  const openai::OpenAIClient client(api_key);
  auto summary = generate_summary(client, transcript);
  if (!summary) return make_error("Failed to generate summary: " + summary.message());
  progress("Summary generated: " + log_preview(summary.value(), kSummaryPreviewBytes));

  auto embedding = client.generate_embedding(summary.value());
  if (!embedding) return make_error("Failed to generate embedding: " + embedding.message());
  if (auto shape = check_new_memory_embedding(db, conversation_id, embedding.value()); !shape.ok()) return shape.error();
  progress("Embedding generated (" + std::to_string(embedding.value().size()) + " dimensions)");
  // Encoding cannot fail (the count always fits in 64 bits), so "Failed to
  // serialize embedding: " has no path here.
  std::vector<std::uint8_t> blob = db::encode_embedding(embedding.value());

  const auto last_message_index = static_cast<std::int64_t>(start + stretch.size() - 1);
  progress("Memory will cover up to message index: " + std::to_string(last_message_index));

  auto saved = db.create_memory(summary.value(), std::move(blob), conversation_id, std::nullopt, last_message_index);
  if (!saved) return make_error("Failed to save memory: " + saved.message());
  progress("Memory saved with ID: " + saved.value().id + " (covers messages 0-" + std::to_string(last_message_index) +
           ")");
  return saved;
}

}  // namespace

std::string build_transcript(std::span<const db::Message> messages) {
  std::size_t size = 0;
  for (const auto& message : messages) size += message.role.size() + message.content.size() + 3;
  std::string transcript;
  transcript.reserve(size);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) transcript += '\n';
    transcript += messages[i].role;
    transcript += ": ";
    transcript += messages[i].content;
  }
  return transcript;
}

Result<std::string> generate_summary(const openai::OpenAIClient& client, std::string_view transcript) {
  const SummaryLanguage& language = choose_summary_language(transcript);
  return client.send_chat_completion(summary_request(language, transcript), openai::kUtilityModel);
}

std::string log_preview(std::string_view text, std::size_t max_bytes) {
  std::size_t cut = text.size();
  if (cut > max_bytes) {
    cut = max_bytes;
    // Back to the first byte of the character the cut falls in (UTF-8
    // continuation bytes are 10xxxxxx); at most three steps in valid text.
    for (int steps = 0; steps < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++steps) {
      --cut;
    }
  }
  std::string preview(text.substr(0, cut));
  preview += "...";
  return preview;
}

Result<db::Memory> generate_memory(db::Database& db, const std::string& conversation_id) {
  auto key = db.get_api_key("openai");
  if (!key) return key.error();
  if (!key.value()) return make_error("No API key configured");
  return generate(db, conversation_id, *key.value(), kCommand);
}

Result<db::Memory> auto_generate_memory(db::Database& db, const std::string& conversation_id,
                                        const std::string& api_key) {
  return generate(db, conversation_id, api_key, kJob);
}

}  // namespace quillo::memory
