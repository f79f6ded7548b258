// Turning one exported conversation (a JSON object) into the thread the user
// saw, as Quillo messages. Pure: no database, no files.
//
// The thread is the path from `current_node` up through `parent`, reversed:
// edits and regenerations leave other branches in `mapping`, and the first
// child is not necessarily the branch that was shown. Only user and
// assistant messages are kept; hidden ones (`metadata` flags, `weight` 0)
// and system or tool messages are left out. Text parts are joined, `code`
// and `execution_output` become fenced code, `multimodal_text` image
// pointers become images when the archive has the file and a note when not.
// Every other content type is left out and counted by its name.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillo::import {

inline constexpr std::string_view kMissingImageNote = "[An image that is not in the export]";
inline constexpr std::string_view kUntitled = "Imported conversation";

struct ThreadImage {
  std::string archive_name;  // the archive entry holding the file
};

struct ThreadMessage {
  std::string node_id;
  std::string role;  // "user" or "assistant"
  std::string content;
  std::int64_t timestamp = 0;  // never earlier than the message before
  std::vector<ThreadImage> images;
};

struct ThreadConversation {
  std::string source_id;
  std::string title;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::int64_t source_updated_ms = 0;  // as exported (milliseconds), to tell a newer export apart
  std::vector<ThreadMessage> messages;
};

// What was left out of a conversation that was kept, by reason.
using LeftOut = std::map<std::string, std::uint64_t>;

struct ThreadResult {
  // The conversation, or the reason the whole conversation is skipped.
  std::variant<ThreadConversation, std::string> value;
  LeftOut left_out;
};

// Answers the archive entry that holds an image pointer's file
// ("file-service://file-Ab12" or "sediment://file_00ab"), if any.
using ImageLookup = std::function<std::optional<std::string>(std::string_view pointer)>;

// The file id an archive entry's base name starts with ("file-Ab12" for
// "file-Ab12-photo.png"), or nothing for other names.
std::optional<std::string> file_id_of_entry(std::string_view base_name);
// The file id an image pointer names, or nothing.
std::optional<std::string> file_id_of_pointer(std::string_view pointer);

// `now` stands in for a conversation without any time.
ThreadResult build_thread(const nlohmann::json& conversation, const ImageLookup& images, std::int64_t now);

// Reasons a conversation is skipped whole.
inline constexpr std::string_view kNoId = "no id";
inline constexpr std::string_view kNoCurrentNode = "current node missing";
inline constexpr std::string_view kCycle = "cycle in the message tree";
inline constexpr std::string_view kMissingParent = "missing parent in the message tree";
inline constexpr std::string_view kNoMessages = "no user or assistant messages";

}  // namespace quillo::import
