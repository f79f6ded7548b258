// Which language a memory's summary is asked for, and the prompts for it.
//
// The languages form one table, tested in order: the first whose markers
// occur in the lower-cased transcript wins, and the last row (English) has
// none and takes everything else. Adding a language is adding a row.
//
// Pure functions over constant data; any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "openai/openai_client.h"

namespace quillo::memory {

struct SummaryLanguage {
  std::string_view name;
  // Plain substrings of the lower-cased transcript; their spaces count.
  std::span<const std::string_view> markers;
  std::string_view instruction;
  std::string_view system_prompt;
  std::string_view request_head;
};

// Every language, in the order they are tested; the last one is the
// default and has no markers.
std::span<const SummaryLanguage> summary_languages();

// The language for a transcript, decided on its full Unicode lower-case form.
const SummaryLanguage& choose_summary_language(std::string_view transcript);

// Full Unicode lower-casing (multi-character mappings and the final sigma
// included, no locale tailoring). Bytes that are not UTF-8 stay as they are.
std::string to_lower_unicode(std::string_view text);

// The two messages of the summary request: the language's system prompt,
// then its instruction, request head, the common tail and the transcript in
// its own letter case.
openai::ChatMessages summary_request(const SummaryLanguage& language, std::string_view transcript);

}  // namespace quillo::memory
