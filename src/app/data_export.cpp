#include "app/data_export.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "common/ids.h"

namespace quillo::app {

using nlohmann::ordered_json;

ordered_json export_document(const db::ExportSnapshot& snapshot, std::int64_t exported_at, ExportSummary& summary) {
  std::unordered_map<std::string, std::vector<const db::Attachment*>> attachments_of_message;
  for (const auto& attachment : snapshot.attachments) {
    attachments_of_message[attachment.message_id].push_back(&attachment);
  }

  ordered_json conversations = ordered_json::array();
  std::unordered_map<std::string, std::size_t> index_of_conversation;
  for (const auto& conversation : snapshot.conversations) {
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

  for (const auto& message : snapshot.messages) {
    auto owner = index_of_conversation.find(message.conversation_id);
    if (owner == index_of_conversation.end()) continue;
    ordered_json entry = ordered_json::object();
    entry["id"] = message.id;
    entry["role"] = message.role;
    entry["content"] = message.content;
    entry["timestamp"] = message.timestamp;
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
    conversations[owner->second]["messages"].push_back(std::move(entry));
    ++summary.messages;
  }

  for (const auto& memory : snapshot.memories) {
    if (!memory.conversation_id) continue;
    auto owner = index_of_conversation.find(*memory.conversation_id);
    if (owner == index_of_conversation.end()) continue;
    ordered_json entry = ordered_json::object();
    entry["id"] = memory.id;
    entry["content"] = memory.content;
    entry["created_at"] = memory.created_at;
    entry["is_active"] = memory.is_active;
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
  if (path.empty() || !file.is_absolute()) {
    return make_error("The export path must be an absolute file path: \"" + path + "\"");
  }
  if (!file.has_filename()) return make_error("The export path names a folder, not a file: \"" + path + "\"");
  return file;
}

Result<void> write_file_whole(const std::filesystem::path& path, const std::string& text) {
  const std::filesystem::path temporary =
      path.parent_path() / ("." + path.filename().string() + "." + new_uuid_v4() + ".tmp");
  auto failed = [&](const std::string& what, int error_number) -> Result<void> {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return make_error("Failed to write export file: " + what + ": " + std::strerror(error_number));
  };

  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return make_error("Failed to write export file: " + std::string(std::strerror(errno)));
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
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
  if (::rename(temporary.c_str(), path.c_str()) != 0) return failed("renaming", errno);
  return {};
}

}  // namespace quillo::app
