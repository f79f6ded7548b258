// The user's typed text as a search. Any text is valid: it is never handed
// to FTS5 as query syntax. Words are runs of letters, digits and marks; each
// becomes a quoted FTS5 string, so quotes, parentheses, stars, AND/NEAR and
// emoji are only text. A closed pair of double quotes makes a phrase; the
// last word, while the user is still typing it (no space after it), is also
// matched as a prefix once it has two letters.
//
// Which index answers (written down in ARCHITECTURE.md, "Search"):
//  - no term holds a Chinese/Japanese/Korean letter: the word index
//    (unicode61, case and accents folded), every term must match;
//  - otherwise the trigram index, which holds only texts with such letters:
//    every term must occur as a substring (terms of three or more letters
//    through the index, shorter ones with LIKE over those texts).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillo::search {

// Bounds on what one query may cost.
inline constexpr std::size_t kMaxQueryBytes = 1000;
inline constexpr std::size_t kMaxTerms = 12;
// The word being typed is a prefix from this many letters on.
inline constexpr std::size_t kMinPrefixLetters = 2;

struct Term {
  std::vector<std::string> words;  // one word, or the words of a phrase
  bool phrase = false;             // written between closed double quotes
  bool prefix = false;             // the last word is still being typed
  bool cjk = false;                // holds a Chinese/Japanese/Korean letter
};

struct ParsedQuery {
  std::vector<Term> terms;
  bool empty() const { return terms.empty(); }
  bool uses_cjk_index() const;
};

// True for the letters the trigram index is kept for; the same ranges as
// the GLOB class of the search migration.
bool is_cjk(std::uint32_t code);
// True when `text` holds at least one such letter.
bool contains_cjk(std::string_view text);

ParsedQuery parse_query(std::string_view typed);

// The FTS5 MATCH expression for the word index: every term quoted, joined
// by spaces (all must match). Empty when there are no terms.
std::string word_match_expression(const ParsedQuery& query);

// For the trigram index: the substrings every hit must contain.
struct SubstringQuery {
  std::string match;                   // FTS5 expression over terms of 3+ letters, or empty
  std::vector<std::string> like_patterns;  // LIKE patterns ('\' escapes) for shorter terms
};
SubstringQuery substring_query(const ParsedQuery& query);

// The text a term stands for when matched as a substring.
std::string term_text(const Term& term);

}  // namespace quillo::search
