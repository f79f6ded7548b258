// Making a memory: the newest stretch of a conversation (everything after
// the stretch the latest memory covered, or all of it), summarised by the
// chat model in the conversation's language, embedded, and stored as one
// new memory whose `last_message_index` is the newest message's index.
//
// The user's `generate_memory` command and the automatic memory job share
// these steps; they differ only in where the key comes from, in the command's
// "[DEBUG]" progress lines and in the wording of the three precondition
// failures.
//
// Threads: call on a runtime worker while holding the database lock, and keep
// holding it throughout: both provider requests happen inside, so two
// generations for one conversation can never cover the same messages. Blocks
// for as long as the provider takes.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "db/database.h"
#include "openai/openai_client.h"

namespace quillo::memory {

// The `generate_memory` command's work once the lock is held: reads the
// "openai" key ("No API key configured" without one) and writes its
// "[DEBUG]" lines to standard output.
Result<db::Memory> generate_memory(db::Database& db, const std::string& conversation_id);

// The automatic job's routine, with the key the message turn used. Writes
// nothing; the job logs the outcome. Precondition failures read "Not enough
// messages", "No new messages" and "Not enough new messages".
Result<db::Memory> auto_generate_memory(db::Database& db, const std::string& conversation_id,
                                        const std::string& api_key);

// Each message as "role: content", joined by single line feeds.
std::string build_transcript(std::span<const db::Message> messages);

// The summary of a transcript from "gpt-4o-mini", in the language chosen
// for it, exactly as returned; the provider's error text on failure.
Result<std::string> generate_summary(const openai::OpenAIClient& client, std::string_view transcript);

// A log preview: at most the first `max_bytes` bytes of `text`, ending
// before a character that the cut would split, always followed by "...".
std::string log_preview(std::string_view text, std::size_t max_bytes);

}  // namespace quillo::memory
