// The usage estimate over the stored history: every message of every
// conversation in the list, counted the way the interface has always counted
// them (ui/src/features/settings/state/usage.ts): one token per four UTF-16
// code units of a message's text as the page receives it, rounded up per
// message; user text is input, assistant text is output and one request,
// other roles count nowhere. The page turns these sums into dollars itself,
// so the figures it shows keep its own arithmetic.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/result.h"
#include "db/database.h"

namespace quillo::usage {

struct UsageTotals {
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t requests = 0;
};

// The length in UTF-16 code units of `text` as the page reads it: replies
// carry text through JSON with each malformed byte sequence replaced by
// U+FFFD (common/json_text.h), then the page's strings are UTF-16.
std::size_t page_text_length(std::string_view text);

// `ceil(page_text_length(text) / 4)`.
std::int64_t estimate_tokens(std::string_view text);

// Sums the whole history in one read transaction. Fails, like the
// get_conversations and get_messages commands the page used to call, on the
// first conversation or message row those commands could not read.
Result<UsageTotals> count_usage(db::Database& db);

}  // namespace quillo::usage
