/*
 * Builds and writes the user's data export. `export_document` turns a database snapshot into one
 * JSON document grouped by conversation, and `export_path` requires an absolute path that names a
 * file. `resolve_export_target` follows a link, allows only a regular or missing file, keeps its
 * permission bits, and refuses targets in the data folder or on the database files.
 * `write_file_whole` then writes through a temporary file renamed over the target, using the mode
 * that resolution found.
 */
#include "app/data_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "common/ids.h"

namespace quillo::app {

using nlohmann::ordered_json;

// Attachments and reply prompts are indexed by message id first, so each message finds its extras
// with one lookup.
ordered_json export_document(const db::ExportSnapshot& snapshot, std::int64_t exported_at, ExportSummary& summary) {
  std::unordered_map<std::string, std::vector<const db::Attachment*>> attachments_of_message;
  for (const auto& attachment : snapshot.attachments) {
    attachments_of_message[attachment.message_id].push_back(&attachment);
  }

  ordered_json conversations = ordered_json::array();
  std::unordered_map<std::string, std::size_t> index_of_conversation;
  for (const auto& conversation : snapshot.conversations) {
    // Remembers each conversation's position in the output array so messages and memories can be
    // appended by index; the third conversation gets 2.
    index_of_conversation.emplace(conversation.id, conversations.size());
    ordered_json entry = ordered_json::object();
    entry["id"] = conversation.id;
    entry["title"] = conversation.title;
    entry["created_at"] = conversation.created_at;
    entry["updated_at"] = conversation.updated_at;
    entry["messages"] = ordered_json::array();
    entry["memories"] = ordered_json::array();
    conversations.push_back(std::move(entry));
  }
  summary.conversations = snapshot.conversations.size();
  summary.messages = 0;

  std::unordered_map<std::string, const db::ReplyPrompt*> prompt_of_message;
  for (const auto& prompt : snapshot.reply_prompts) prompt_of_message.emplace(prompt.message_id, &prompt);

  for (const auto& message : snapshot.messages) {
    auto owner = index_of_conversation.find(message.conversation_id);
    // A message whose conversation is not in the snapshot is left out and not counted in the
    // summary.
    if (owner == index_of_conversation.end()) continue;
    ordered_json entry = ordered_json::object();
    entry["id"] = message.id;
    entry["role"] = message.role;
    entry["content"] = message.content;
    entry["timestamp"] = message.timestamp;
    // Flags are written only when true, so an ordinary message has no "stopped" member.
    if (message.stopped) entry["stopped"] = true;
    ordered_json files = ordered_json::array();
    if (auto found = attachments_of_message.find(message.id); found != attachments_of_message.end()) {
      for (const db::Attachment* attachment : found->second) {
        files.push_back({{"file_name", attachment->file_name},
                         {"mime_type", attachment->mime_type},
                         {"file_size", attachment->file_size}});
      }
    }
    entry["attachments"] = std::move(files);
    if (auto found = prompt_of_message.find(message.id); found != prompt_of_message.end()) {
      ordered_json recalled = ordered_json::array();
      for (const db::Recall& recall : found->second->recalls) {
        recalled.push_back({{"memory_id", recall.memory_id},
                            {"rank", recall.rank},
                            {"similarity", recall.similarity},
                            {"content", recall.content ? ordered_json(*recall.content) : ordered_json(nullptr)},
                            {"from_other_conversation", recall.from_elsewhere}});
      }
      entry["recall"] = {{"base_prompt", found->second->base_prompt}, {"memories", std::move(recalled)}};
      const db::SentInstructions& sent = found->second->instructions;
      // The instructions block appears only when the sent instructions have a source; otherwise
      // recall holds just the base prompt and memories.
      if (sent.source) {
        entry["recall"]["instructions"] = {
            {"answer_style", sent.answer_style}, {"about_user", sent.about_user}, {"source", *sent.source}};
      }
    }
    conversations[owner->second]["messages"].push_back(std::move(entry));
    ++summary.messages;
  }

  for (const auto& memory : snapshot.memories) {
    // A memory without a conversation has no place in the per-conversation layout and is skipped.
    if (!memory.conversation_id) continue;
    auto owner = index_of_conversation.find(*memory.conversation_id);
    if (owner == index_of_conversation.end()) continue;
    ordered_json entry = ordered_json::object();
    entry["id"] = memory.id;
    entry["content"] = memory.content;
    entry["created_at"] = memory.created_at;
    entry["is_active"] = memory.is_active;
    if (memory.is_pinned) entry["is_pinned"] = true;
    entry["last_message_index"] =
        memory.last_message_index ? ordered_json(*memory.last_message_index) : ordered_json(nullptr);
    conversations[owner->second]["memories"].push_back(std::move(entry));
  }

  ordered_json document = ordered_json::object();
  document["format"] = kExportFormat;
  document["version"] = kExportVersion;
  document["exported_at"] = exported_at;
  document["conversations"] = std::move(conversations);
  return document;
}

Result<std::filesystem::path> export_path(const std::string& path) {
  std::filesystem::path file(path);
  // A relative path would depend on the working directory. A path like "/tmp/" has no file name
  // and is refused next.
  if (path.empty() || !file.is_absolute()) {
    return make_error("The export path must be an absolute file path: \"" + path + "\"");
  }
  if (!file.has_filename()) return make_error("The export path names a folder, not a file: \"" + path + "\"");
  return file;
}

namespace {

struct FileIdentity {
  dev_t device;
  ino_t inode;
  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identity_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity{info.st_dev, info.st_ino};
}

// The path with every link and "..", resolved by the system; nothing when
// it does not exist.
std::optional<std::filesystem::path> real_path(const std::filesystem::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::filesystem::path result(resolved);
  std::free(resolved);
  return result;
}

// Compares components, not text, so "/data2/x" is not within "/data". The empty last component of
// "/data/" is skipped, so "/data/x" is still within it.
bool is_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto a = inner.begin();
  for (auto b = outer.begin(); b != outer.end(); ++b, ++a) {
    if (b->empty()) continue;  // the empty name after a trailing separator
    if (a == inner.end() || *a != *b) return false;
  }
  return true;
}

Error write_failure(int error_number) {
  return make_error("Failed to write export file: " + std::string(std::strerror(error_number)));
}

}  // namespace

