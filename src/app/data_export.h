// The full export: every conversation with its messages, memories and the
// names of its attachments, as one JSON document (docs/export-format.md),
// written to a file in one step.
//
// Pure functions plus file writing; no lock is needed (the snapshot is read
// under the database lock beforehand, the file is written after it is
// released).
#pragma once

#include <sys/types.h>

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

// Where an export is written and with which permissions.
struct ExportTarget {
  std::filesystem::path file;  // symbolic links resolved: the file that is replaced
  mode_t mode = 0600;          // the replaced file's permission bits, or private for a new file
};

// Checks what `path` (from `export_path`) names before anything is written:
// a symbolic link is followed to the file it names; an existing file must be
// a regular file (never a folder, pipe, socket or device, which a rename
// would replace); and the file must not be Quillo's own data: not the
// database `database_file` or its -journal, -wal or -shm companions (also
// through another hard link), and not anywhere inside `data_dir` (compared
// by the resolved path and by the folders' device and inode, so links and
// bind mounts do not hide it). A missing parent folder fails with
// "Failed to write export file: No such file or directory".
Result<ExportTarget> resolve_export_target(const std::filesystem::path& path, const std::filesystem::path& data_dir,
                                          const std::filesystem::path& database_file);

// Writes `text` to a new temporary file beside `path` with the permission
// bits `mode` (whatever the umask), flushes it to disk and renames it over
// `path`: readers see the old file or the whole new one, never a part. The
// temporary name is short and fixed in length, so any valid file name can
// be exported to. The temporary file is removed on failure.
Result<void> write_file_whole(const std::filesystem::path& path, const std::string& text, mode_t mode = 0600);

}  // namespace quillo::app
