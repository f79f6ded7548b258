// Diagnostic lines on standard output, one per event.
//
// Thread safety: lines from different threads never interleave within a line.
#pragma once

#include <functional>
#include <string_view>

namespace quillo::openai {

using LogSink = std::function<void(std::string_view line)>;

// Writes `line` and a line feed to standard output in one write, then
// flushes, so the line is visible at once even when stdout is a pipe.
void write_log_line(std::string_view line);

}  // namespace quillo::openai
