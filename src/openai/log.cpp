/*
 * Builds the line and its line feed in one buffer so one fwrite sends both, then flushes.
 */
#include "openai/log.h"

#include <cstdio>
#include <string>

namespace quillo::openai {

void write_log_line(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace quillo::openai
