// Replacing a small file whole, so that a reader (or a crash) never sees it
// half-written.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quillo {

// Writes `text` to a private temporary file beside `target` (mode 0600),
// flushes it to the disk and renames it over `target`. On failure `target`
// is unchanged, the temporary file is gone and the error reads
// "<failure_text>: <the system's reason>".
Result<void> replace_file_whole(const std::filesystem::path& target, std::string_view text,
                                const std::string& failure_text);

}  // namespace quillo
