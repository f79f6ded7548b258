/*
 * Imports a ChatGPT export, given as a ZIP or as a bare conversations JSON file, streaming each
 * conversation into a thread and storing it. open_source works out which kind of file it is and
 * indexes the archive entries. Importer::run feeds each conversations file to read_file, whose
 * consumer calls import_one once per conversation. import_one looks up the source id under the
 * lock, decides whether the conversation is new, skipped or appended to, copies its images outside
 * the lock, then writes everything in one locked transaction. If that transaction fails, the
 * copied files are deleted again, and a single summary collects the counts across all files.
 */
#include "import/import_job.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <istream>
#include <unordered_map>
#include <unordered_set>

#include "common/ids.h"
#include "common/utf8.h"
#include "db/sqlite.h"
#include "import/json_source.h"
#include "media/base64.h"
#include "media/jpeg_encoder.h"
#include "media/thumbnail.h"

namespace quillo::import {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// The folder name under data_dir, and also the prefix of each attachment's stored relative
// file_path.
constexpr std::string_view kAttachments = "attachments";

// What the database already knows of a conversation's source id.
struct Known {
  std::string conversation_id;
  // The export's own update time in milliseconds, from the last import; an export whose value is
  // not larger is treated as nothing new.
  std::int64_t source_updated_ms = 0;
  // The node id of the last message written; an update appends only the messages after it.
  std::string last_node_id;
};

// An image already written to disk that is still waiting for its database row.
struct StoredImage {
  // Matched against ThreadMessage::node_id in write, which links the row to the new message id.
  std::string message_node;
  db::Attachment row;  // without message id yet
  fs::path file;
};

struct ImageType {
  std::string extension;
  std::string mime;
};

// Judges the format by the leading bytes only; `starts` checks the size first, so a short buffer
// never matches, and WebP needs "RIFF" at offset 0 and "WEBP" at offset 8.
std::optional<ImageType> sniff_image(std::span<const std::uint8_t> bytes) {
  auto starts = [&](std::string_view magic, std::size_t at = 0) {
    return bytes.size() >= at + magic.size() &&
           std::equal(magic.begin(), magic.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                      [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
  };
  if (starts("\x89PNG")) return ImageType{"png", "image/png"};
  if (starts("\xFF\xD8\xFF")) return ImageType{"jpg", "image/jpeg"};
  if (starts("RIFF") && starts("WEBP", 8)) return ImageType{"webp", "image/webp"};
  if (starts("GIF8")) return ImageType{"gif", "image/gif"};
  return std::nullopt;
}

Result<void> write_new_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  // O_EXCL refuses to overwrite an existing file and O_NOFOLLOW refuses a symlink, so only a file
  // created here is ever written.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return make_error(std::error_code(errno, std::generic_category()).message());
  std::size_t written = 0;
  int error = 0;
  // Loops because write may store fewer bytes than asked; an EINTR is retried rather than treated
  // as a failure.
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  // A close error is kept only when no write error came first, so the earliest failure is the one
  // reported.
  if (::close(fd) != 0 && error == 0) error = errno;
  // On any failure the partly written file is unlinked, so no truncated image stays in the
  // attachments folder.
  if (error != 0) {
    ::unlink(path.c_str());
    return make_error(std::error_code(error, std::generic_category()).message());
  }
  return {};
}

// Best-effort cleanup after a failed transaction; removal errors are ignored.
void remove_files(const std::vector<StoredImage>& images) {
  for (const auto& image : images) {
    std::error_code ignored;
    fs::remove(image.file, ignored);
  }
}

// The file sources of an import: the archive (when there is one), its
// conversations files in order, and the image index.
struct Source {
  std::unique_ptr<ZipArchive> archive;
  // Pointers into the archive's entry list; they stay valid because the same Source owns the
  // archive.
  std::vector<const ArchiveEntry*> conversation_files;
  // Keyed by the id from file_id_of_entry; emplace keeps the first entry when two entries carry
  // the same id.
  std::unordered_map<std::string, const ArchiveEntry*> images_by_file_id;
  // Full entry names; store_image looks up ThreadImage::archive_name here.
  std::unordered_map<std::string, const ArchiveEntry*> entries_by_name;
  fs::path plain_json;  // set for a bare conversations.json
};

bool is_conversations_name(std::string_view base) {
  if (base == "conversations.json") return true;
  // conversations-000.json, conversations-001.json, ...
  if (!base.starts_with("conversations-") || !base.ends_with(".json")) return false;
  // 14 is the length of "conversations-" and 5 the length of ".json", so "conversations-007.json"
  // yields "007", while "conversations-.json" yields an empty string and is rejected.
  const auto digits = base.substr(14, base.size() - 14 - 5);
  return !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Result<Source> open_source(const fs::path& path, const ImportLimits& limits) {
  // Checked before opening: opening a FIFO or a device could block or
  // never end.
  std::error_code error;
  // Existence and regular-file checks come before the ifstream is opened.
  if (!fs::exists(path, error)) return make_error("The file cannot be opened: " + path.filename().string());
  if (!fs::is_regular_file(path, error)) return make_error("Only a file can be imported");
  std::ifstream probe(path, std::ios::binary);
  if (!probe) return make_error("The file cannot be opened: " + path.filename().string());
  char head[4] = {};
  probe.read(head, 4);
  // gcount limits the magic to the bytes actually read, so a file shorter than four bytes is still
  // handled.
  const std::string_view magic(head, static_cast<std::size_t>(probe.gcount()));
  Source source;
  // Only the first two bytes are compared to pick the ZIP path; everything else goes to the JSON
  // check.
  if (magic.starts_with("PK")) {
    auto archive = ZipArchive::open(path, limits.archive);
    // A refused or unreadable archive fails the whole import before anything is written.
    if (!archive) return archive.error();
    source.archive = std::move(archive).value();
    for (const auto& entry : source.archive->entries()) {
      const auto base = base_name(entry.name);
      // One entry can both count as a conversations file and be indexed by name and file id; the
      // checks are independent.
      if (is_conversations_name(base)) source.conversation_files.push_back(&entry);
      if (auto id = file_id_of_entry(base)) source.images_by_file_id.emplace(*id, &entry);
      source.entries_by_name.emplace(entry.name, &entry);
    }
    if (source.conversation_files.empty()) {
      return make_error("The archive holds no conversations.json: it does not look like a ChatGPT data export");
    }
    // conversations.json, then the numbered parts in order.
    std::sort(source.conversation_files.begin(), source.conversation_files.end(),
              [](const ArchiveEntry* a, const ArchiveEntry* b) { return a->name < b->name; });
    return source;
  }
  // A bare JSON file: it must start (after white space and a byte order
  // mark) with the list of conversations.
  probe.clear();
  // clear() resets the stream state set by the short read above, so that seekg can rewind to the
  // start.
  probe.seekg(0);
  char c = 0;
  std::size_t looked = 0;
  // Skips white space and the byte-order-mark bytes one at a time, looking at no more than about
  // 4096 bytes.
  while (probe.get(c) && looked++ < 4096) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\xEF' || c == '\xBB' || c == '\xBF') continue;
    break;
  }
  // An empty file leaves c at 0, and a file that is all white space leaves c on a space, so both
  // are refused here.
  if (c != '[') {
    return make_error("This file is neither a ZIP archive nor a conversations.json file from a ChatGPT export");
  }
  source.plain_json = path;
  return source;
}

// Keeps references to the source, data directory, hooks and limits, all of which run_import keeps
// alive for the importer's lifetime.
class Importer {
 public:
  Importer(Source& source, const fs::path& data_dir, const ImportHooks& hooks, const ImportLimits& limits)
      : source_(source), data_dir_(data_dir), hooks_(hooks), limits_(limits) {}

  ImportSummary run() {
    if (source_.archive) {
      // Sums the entries' sizes first, so bytesTotal is known before the first progress event.
      for (const ArchiveEntry* entry : source_.conversation_files) summary_.bytes_total += entry->size;
      for (const ArchiveEntry* entry : source_.conversation_files) {
        auto reader = source_.archive->open_entry(*entry, true);
        if (!reader) {
          summary_.stopped_by = reader.message();
          break;
        }
        ZipEntryReader* raw = reader.value().get();
        // The first file that reports a stop ends the loop, and later conversations files are not
        // read.
        if (!read_file([raw](char* buffer, std::size_t size) { return raw->read(buffer, size); }, entry->name)) break;
      }
    } else {
      std::error_code error;
      summary_.bytes_total = fs::file_size(source_.plain_json, error);
      // The shared_ptr lets the copied ByteSource keep the stream alive for as long as it is read.
      auto file = std::make_shared<std::ifstream>(source_.plain_json, std::ios::binary);
      read_file(
          [file](char* buffer, std::size_t size) -> Result<std::size_t> {
            file->read(buffer, static_cast<std::streamsize>(size));
            if (file->bad()) return make_error("The file could not be read");
            return static_cast<std::size_t>(file->gcount());
          },
          source_.plain_json.filename().string());
    }
    // Moves the summary out, so run is meant to be called only once.
    return std::move(summary_);
  }

 private:
  // Reads one conversations file; false when the import must stop.
  bool read_file(ByteSource bytes, const std::string& name) {
    // Bytes from earlier files, so that bytes_read keeps counting up across all conversations
    // files.
    const std::uint64_t before = summary_.bytes_read;
    RepairingStreamBuffer buffer(std::move(bytes));
    std::istream in(&buffer);
    // Returning false from the consumer stops the stream; the counters are refreshed first so that
    // progress shows the current position.
    auto consumer = [&](json&& conversation) {
      summary_.bytes_read = before + buffer.bytes_in();
      summary_.repaired_text = repaired_before_ + buffer.repairs();
      // Cancellation is checked only before a conversation starts, so one that is already being
      // written always completes.
      if (hooks_.cancelled()) {
        summary_.cancelled = true;
        return false;
      }
      if (!import_one(conversation)) return false;
      hooks_.progress(summary_);
      return true;
    };
    auto outcome = read_conversation_stream(in, consumer, limits_.stream);
    // Carries the repair count forward into the next file's totals.
    repaired_before_ += buffer.repairs();
    summary_.repaired_text = repaired_before_;
    summary_.bytes_read = before + buffer.bytes_in();
    // A stop recorded by the consumer wins over any read or parse error, so its message is the one
    // kept.
    if (summary_.cancelled || summary_.stopped_by) return false;
    // A read failure of the underlying bytes is reported in preference to the parser's outcome.
    if (buffer.source_error()) {
      summary_.stopped_by = buffer.source_error()->message;
      return false;
    }
    if (!outcome) {
      summary_.stopped_by = name + ": " + outcome.message();
      return false;
    }
    // Conversations the stream skipped as too large or as non-objects are counted without stopping
    // the import.
    if (outcome.value().too_large) summary_.left_out["conversation too large"] += outcome.value().too_large;
    if (outcome.value().not_objects) summary_.left_out["not a conversation"] += outcome.value().not_objects;
    return true;
  }

  std::optional<std::string> image_entry(std::string_view pointer) const {
    // A bare JSON file has no archive, so every image pointer in it ends up as a missing-image
    // note.
    if (!source_.archive) return std::nullopt;
    auto id = file_id_of_pointer(pointer);
    if (!id) return std::nullopt;
    auto found = source_.images_by_file_id.find(*id);
    if (found == source_.images_by_file_id.end()) return std::nullopt;
    return found->second->name;
  }

  // False when the import must stop (an error is recorded).
  bool import_one(const json& conversation) {
    auto built = build_thread(
        conversation, [this](std::string_view pointer) { return image_entry(pointer); }, unix_seconds_now());
    // A conversation rejected as a whole is counted by its reason, and the import carries on.
    if (auto* reason = std::get_if<std::string>(&built.value)) {
      ++summary_.left_out[*reason];
      return true;
    }
    auto& thread = std::get<ThreadConversation>(built.value);
    // Only the first conversation with a given source id in this run is imported; later ones are
    // counted as duplicates.
    if (!seen_ids_.insert(thread.source_id).second) {
      ++summary_.left_out["duplicate conversation id"];
      return true;
    }

    std::optional<Known> known;
    std::optional<std::string> failure;
    // The lookup takes the lock on its own and releases it before the images are copied.
    auto ran = hooks_.locked([&](db::Database& db) {
      auto found = find_known(db, thread.source_id);
      if (!found) failure = found.message();
      else known = std::move(found).value();
    });
    if (!ran) failure = ran.message();
    if (failure) {
      summary_.stopped_by = "Failed to read the imported conversations: " + *failure;
      return false;
    }

    std::size_t first_new = 0;
    if (known) {
      // A known conversation whose export is not newer counts as already imported, and its
      // thread's left-out parts are not added.
      if (thread.source_updated_ms <= known->source_updated_ms) {
        ++summary_.already_imported;
        return true;
      }
      auto last = std::find_if(thread.messages.begin(), thread.messages.end(),
                               [&](const ThreadMessage& m) { return m.node_id == known->last_node_id; });
      if (last == thread.messages.end()) {
        // The thread no longer passes through what was imported (an edit
        // or a regeneration since): keep the stored one.
        ++summary_.already_imported;
        ++summary_.left_out["changed on another branch since the last import"];
        return true;
      }
      // Example: if the last imported node is at index 4, first_new is 5; if that node is the
      // final message, nothing is appended, but write still records the newer export time.
      first_new = static_cast<std::size_t>(last - thread.messages.begin()) + 1;
    }
    // Left-out counts are merged only once the conversation is certain to be written.
    for (const auto& [reason, count] : built.left_out) summary_.left_out[reason] += count;

    std::vector<StoredImage> images;
    // Images are stored only for the messages about to be written.
    for (std::size_t i = first_new; i < thread.messages.size(); ++i) {
      store_images(thread.messages[i], images);
    }

    // Starts as an error, so a locked call that never runs the work is still reported as a
    // failure.
    Result<void> written = make_error("the store was not reached");
    auto stored = hooks_.locked([&](db::Database& db) { written = write(db, thread, known, first_new, images); });
    if (!stored) written = stored.error();
    if (!written) {
      // The transaction did not commit, so removing the copied files leaves no trace of this
      // conversation.
      remove_files(images);
      summary_.stopped_by = "Failed to store the conversation \"" + thread.title + "\": " + written.message();
      return false;
    }
    if (known) {
      // A known conversation that gained no messages still counts as already imported, even though
      // its export time was updated.
      if (first_new < thread.messages.size()) ++summary_.updated;
      else ++summary_.already_imported;
    } else {
      ++summary_.imported;
    }
    summary_.messages += thread.messages.size() - first_new;
    summary_.images += images.size();
    return true;
  }

  Result<std::optional<Known>> find_known(db::Database& db, const std::string& source_id) {
    auto conn = db.acquire();
    if (!conn) return conn.error();
    auto rows = db::query_all<Known>(
        *conn.value(),
        "SELECT conversation_id, source_updated_ms, last_node_id FROM imported_conversations WHERE source_id = ?",
        [](db::Row& row) {
          Known k;
          k.conversation_id = row.text("conversation_id");
          k.source_updated_ms = row.integer("source_updated_ms");
          k.last_node_id = row.text("last_node_id");
          return k;
        },
        source_id);
    if (!rows) return rows.error();
    // No row means the conversation has not been imported; only the first row is used.
    if (rows.value().empty()) return std::optional<Known>();
    return std::optional<Known>(std::move(rows.value().front()));
  }

  void store_images(ThreadMessage& message, std::vector<StoredImage>& images) {
    for (const ThreadImage& image : message.images) {
      auto reason = store_image(message.node_id, image, images);
      if (reason) {
        ++summary_.left_out[*reason];
        // A failed image becomes a note appended to the text, separated by a blank line unless the
        // text is empty.
        message.content += message.content.empty() ? "" : "\n\n";
        message.content += kMissingImageNote;
      }
    }
  }

  // Nothing, or why the image was left out.
  std::optional<std::string> store_image(const std::string& node, const ThreadImage& image,
                                         std::vector<StoredImage>& images) {
    auto found = source_.entries_by_name.find(image.archive_name);
    if (found == source_.entries_by_name.end()) return "image not in the export";
    const ArchiveEntry* entry = found->second;
    // The image is read, sniffed, thumbnailed and JPEG-encoded before anything touches the disk,
    // so a bad image leaves no file behind.
    auto bytes = source_.archive->read_whole(*entry);
    if (!bytes) return "image unreadable";
    auto type = sniff_image(bytes.value());
    if (!type) return "attached file that is not an image";
    auto raster = media::make_thumbnail(bytes.value());
    if (!raster) return "image unreadable";
    auto jpeg = media::encode_jpeg(raster.value(), 75);
    if (!jpeg) return "image unreadable";

    const fs::path folder = data_dir_ / kAttachments;
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return "image not stored (attachments folder)";
    // The stored name is a fresh UUID plus the sniffed extension, never the archive's name; the
    // original bytes are written, not the JPEG.
    const std::string stored_name = new_uuid_v4() + "." + type->extension;
    const fs::path file = folder / stored_name;
    if (!write_new_file(file, bytes.value())) return "image not stored (write failed)";

    StoredImage stored;
    stored.message_node = node;
    stored.file = file;
    stored.row.id = new_uuid_v4();
    stored.row.file_path = std::string(kAttachments) + "/" + stored_name;
    std::string name(base_name(entry->name));
    // The archive's base name is kept as the display name only when it is valid UTF-8; otherwise
    // "image." plus the extension is used.
    stored.row.file_name = is_valid_utf8(name) ? name : "image." + type->extension;
    stored.row.mime_type = type->mime;
    stored.row.file_size = static_cast<std::int64_t>(bytes.value().size());
    // The thumbnail is stored inline in the row as a JPEG data URL.
    stored.row.thumbnail_data = "data:image/jpeg;base64," + media::encode_base64(jpeg.value());
    stored.row.created_at = unix_seconds_now();
    images.push_back(std::move(stored));
    return std::nullopt;
  }

  // Writes one conversation in one transaction; every early return happens before commit, so
  // nothing is committed.
  Result<void> write(db::Database& db, const ThreadConversation& thread, const std::optional<Known>& known,
                     std::size_t first_new, const std::vector<StoredImage>& images) {
    auto pooled = db.acquire();
    if (!pooled) return pooled.error();
    db::Connection& conn = *pooled.value();
    auto transaction = db::Transaction::begin(conn);
    if (!transaction) return transaction.error();

    std::string conversation_id;
    if (known) {
      conversation_id = known->conversation_id;
      // MAX keeps updated_at from moving backwards; the stored title and creation time are left as
      // they were.
      if (auto r = conn.execute("UPDATE conversations SET updated_at = MAX(updated_at, ?) WHERE id = ?",
                                thread.updated_at, conversation_id);
          !r) {
        return r;
      }
    } else {
      conversation_id = new_uuid_v4();
      if (auto r = conn.execute("INSERT INTO conversations (id, title, created_at, updated_at) VALUES (?, ?, ?, ?)",
                                conversation_id, thread.title, thread.created_at, thread.updated_at);
          !r) {
        return r;
      }
    }
    for (std::size_t i = first_new; i < thread.messages.size(); ++i) {
      const ThreadMessage& message = thread.messages[i];
      const std::string message_id = new_uuid_v4();
      if (auto r = conn.execute(
              "INSERT INTO messages (id, conversation_id, role, content, timestamp) VALUES (?, ?, ?, ?, ?)",
              message_id, conversation_id, message.role, message.content, message.timestamp);
          !r) {
        return r;
      }
      // Scans every stored image for each message and attaches those whose node matches.
      for (const StoredImage& image : images) {
        if (image.message_node != message.node_id) continue;
        const db::Attachment& a = image.row;
        if (auto r = conn.execute(
                "INSERT INTO message_attachments (id, message_id, file_path, file_name, mime_type, file_size, "
                "thumbnail_data, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                a.id, message_id, a.file_path, a.file_name, a.mime_type, a.file_size, a.thumbnail_data, a.created_at);
            !r) {
          return r;
        }
      }
    }
    // On a repeat import only the export time and last node change; conversation_id and
    // imported_at keep their first values.
    if (auto r = conn.execute(
            "INSERT INTO imported_conversations (source_id, conversation_id, source_updated_ms, last_node_id, "
            "imported_at) VALUES (?, ?, ?, ?, ?) ON CONFLICT(source_id) DO UPDATE SET "
            "source_updated_ms = excluded.source_updated_ms, last_node_id = excluded.last_node_id",
            thread.source_id, conversation_id, thread.source_updated_ms, thread.messages.back().node_id,
            unix_seconds_now());
        !r) {
      return r;
    }
    return transaction.value().commit();
  }

  Source& source_;
  const fs::path& data_dir_;
  const ImportHooks& hooks_;
  const ImportLimits& limits_;
  ImportSummary summary_;
  std::uint64_t repaired_before_ = 0;
  // Source ids already handled in this run, used to detect duplicates.
  std::unordered_set<std::string> seen_ids_;
};

}  // namespace

// Uses camelCase keys; the left-out reasons come out as an array in the map's sorted order, and
// stoppedBy is null when no error stopped the import.
nlohmann::ordered_json to_json(const ImportSummary& summary) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["imported"] = summary.imported;
  out["updated"] = summary.updated;
  out["alreadyImported"] = summary.already_imported;
  out["messages"] = summary.messages;
  out["images"] = summary.images;
  out["repairedText"] = summary.repaired_text;
  nlohmann::ordered_json reasons = nlohmann::ordered_json::array();
  for (const auto& [reason, count] : summary.left_out) reasons.push_back({{"reason", reason}, {"count", count}});
  out["leftOut"] = std::move(reasons);
  out["cancelled"] = summary.cancelled;
  out["stoppedBy"] = summary.stopped_by ? nlohmann::ordered_json(*summary.stopped_by) : nlohmann::ordered_json(nullptr);
  out["bytesRead"] = summary.bytes_read;
  out["bytesTotal"] = summary.bytes_total;
  return out;
}

Result<ImportSummary> run_import(const fs::path& source_path, const fs::path& data_dir, const ImportHooks& hooks,
                                 const ImportLimits& limits) {
  // An empty data directory fails the import before the source file is opened.
  if (data_dir.empty()) return make_error("Failed to get app data dir");
  auto source = open_source(source_path, limits);
  if (!source) return source.error();
  Importer importer(source.value(), data_dir, hooks, limits);
  return importer.run();
}

}  // namespace quillo::import
