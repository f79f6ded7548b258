#include "openai/provider_json.h"

namespace quillo::openai {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape starting at `at`, or -1.
long escape_at(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    int digit = hex_value(text[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool is_high(long unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low(long unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

RepairedJson repair_surrogate_escapes(std::string_view text) {
  RepairedJson repaired;
  std::size_t copied = 0;  // text[0, copied) is already in repaired.text
  // Appends the untouched stretch since the last replacement, then the replacement escape, and
  // skips the six bytes it replaced. The first call reserves the input's size.
  auto replace = [&](std::size_t at) {
    if (!repaired.changed) {
      repaired.changed = true;
      repaired.text.reserve(text.size());
    }
    repaired.text.append(text.substr(copied, at - copied));
    repaired.text.append("\\uFFFD");
    copied = at + 6;
  };

  bool in_string = false;
  std::size_t string_index = 0;  // of the current string, while in_string
  std::size_t string_count = 0;
  std::size_t content_start = 0;
  // Inside a string a backslash and what follows are skipped together, so an escaped quote never
  // ends the string.
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (!in_string) {
      if (c == '"') {
        in_string = true;
        string_index = string_count++;
        content_start = i + 1;
      }
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      ++i;
      continue;
    }
    if (c != '\\') {
      ++i;
      continue;
    }
    const long unit = escape_at(text, i);
    if (unit < 0) {
      i += 2;  // another escape (or a broken one the parser will refuse)
      continue;
    }
    if (is_high(unit)) {
      // A missing or broken follower gives -1, which is not low, so the high half counts as lone.
      if (is_low(escape_at(text, i + 6))) {
        i += 12;  // a proper pair
        continue;
      }
      // Reported only when the closing quote comes straight after the escape, i.e. the string ends
      // on it.
      if (i + 6 < text.size() && text[i + 6] == '"') {
        repaired.trailing_high.push_back({string_index, static_cast<std::uint16_t>(unit)});
      }
      replace(i);
    } else if (is_low(unit)) {
      // Reported only when the escape is the string's first character.
      if (i == content_start) repaired.leading_low.push_back({string_index, static_cast<std::uint16_t>(unit)});
      replace(i);
    }
    i += 6;
  }
  if (repaired.changed) repaired.text.append(text.substr(copied));
  return repaired;
}

Result<nlohmann::json> parse_provider_json(std::string_view json_text) {
  RepairedJson repaired = repair_surrogate_escapes(json_text);
  try {
    // The repaired text is empty unless something was replaced, so the input is parsed as it is
    // otherwise.
    return nlohmann::json::parse(repaired.changed ? std::string_view(repaired.text) : json_text);
  } catch (const nlohmann::json::exception& e) {
    return make_error(std::string("error decoding response body: ") + e.what());
  }
}

std::string join_surrogates(std::uint16_t high, std::uint16_t low) {
  // Expects a high unit in D800–DBFF and a low unit in DC00–DFFF. For example D83D and DE00 give
  // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is written as the bytes F0 9F 98 80.
  const std::uint32_t code = 0x10000 + ((static_cast<std::uint32_t>(high) - 0xD800) << 10) + (low - 0xDC00u);
  std::string out;
  out.push_back(static_cast<char>(0xF0 | (code >> 18)));
  out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
  out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
  out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  return out;
}

}  // namespace quillo::openai
