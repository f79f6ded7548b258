/*
 * Maps stored attachment paths to files in the data folder and deletes them.
 * `remove_attachment_files` runs each path through `attachment_file`, inspects the target without
 * following links, and removes it. It logs one line per refused path or failure, passed through
 * `printable` so a damaged row cannot split the log. A failure on one path never stops the rest.
 */
#include "app/attachment_files.h"

#include <system_error>

namespace quillo::app {

namespace {

// The row's text as it may appear in one log line: control characters (a
// damaged row may hold line breaks) become '?'.
std::string printable(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

}  // namespace

std::optional<std::filesystem::path> attachment_file(const std::filesystem::path& data_dir,
                                                     std::string_view file_path) {
  // With an empty data folder the result would be relative to the working directory, so it is
  // refused.
  if (data_dir.empty()) return std::nullopt;
  const std::string prefix = std::string(kAttachmentsFolderName) + "/";
  if (!file_path.starts_with(prefix)) return std::nullopt;
  const std::string_view name = file_path.substr(prefix.size());
  // "attachments/a.png" leaves "a.png"; "attachments/" leaves an empty name and "attachments/.."
  // leaves "..", both refused.
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  for (char c : name) {
    if (c == '/' || c == '\\' || c == '\0') return std::nullopt;
  }
  return data_dir / kAttachmentsFolderName / std::filesystem::path(std::string(name));
}

std::size_t remove_attachment_files(const std::filesystem::path& data_dir, const std::vector<std::string>& file_paths,
                                    std::ostream& log) {
  std::size_t removed = 0;
  for (const auto& file_path : file_paths) {
    auto file = attachment_file(data_dir, file_path);
    if (!file) {
      log << ("[ERROR] Failed to remove attachment file " + printable(file_path) +
              ": not a file inside the attachments folder\n")
          << std::flush;
      continue;
    }
    std::error_code error;
    // Files only (a symbolic link is removed itself, never what it points to).
    const auto status = std::filesystem::symlink_status(*file, error);
    // A folder is refused only when its status could be read; otherwise remove runs and reports
    // its own error.
    if (!error && std::filesystem::is_directory(status)) {
      log << ("[ERROR] Failed to remove attachment file " + printable(file->string()) + ": it is a folder\n")
          << std::flush;
      continue;
    }
    error.clear();
    const bool gone = std::filesystem::remove(*file, error);
    if (error) {
      log << ("[ERROR] Failed to remove attachment file " + printable(file->string()) + ": " + error.message() + "\n")
          << std::flush;
      continue;
    }
    // remove answers false without error when the file is already gone, so a missing file is
    // neither counted nor logged.
    if (gone) ++removed;
  }
  return removed;
}

}  // namespace quillo::app
