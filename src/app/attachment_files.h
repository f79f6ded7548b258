// Removing the image files of deleted attachment rows.
//
// A row's `file_path` is "attachments/" and the stored file's name, relative
// to the data folder. Only paths of exactly that shape are acted on: one
// plain file name directly inside the attachments folder. Anything else (an
// absolute path, "..", a sub-folder, a backslash, an empty name) is taken for
// a damaged row: nothing is removed for it and a line says so. So no row,
// however damaged, can make the core delete a file outside the folder.
//
// Call only after the deletion of the rows has committed: a failed or rolled
// back deletion must leave every file in place.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace quillo::app {

inline constexpr std::string_view kAttachmentsFolderName = "attachments";

// The file a row's `file_path` names inside `data_dir`, or none when the path
// is not of the shape "attachments/<file name>".
std::optional<std::filesystem::path> attachment_file(const std::filesystem::path& data_dir,
                                                     std::string_view file_path);

// Removes each named file. A file already gone is fine; a path refused by
// `attachment_file` or a file that cannot be removed gets one line in `log`:
//   "[ERROR] Failed to remove attachment file <path>: <reason>"
// Answers how many files were removed.
std::size_t remove_attachment_files(const std::filesystem::path& data_dir, const std::vector<std::string>& file_paths,
                                    std::ostream& log);

}  // namespace quillo::app
