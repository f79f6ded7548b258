/*
 * Builds a reply's system prompt. The memory-list overload copies each recalled memory's content
 * in order and passes them, with kBaseSystemPrompt, to the text overload, which appends the
 * delimited and numbered block.
 */
#include "memory/system_prompt.h"

namespace quillo::memory {

std::string build_system_prompt(const std::vector<db::Memory>& recalled) {
  std::vector<std::string> texts;
  texts.reserve(recalled.size());
  for (const auto& memory : recalled) texts.push_back(memory.content);
  return build_system_prompt(kBaseSystemPrompt, texts);
}

std::string build_system_prompt(std::string_view base_prompt, const std::vector<std::string>& recalled) {
  std::string prompt(base_prompt);
  if (recalled.empty()) return prompt;
  prompt += "\n\n=== RELEVANT MEMORIES FROM PAST CONVERSATIONS ===\n";
  // Numbering starts at 1, so the second text is labelled "[Memory 2]: ".
  for (std::size_t i = 0; i < recalled.size(); ++i) {
    prompt += "[Memory ";
    prompt += std::to_string(i + 1);
    prompt += "]: ";
    prompt += recalled[i];
    prompt += '\n';
  }
  prompt += "\n=== END OF MEMORIES ===\n";
  prompt += "\nUse these memories to provide context-aware responses. Reference specific details from memories when "
            "relevant.";
  return prompt;
}

}  // namespace quillo::memory
