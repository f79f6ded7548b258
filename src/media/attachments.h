// Saving an image attachment: the file in the attachments folder, a JPEG
// thumbnail as a data URL, and the `message_attachments` row.
//
// Threads: `save_attachment` runs wherever its caller holds the database
// lock, and must be called with it held (it uses the Database and writes
// into the shared attachments folder). The naming helpers are pure.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

#include "common/result.h"
#include "db/database.h"

namespace quillo::media {

inline constexpr const char* kAttachmentsFolder = "attachments";
inline constexpr int kThumbnailQuality = 75;

struct AttachmentUpload {
  std::string message_id;
  std::string file_name;
  std::string file_data_base64;  // with or without a data-URL prefix
};

// The Base64 text inside the argument: after the first comma up to the next
// one (which drops a data-URL prefix), or the whole text without a comma.
std::string_view base64_payload(std::string_view argument);

// The extension of the stored file: the given name after its last ".", with
// its letter case; "jpg" when the name holds no ".".
std::string stored_extension(std::string_view file_name);

// "image/png" for names ending in ".png", "image/webp" for ".webp", else
// "image/jpeg"; letter case matters.
std::string mime_type_for(std::string_view file_name);

// Everything after the lock is taken: folder, decode, write, thumbnail,
// insert, in that order, each failure with its fixed prefix. The stored file
// stays in place when a later step fails. `data_dir` empty means the data
// directory is unknown. `log` receives the "[DEBUG]" progress lines.
Result<db::Attachment> save_attachment(db::Database& db, const std::filesystem::path& data_dir,
                                       const AttachmentUpload& upload, std::ostream& log);

}  // namespace quillo::media
