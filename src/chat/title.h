// Automatic conversation titles: the title request, its cleaning, and the
// job body that stores the result.
//
// Threads: `run_title_job` returns at once; its provider request runs in
// one of the provider slots with the database lock released, and only the
// write takes the lock.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "common/result.h"
#include "db/database.h"
#include "openai/openai_client.h"

namespace quillo::chat {

inline constexpr std::string_view kTitleSystemMessage = "You generate short conversation titles.";
inline constexpr std::string_view kTitlePromptHead =
    "Generate a short, concise title (max 5 words) for a conversation that starts with this message. "
    "Only return the title, nothing else.\n\nMessage: ";
inline constexpr std::size_t kLongestTitle = 50;  // characters (code points)

// The model's answer made into a title, in this order: outer white space
// removed, then every leading and trailing double quote, then every leading
// and trailing single quote, then all but the first 50 characters. White
// space is trimmed only before the quotes, so spaces just inside them stay.
std::string clean_title(std::string_view answer);

// Asks "gpt-4o-mini" for a title of the conversation that starts with
// `first_message` and returns it cleaned (possibly empty). A failed request
// returns the client's failure text unchanged.
Result<std::string> generate_conversation_title(const openai::OpenAIClient& client, std::string_view first_message);

// What the title job is given, all owned copies.
struct TitleJob {
  std::string api_key;  // already trimmed
  std::string first_message;
  std::string conversation_id;
};

// The job's work: request (without the lock), log, store (under the lock; a
// conversation deleted meanwhile is left alone). Reports to nobody; its
// only effects are the stored title and its "[AUTO-TITLE]" lines. `done`
// (optional) runs once the job has ended, however it ended.
void run_title_job(const app::AppState& state, const TitleJob& job, std::function<void()> done = {});

}  // namespace quillo::chat
