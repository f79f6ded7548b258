/*
 * Escapes control bytes so that one log event stays one line, then writes the line to standard
 * output with a single fwrite and a flush.
 */
#include "common/log.h"

#include <cstdio>
#include <string>

namespace quillo {

std::string one_line(std::string_view line) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(line.size() + 1);
  for (char c : line) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      text.append("\\n");
    } else if (c == '\r') {
      text.append("\\r");
    } else if ((byte < 0x20 && c != '\t') || byte == 0x7F) {
      text.append("\\x");
      text.push_back(kHex[byte >> 4]);
      text.push_back(kHex[byte & 0xF]);
    } else {
      text.push_back(c);
    }
  }
  return text;
}

void write_log_line(std::string_view line) {
  std::string text = one_line(line);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace quillo
