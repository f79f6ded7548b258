/*
 * Turns a model's answer into a conversation's title. generate_conversation_title sends a system
 * line plus the fixed prompt head joined to the first message, and passes the answer through
 * clean_title. run_title_job runs that request in a provider slot and only then takes the database
 * lock for the write. set_automatic_title's boolean result tells a stored title apart from one
 * left alone because the user had named the conversation.
 */
#include "chat/title.h"

#include "common/log.h"
#include "openai/text.h"

namespace quillo::chat {

namespace {

// The first `count` characters (code points) of UTF-8 text; a stray
// continuation byte stays with the character before it.
std::string_view first_code_points(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    // A byte of the form 10xxxxxx continues the character before it, so it is skipped without
    // being counted; at index 0 it is counted as a character of its own.
    if (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
    // The cut falls at the first byte of the character after the last one wanted, so no character
    // is split: for "hé!" (bytes h, C3, A9, !) and count 2, the cut comes at index 3, giving "hé".
    if (seen == count) return text.substr(0, at);
    ++seen;
  }
  // Text of at most `count` characters comes back whole.
  return text;
}

std::string_view strip_both_ends(std::string_view text, char quote) {
  while (!text.empty() && text.front() == quote) text.remove_prefix(1);
  while (!text.empty() && text.back() == quote) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string clean_title(std::string_view answer) {
  const std::string trimmed = openai::trim_unicode_whitespace(answer);
  // Double quotes go before single ones: "'Trip plans'" (single inside double) becomes Trip plans,
  // but '"Trip"' keeps its double quotes, because when they are looked for the single ones still
  // cover them.
  std::string_view title = strip_both_ends(trimmed, '"');
  title = strip_both_ends(title, '\'');
  return std::string(first_code_points(title, kLongestTitle));
}

Result<std::string> generate_conversation_title(const openai::OpenAIClient& client, std::string_view first_message) {
  openai::ChatMessages request{
      {"system", std::string(kTitleSystemMessage)},
      {"user", std::string(kTitlePromptHead) + std::string(first_message)},
  };
  auto answer = client.send_chat_completion(request, openai::kUtilityModel);
  // The client's failure is passed on as it is, with no prefix.
  if (!answer) return answer.error();
  return clean_title(answer.value());
}

void run_title_job(const app::AppState& state, const TitleJob& job, std::function<void()> done) {
  // state, job and done are copied into the task, so the job does not depend on the caller's
  // objects once this returns.
  state.provider_calls->run([state, job, done = std::move(done)]() {
    openai::OpenAIClient client(job.api_key);
    auto title = generate_conversation_title(client, job.first_message);
    if (!title) {
      write_log_line("[AUTO-TITLE] Generation failed: " + title.message());
      // done runs on the failure path too, without the lock.
      if (done) done();
      return;
    }
    write_log_line("[AUTO-TITLE] Generated: " + title.value());
    // Only the cleaned title and copies of job and done go into the locked step.
    state.db->with_lock([job, done, title = std::move(title).value()](db::Database& db) {
      // The user may have named the conversation while the model answered:
      // their name stays (the check is part of the update itself).
      auto updated = db.set_automatic_title(job.conversation_id, title);
      if (!updated) {
        write_log_line("[AUTO-TITLE] Failed to update: " + updated.message());
      } else if (!updated.value()) {
        write_log_line("[AUTO-TITLE] Kept the title set by hand");
      }
      if (done) done();
    });
  });
}

}  // namespace quillo::chat
