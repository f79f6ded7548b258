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
// A run has three steps and holds the database lock only in the first and
// the last: `plan_memory` reads the stretch under the lock, the two provider
// requests run with the lock released, and `store_memory` writes under the
// lock again (nothing when the conversation was deleted meanwhile).
// `run_memory_generation` chains them; runs of one conversation queue
// behind each other (AppState::memory_runs), so a run always plans after the
// previous one stored and two runs never cover the same messages.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include <functional>
#include <optional>

#include "app/app_state.h"
#include "common/result.h"
#include "db/database.h"
#include "openai/openai_client.h"

namespace quillo::memory {

enum class MemoryRunKind {
  // The page's "Generate Memory": reads the "openai" key ("No API key
  // configured" without one), writes "[DEBUG]" progress lines, long texts.
  Command,
  // The automatic job: uses the key the turn used, writes nothing (the job
  // logs the outcome); precondition failures read "Not enough messages",
  // "No new messages" and "Not enough new messages".
  Job,
};

// How a run may differ from the page's and the automatic job's.
struct MemoryRunOptions {
  // The most messages one memory condenses (0: no bound). A long imported
  // conversation is proposed stretch by stretch, each the size the automatic
  // job covers, rather than as one memory of hundreds of messages.
  std::size_t max_messages = 0;
  // Stored switched off and to review (a proposal from an imported
  // conversation) instead of in use.
  bool proposed = false;
};

// What the first step read: the stretch to condense, as a transcript.
struct MemoryPlan {
  std::string conversation_id;
  std::string api_key;
  std::string transcript;
  std::int64_t last_message_index = 0;
  MemoryRunKind kind = MemoryRunKind::Command;
  bool proposed = false;
};

// What the provider made of the plan.
struct MadeMemory {
  std::string summary;
  std::vector<float> embedding;
};

// Step 1, under the lock. `api_key` is the job's key; for a command it is
// empty and read from the store.
Result<MemoryPlan> plan_memory(db::Database& db, const std::string& conversation_id, MemoryRunKind kind,
                               const std::string& api_key = {}, MemoryRunOptions options = {});
// Step 2, without the lock: the summary and its embedding.
Result<MadeMemory> make_memory(const MemoryPlan& plan);
// Step 3, under the lock. A conversation deleted since step 1 gets nothing
// ("Conversation not found").
Result<db::Memory> store_memory(db::Database& db, const MemoryPlan& plan, MadeMemory made);

// The three steps in their turn for the conversation; `done` receives the
// outcome on a runtime worker. `state` needs `db`, `memory_runs` and
// `provider_calls`.
void run_memory_generation(const app::AppState& state, const std::string& conversation_id, MemoryRunKind kind,
                           std::string api_key, std::function<void(Result<db::Memory>)> done,
                           MemoryRunOptions options = {});

// Each message as "role: content", joined by single line feeds.
std::string build_transcript(std::span<const db::Message> messages);

// The summary of a transcript from "gpt-4o-mini", in the language chosen
// for it, exactly as returned; the provider's error text on failure.
Result<std::string> generate_summary(const openai::OpenAIClient& client, std::string_view transcript);

// A log preview: at most the first `max_bytes` bytes of `text`, ending
// before a character that the cut would split, always followed by "...".
std::string log_preview(std::string_view text, std::size_t max_bytes);

}  // namespace quillo::memory
