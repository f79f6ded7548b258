// The follow-up triggers applied after a turn has stored its reply: the
// title trigger (first exchange) and the memory trigger (20 messages since
// the last memory).
//
// Threads: `apply_follow_up_triggers` reads the database; call it while
// holding the database lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "chat/jobs.h"
#include "common/result.h"
#include "db/database.h"

namespace quillo::chat {

inline constexpr std::size_t kTitleTriggerCount = 2;
inline constexpr std::int64_t kMessagesPerMemory = 20;

// True when a conversation holding `message_count` messages after a stored
// reply has just had its first exchange.
inline bool starts_title_job(std::size_t message_count) { return message_count == kTitleTriggerCount; }

// The memory trigger's verdict for N messages and the newest memory.
struct MemoryTrigger {
  // N when there is no memory; N - L - 1 (signed) when the newest memory has
  // a last message index L; nothing when it has none (nothing is logged).
  std::optional<std::int64_t> count;
  bool no_previous_memory = false;
  bool start = false;
};
MemoryTrigger decide_memory_trigger(std::size_t message_count, const std::optional<db::Memory>& newest);

// Which turn applies the triggers: the two differ only in their log lines.
enum class TurnKind { Plain, Streamed };

// What the triggers hand to the jobs they start.
struct FollowUp {
  std::string api_key;
  std::string user_message;
  std::string conversation_id;
};

// Applies the title trigger, then the memory trigger, each on a fresh read.
// A failed read ends it with the store's error text (the later trigger is
// skipped); jobs already started stay started.
Result<void> apply_follow_up_triggers(db::Database& db, const JobStarter& starter, const FollowUp& turn,
                                      TurnKind kind);

}  // namespace quillo::chat
