// Diagnostic lines on standard output, one per event.
//
// A line often carries text from elsewhere (a provider's error body, a
// transcript), which may hold line breaks; they are written escaped so that
// one event stays one line and no text can pass itself off as a line of its
// own.
//
// Thread safety: lines from different threads never interleave within a line.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quillo {

using LogSink = std::function<void(std::string_view line)>;

// `line` with LF written as "\n", CR as "\r" and the other control
// characters (tab excepted) as "\xHH".
std::string one_line(std::string_view line);

// Writes `one_line(line)` and a line feed to standard output in one write,
// then flushes, so the line is visible at once even when stdout is a pipe.
void write_log_line(std::string_view line);

}  // namespace quillo
