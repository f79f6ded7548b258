#include "openai/redaction.h"

#include <vector>

namespace quillo::openai {

namespace {

bool is_ascii_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_continuation_byte(unsigned char c) { return (c & 0xC0) == 0x80; }

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026, as OpenAI shortens keys

bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Where a credential after an authorisation scheme ends: at white space,
// quotes, angle brackets, commas, semicolons or a backslash (the usual ends
// of a header value quoted inside JSON, HTML or a log line).
bool ends_credential(unsigned char c) {
  return c <= ' ' || c == '"' || c == '\'' || c == '<' || c == '>' || c == ',' || c == ';' || c == '\\' ||
         c == 0x7F;
}

}  // namespace

SecretMask::SecretMask(std::string_view key) : key_(key) {
  const std::string_view whole = key_;
  if (whole.size() >= kFragmentLength) {
    fragments_.reserve(whole.size() - kFragmentLength + 1);
    for (std::size_t i = 0; i + kFragmentLength <= whole.size(); ++i) {
      fragments_.insert(whole.substr(i, kFragmentLength));
    }
  }
}

std::string SecretMask::apply(std::string_view text) const {
  // hidden[i] marks byte i for masking; each rule only marks, so the rules
  // cannot undo or re-trigger one another.
  std::vector<bool> hidden(text.size(), false);
  auto hide = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to && i < text.size(); ++i) hidden[i] = true;
  };

  // Runs of the key. Every window of kFragmentLength bytes that is also a
  // window of the key is hidden; together they cover every longer run.
  const std::string_view key = key_;
  if (!key.empty() && key.size() < kFragmentLength) {
    for (auto at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) hide(at, at + key.size());
  } else if (!fragments_.empty()) {
    for (std::size_t i = 0; i + kFragmentLength <= text.size(); ++i) {
      if (fragments_.count(text.substr(i, kFragmentLength))) hide(i, i + kFragmentLength);
    }
  }

  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool word_start = i == 0 || !is_ascii_alnum(static_cast<unsigned char>(text[i - 1]));
    if (!word_start) continue;
    // "Bearer <credential>"
    if ((c == 'B' || c == 'b') && i + 6 < text.size() && equals_ignoring_case(text.substr(i, 6), "bearer") &&
        (text[i + 6] == ' ' || text[i + 6] == '\t')) {
      std::size_t start = i + 6;
      while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
      std::size_t end = start;
      while (end < text.size() && !ends_credential(static_cast<unsigned char>(text[end]))) ++end;
      hide(start, end);
      i = end == 0 ? i : end - 1;
      continue;
    }
    // "sk-…" tokens
    if (c == 's' && text.substr(i, 3) == "sk-") {
      std::size_t end = i + 3;
      for (;;) {
        if (end < text.size()) {
          const auto d = static_cast<unsigned char>(text[end]);
          if (is_ascii_alnum(d) || d == '-' || d == '_' || d == '*') {
            ++end;
            continue;
          }
        }
        if (text.substr(end, kEllipsis.size()) == kEllipsis) {
          end += kEllipsis.size();
          continue;
        }
        break;
      }
      hide(i, end);
      i = end - 1;
    }
  }

  // Never leave half a character behind: a hidden stretch that starts inside
  // a character takes its first bytes too, and one that ends inside a
  // character takes the rest of it.
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (!hidden[i] || hidden[i - 1] || !is_continuation_byte(static_cast<unsigned char>(text[i]))) continue;
    for (std::size_t j = i; j-- > 0;) {
      hidden[j] = true;
      if (!is_continuation_byte(static_cast<unsigned char>(text[j]))) break;
    }
  }

  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (!hidden[i]) {
      out.push_back(text[i]);
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && (hidden[end] || is_continuation_byte(static_cast<unsigned char>(text[end])))) ++end;
    out.append(kMaskedText);
    i = end;
  }
  return out;
}

}  // namespace quillo::openai
