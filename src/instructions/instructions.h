// Custom instructions: what the user tells Quillo about how to answer and
// about themselves, sent at the start of every system prompt, before the
// recalled memories.
//
// Two places hold them: the preferences file (for every conversation) and a
// conversation's own override (the database's `conversation_instructions`).
// An override replaces both texts; an override whose texts are both empty
// means "no instructions in this conversation".
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quillo::instructions {

// Characters (code points) each text may hold. A system prompt is sent with
// every request, so the texts are kept short enough not to crowd out the
// conversation.
inline constexpr std::size_t kMaxInstructionChars = 1500;

inline constexpr std::string_view kAnswerStyleLabel = "How should Quillo answer?";
inline constexpr std::string_view kAboutUserLabel = "What should Quillo know about you?";

struct Instructions {
  std::string answer_style;
  std::string about_user;

  bool empty() const { return answer_style.empty() && about_user.empty(); }
  bool operator==(const Instructions&) const = default;
};

// Where the instructions of a turn came from.
enum class Source { None, Settings, Conversation };

std::string_view source_name(Source source);  // "none", "settings", "conversation"
Source source_from_name(std::string_view name);  // anything unknown is None

struct Effective {
  Instructions instructions;
  Source source = Source::None;
};

// The texts as stored: outer white space trimmed, line breaks kept. Fails
// with a text naming the field when one is not UTF-8 or is longer than
// kMaxInstructionChars characters (after trimming).
Result<Instructions> checked(std::string_view answer_style, std::string_view about_user);

// The instructions chosen for a conversation: its override when it has one,
// else the settings' (None when the chosen texts are both empty).
Effective choose(const Instructions& from_settings, const std::optional<Instructions>& override_of_conversation);

// The block that opens the system prompt, or "" when there are none. Ends
// with a blank line, so the base prompt follows it as its own paragraph.
std::string prompt_block(const Instructions& instructions);

// The beginning of a system prompt: the instructions block, then `base`.
std::string with_instructions(const Instructions& instructions, std::string_view base);

}  // namespace quillo::instructions
