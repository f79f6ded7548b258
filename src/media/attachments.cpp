/*
 * Stores an uploaded image attachment and returns its database row. save_attachment makes sure the
 * attachments folder exists under the data directory, strictly decodes the Base64 payload, and
 * writes the bytes to a new file named by a fresh UUID plus the upload's extension. It then builds
 * a JPEG thumbnail from the same bytes and inserts the db::Attachment row. Each step returns early
 * with a prefixed error. Progress goes to the log stream one whole line at a time.
 */
#include "media/attachments.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <system_error>
#include <vector>

#include "common/ids.h"
#include "media/base64.h"
#include "media/jpeg_encoder.h"
#include "media/thumbnail.h"

namespace quillo::media {

namespace fs = std::filesystem;

namespace {

void log_line(std::ostream& log, const std::string& text) {
  // One write per line, so lines from concurrent tasks never interleave.
  log << (text + "\n") << std::flush;
}

std::string os_error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Creates the file (it must not exist yet) and writes all of `bytes`. A
// file that could not be written completely is removed again.
Result<void> write_new_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  // O_EXCL makes the open fail when the name already exists, so an existing file is never
  // overwritten; a UUID collision fails here instead.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return make_error(os_error_text(errno));
  std::size_t written = 0;
  int error = 0;
  while (written < bytes.size()) {
    // write may accept fewer bytes than asked, so the loop resumes from the count written so far;
    // an interrupted call (EINTR) is retried.
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  // A close failure counts only when every write succeeded; an EINTR from close is not treated as
  // an error.
  if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  if (error != 0) {
    ::unlink(path.c_str());
    return make_error(os_error_text(error));
  }
  return {};
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

// Example: "data:image/png;base64,AAAA" yields "AAAA"; "a,b,c" yields "b"; text with no comma
// comes back whole.
std::string_view base64_payload(std::string_view argument) {
  const auto comma = argument.find(',');
  if (comma == std::string_view::npos) return argument;
  std::string_view rest = argument.substr(comma + 1);
  return rest.substr(0, rest.find(','));
}

// rfind takes the last dot, so "photo.final.PNG" gives "PNG" and "a.b/c" gives "b/c", which
// save_attachment rejects before writing.
std::string stored_extension(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return "jpg";
  return std::string(file_name.substr(dot + 1));
}

std::string mime_type_for(std::string_view file_name) {
  if (ends_with(file_name, ".png")) return "image/png";
  if (ends_with(file_name, ".webp")) return "image/webp";
  return "image/jpeg";
}

Result<db::Attachment> save_attachment(db::Database& db, const fs::path& data_dir, const AttachmentUpload& upload,
                                       std::ostream& log) {
  if (data_dir.empty()) return make_error("Failed to get app data dir");

  const fs::path folder = data_dir / kAttachmentsFolder;
  std::error_code error;
  fs::create_directories(folder, error);
  // Also covers a path that exists but is not a directory when create_directories reports no
  // error; that case becomes not_a_directory.
  if (!error && !fs::is_directory(folder, error) && !error) {
    error = std::make_error_code(std::errc::not_a_directory);
  }
  if (error) return make_error("Failed to create attachments dir: " + error.message());

  auto bytes = decode_base64(base64_payload(upload.file_data_base64));
  if (!bytes) return make_error("Failed to decode base64: " + bytes.message());

  const std::string extension = stored_extension(upload.file_name);
  const std::string file_uuid = new_uuid_v4();
  const std::string stored_name = file_uuid + "." + extension;
  const fs::path stored_path = folder / stored_name;
  // A separator would put the file in another folder (or fail on a missing
  // one), and a NUL would cut the name short at the system call. ".." cannot
  // occur: the extension follows the last ".".
  if (extension.find('/') != std::string::npos || extension.find('\0') != std::string::npos) {
    return make_error("Failed to write file: the file name's extension holds a path separator or a NUL character");
  }
  if (auto written = write_new_file(stored_path, bytes.value()); !written) {
    return make_error("Failed to write file: " + written.message());
  }
  log_line(log, "[DEBUG] Saved file to: " + stored_path.string());

  auto raster = make_thumbnail(bytes.value());
  if (!raster) return make_error("Failed to load image: " + raster.message());
  auto jpeg = encode_jpeg(raster.value(), kThumbnailQuality);
  if (!jpeg) return make_error("Failed to encode thumbnail: " + jpeg.message());
  std::string thumbnail = "data:image/jpeg;base64," + encode_base64(jpeg.value());
  log_line(log, "[DEBUG] Created thumbnail (" + std::to_string(jpeg.value().size()) + " bytes)");

  db::Attachment attachment;
  // The row id is drawn separately from the file's UUID and drawn again if the two match, so the
  // two identifiers always differ.
  do {
    attachment.id = new_uuid_v4();
  } while (attachment.id == file_uuid);
  attachment.message_id = upload.message_id;
  attachment.file_path = std::string(kAttachmentsFolder) + "/" + stored_name;
  attachment.file_name = upload.file_name;
  attachment.mime_type = mime_type_for(upload.file_name);
  // The size is the decoded byte count, not the Base64 length: 8 unpadded Base64 characters give 6
  // bytes.
  attachment.file_size = static_cast<std::int64_t>(bytes.value().size());
  attachment.thumbnail_data = std::move(thumbnail);
  attachment.created_at = unix_seconds_now();

  if (auto saved = db.save_attachment(attachment); !saved) {
    return make_error("Failed to save attachment to DB: " + saved.message());
  }
  log_line(log, "[DEBUG] Attachment saved to DB");
  return attachment;
}

}  // namespace quillo::media
