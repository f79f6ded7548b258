#include "search/query.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "common/utf8.h"

namespace quillo::search {

namespace {

// Letters, digits, marks and private-use characters: what FTS5's unicode61
// tokenizer keeps as word characters (plus marks, which it folds away).
bool is_word_char(std::uint32_t code) {
  const auto mask = U_GET_GC_MASK(static_cast<UChar32>(code));
  return (mask & (U_GC_L_MASK | U_GC_N_MASK | U_GC_M_MASK | U_GC_CO_MASK)) != 0;
}

// The words of `text`: maximal runs of word characters. Malformed bytes
// separate words like any other non-word character.
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  std::size_t at = 0;
  while (at < text.size()) {
    auto decoded = decode_utf8_char(text, at);
    std::size_t length = decoded ? decoded->length : 1;
    if (decoded && is_word_char(decoded->code)) {
      current.append(text.substr(at, length));
    } else if (!current.empty()) {
      words.push_back(std::move(current));
      current.clear();
    }
    at += length;
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

// Whether the text ends with a word character (the user is inside a word).
bool ends_inside_word(std::string_view text) {
  std::size_t start = text.size();
  // Step back to the start of the last character.
  while (start > 0 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80) --start;
  if (start == 0) return false;
  --start;
  auto decoded = decode_utf8_char(text, start);
  return decoded && decoded->length == text.size() - start && is_word_char(decoded->code);
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::size_t character_count(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

std::string like_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

bool is_cjk(std::uint32_t code) {
  return (code >= 0x3041 && code <= 0x30FF) || (code >= 0x3400 && code <= 0x4DBF) ||
         (code >= 0x4E00 && code <= 0x9FFF) || (code >= 0xAC00 && code <= 0xD7A3) ||
         (code >= 0xF900 && code <= 0xFAFF) || (code >= 0xFF66 && code <= 0xFF9F) ||
         (code >= 0x20000 && code <= 0x2FFFD);
}

bool contains_cjk(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    auto decoded = decode_utf8_char(text, at);
    if (decoded && is_cjk(decoded->code)) return true;
    at += decoded ? decoded->length : 1;
  }
  return false;
}

bool ParsedQuery::uses_cjk_index() const {
  return std::any_of(terms.begin(), terms.end(), [](const Term& term) { return term.cjk; });
}

ParsedQuery parse_query(std::string_view typed) {
  const std::string_view text = utf8_prefix(typed, kMaxQueryBytes);
  ParsedQuery query;
  auto add_words = [&](std::string_view part) {
    for (auto& word : words_of(part)) {
      if (query.terms.size() == kMaxTerms) return;
      Term term;
      term.cjk = contains_cjk(word);
      term.words.push_back(std::move(word));
      query.terms.push_back(std::move(term));
    }
  };

  std::size_t at = 0;
  bool last_is_phrase = false;
  while (at < text.size() && query.terms.size() < kMaxTerms) {
    const std::size_t open = text.find('"', at);
    if (open == std::string_view::npos) {
      add_words(text.substr(at));
      last_is_phrase = false;
      break;
    }
    const std::size_t close = text.find('"', open + 1);
    add_words(text.substr(at, open - at));
    if (close == std::string_view::npos) {
      // A quote not closed (yet): its words are plain words.
      add_words(text.substr(open + 1));
      last_is_phrase = false;
      break;
    }
    auto words = words_of(text.substr(open + 1, close - open - 1));
    if (!words.empty() && query.terms.size() < kMaxTerms) {
      Term term;
      term.phrase = true;
      term.cjk = std::any_of(words.begin(), words.end(), [](const std::string& w) { return contains_cjk(w); });
      term.words = std::move(words);
      query.terms.push_back(std::move(term));
    }
    last_is_phrase = true;
    at = close + 1;
  }
  // A single typed letter as a prefix would match a large part of every
  // word list: it is matched as a word until a second letter follows.
  if (!query.terms.empty() && !last_is_phrase && !query.terms.back().phrase && ends_inside_word(text) &&
      text.size() == typed.size() && character_count(query.terms.back().words.back()) >= kMinPrefixLetters) {
    query.terms.back().prefix = true;
  }
  return query;
}

std::string term_text(const Term& term) {
  std::string text;
  for (const auto& word : term.words) {
    if (!text.empty()) text += ' ';
    text += word;
  }
  return text;
}

std::string word_match_expression(const ParsedQuery& query) {
  std::string expression;
  for (const Term& term : query.terms) {
    if (!expression.empty()) expression += ' ';
    expression += quoted(term_text(term));
    if (term.prefix) expression += " *";
  }
  return expression;
}

SubstringQuery substring_query(const ParsedQuery& query) {
  SubstringQuery out;
  for (const Term& term : query.terms) {
    std::string text = term_text(term);
    if (character_count(text) >= 3) {
      if (!out.match.empty()) out.match += ' ';
      out.match += quoted(text);
    } else {
      out.like_patterns.push_back("%" + like_escaped(text) + "%");
    }
  }
  return out;
}

}  // namespace quillo::search
