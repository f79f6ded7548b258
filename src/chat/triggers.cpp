/*
 * Decides, after a reply has been stored, whether to start the title job and the memory job. The
 * title trigger fires when the conversation holds exactly two messages, unless the user already
 * named it. The memory trigger counts messages since the newest memory's last message index and
 * fires at 20 or more, unless the user's preference switches automatic memories off. Both run on
 * the caller's database hold and only start jobs through the JobStarter.
 */
#include "chat/triggers.h"

#include <limits>

#include "common/log.h"
#include "preferences/preferences.h"

namespace quillo::chat {

namespace {

// N - L - 1 for a count N >= 0. Only a negative stored index (a damaged
// file) can overflow the subtraction; that saturates instead of wrapping.
std::int64_t messages_after(std::int64_t count, std::int64_t last_index) {
  std::int64_t difference;
  // A worked case: 25 messages and a last index of 4 give 25 - 4 - 1 = 20, which reaches
  // kMessagesPerMemory. A hugely negative index would overflow the subtraction, so it yields the
  // largest int64, which also starts the job.
  if (__builtin_sub_overflow(count, last_index, &difference)) return std::numeric_limits<std::int64_t>::max();
  return difference - 1;
}

}  // namespace

MemoryTrigger decide_memory_trigger(std::size_t message_count, const std::optional<db::Memory>& newest) {
  const auto n = static_cast<std::int64_t>(message_count);
  MemoryTrigger trigger;
  // With no memory yet, every message counts: 20 messages start the first memory, 19 do not.
  if (!newest) {
    trigger.no_previous_memory = true;
    trigger.count = n;
    trigger.start = n >= kMessagesPerMemory;
  } else if (newest->last_message_index) {
    trigger.count = messages_after(n, *newest->last_message_index);
    trigger.start = *trigger.count >= kMessagesPerMemory;
  }
  return trigger;
}

Result<void> apply_follow_up_triggers(db::Database& db, const JobStarter& starter, const FollowUp& turn,
                                      TurnKind kind) {
  auto messages = db.get_messages(turn.conversation_id);
  if (!messages) return messages.error();
  if (starts_title_job(messages.value().size())) {
    // Asked only on the two-message read, so a hand-set title is looked up once per conversation's
    // first exchange.
    auto named = db.title_set_by_hand(turn.conversation_id);
    if (!named) return named.error();
    if (named.value()) {
      // Named before its first exchange: no title request is needed.
      write_log_line("[AUTO-TITLE] Skipped: the title was set by hand");
    } else {
      write_log_line("[AUTO-TITLE] Generating title for first exchange");
      start_title_job(starter, TitleJob{turn.api_key, turn.user_message, turn.conversation_id});
    }
  }

  // The memory trigger counts a second read of the messages, not the list the title trigger used.
  messages = db.get_messages(turn.conversation_id);
  if (!messages) return messages.error();
  auto newest = db.get_last_memory_for_conversation(turn.conversation_id);
  if (!newest) return newest.error();

  const MemoryTrigger trigger = decide_memory_trigger(messages.value().size(), newest.value());
  // The count is logged only for plain turns and only when one was derived.
  if (kind == TurnKind::Plain && trigger.count) {
    write_log_line(trigger.no_previous_memory
                               ? "[DEBUG] No previous memory, total messages: " + std::to_string(*trigger.count)
                               : "[DEBUG] " + std::to_string(*trigger.count) + " messages since last memory");
  }
  // The user's "Auto-generate memories" switch.
  if (trigger.start && !preferences::load_or_defaults(starter.data_dir).auto_memories) {
    write_log_line("[AUTO-MEMORY] Skipped: automatic memories are switched off");
  } else if (trigger.start) {
    write_log_line(kind == TurnKind::Plain ? "[AUTO-MEMORY] Triggering auto-generation"
                                                   : "[AUTO-MEMORY] Triggering auto-generation after stream");
    start_memory_job(starter, MemoryJob{turn.conversation_id, turn.api_key});
  }
  // Success means both triggers were decided; it says nothing about whether a job was started.
  return {};
}

}  // namespace quillo::chat