Result<ExportTarget> resolve_export_target(const std::filesystem::path& path, const std::filesystem::path& data_dir,
                                          const std::filesystem::path& database_file) {
  ExportTarget target;
  target.file = path;
  struct stat info {};
  // lstat looks at the entry itself, so a link is seen and resolved explicitly. When nothing
  // exists (ENOENT), a new file will be created and the mode keeps its default.
  if (::lstat(path.c_str(), &info) == 0) {
    if (S_ISLNK(info.st_mode)) {
      auto followed = real_path(path);
      if (!followed) {
        return make_error("The export path is a link to nothing that can be written (" +
                          std::string(std::strerror(errno)) + "): choose another file");
      }
      // From here the checks apply to the file the link reaches, not to the link.
      target.file = *followed;
      if (::stat(target.file.c_str(), &info) != 0) return write_failure(errno);
    }
    if (!S_ISREG(info.st_mode)) {
      return make_error("The export path is not a regular file (a folder, device, pipe or socket): \"" +
                        path.string() + "\"");
    }
    // Only the permission bits are kept, so an overwritten file keeps its access rights; st_mode
    // 0100644 becomes 0644.
    target.mode = info.st_mode & 0777;
  } else if (errno != ENOENT) {
    return write_failure(errno);
  }

  // The folder is resolved so later comparisons use real paths; a missing folder fails here before
  // anything is written.
  auto folder = real_path(target.file.parent_path());
  if (!folder) return write_failure(errno);
  target.file = *folder / target.file.filename();

  const std::string refusal = "The export cannot be written into Quillo's own data folder: choose another folder";
  if (!data_dir.empty()) {
    auto real_data_dir = real_path(data_dir);
    if (real_data_dir && is_within(target.file, *real_data_dir)) return make_error(refusal);
    if (auto data_identity = identity_of(data_dir)) {
      // Walks up from the export's folder: a bind mount or a second name of
      // the data folder shows as the same device and inode.
      std::filesystem::path step = *folder;
      for (;;) {
        // A step whose stat fails yields an empty identity, which never matches the data folder's.
        if (identity_of(step) == data_identity) return make_error(refusal);
        // The walk stops once it has checked the root; "/home/u/out" checks "/home/u/out",
        // "/home/u", "/home" and "/".
        if (step == step.root_path() || !step.has_relative_path()) break;
        step = step.parent_path();
      }
    }
  }
  if (!database_file.empty()) {
    // A target that does not exist yet cannot be the database. The database's journal, WAL and
    // shared-memory companions are compared as well.
    if (auto exported = identity_of(target.file)) {
      for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
        if (identity_of(database_file.string() + suffix) == exported) {
          return make_error("The export would overwrite Quillo's own database: choose another file");
        }
      }
    }
  }
  return target;
}

Result<void> write_file_whole(const std::filesystem::path& path, const std::string& text, mode_t mode) {
  // Short and of fixed length, so a file name near the system's limit still
  // leaves room for it; O_EXCL below refuses a clash instead of reusing it.
  const std::filesystem::path temporary = path.parent_path() / (".quillo-" + new_uuid_v4().substr(0, 8) + ".tmp");
  // Every failure after creation removes the temporary, so a failed export leaves no stray file.
  auto failed = [&](const std::string& what, int error_number) -> Result<void> {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return make_error("Failed to write export file: " + what + ": " + std::strerror(error_number));
  };

  // O_EXCL and O_NOFOLLOW make creation fail rather than open an existing file or link of that
  // name. The 0600 keeps the file private until fchmod.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return make_error("Failed to write export file: " + std::string(std::strerror(errno)));
  // Exactly `mode`, which the umask may have narrowed at creation.
  if (::fchmod(fd, mode) != 0) {
    const int error_number = errno;
    ::close(fd);
    return failed("setting its permissions", error_number);
  }
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      // An interrupted write is retried, and a short write loops for the rest; 4096 of 10000 bytes
      // leaves 5904 to go.
      if (errno == EINTR) continue;
      const int error_number = errno;
      ::close(fd);
      return failed("writing", error_number);
    }
    written += static_cast<std::size_t>(n);
  }
  // On disk before the rename, so a crash never leaves a short file under
  // the chosen name.
  if (::fsync(fd) != 0) {
    const int error_number = errno;
    ::close(fd);
    return failed("flushing", error_number);
  }
  if (::close(fd) != 0) return failed("closing", errno);
  // rename replaces the target in one step, so the chosen name holds either the old file or the
  // whole new one.
  if (::rename(temporary.c_str(), path.c_str()) != 0) return failed("renaming", errno);
  return {};
}

}  // namespace quillo::app
