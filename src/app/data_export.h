// The full export: every conversation with its messages, memories and the
// names of its attachments, as one JSON document (docs/export-format.md),
// written to a file in one step.
//
// Pure functions plus file writing; no lock is needed (the snapshot is read
// under the database lock beforehand, the file is written after it is
// released).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "db/database.h"

namespace quillo::app {

inline constexpr const char* kExportFormat = "quillo-export";
inline constexpr int kExportVersion = 1;

struct ExportSummary {
  std::size_t conversations = 0;
  std::size_t messages = 0;
};

// The document for `snapshot`; `summary` receives what it counts.
nlohmann::ordered_json export_document(const db::ExportSnapshot& snapshot, std::int64_t exported_at,
                                       ExportSummary& summary);

// Checks that `path` can name the export file: absolute, with a file name.
Result<std::filesystem::path> export_path(const std::string& path);

// Writes `text` to a new temporary file beside `path`, flushes it to disk and
// renames it over `path`: readers see the old file or the whole new one,
// never a part. The temporary file is removed on failure.
Result<void> write_file_whole(const std::filesystem::path& path, const std::string& text);

}  // namespace quillo::app
