/*
 * Turns one exported conversation object into a ThreadConversation. build_thread picks an id, then
 * follows parent links from current_node up to the root and reverses them to get the thread in
 * order. Each visible user or assistant message is converted by convert_content into Markdown text
 * plus image references. Everything skipped is tallied in left_out by reason. Timestamps are
 * forced to be non-decreasing. file_id_of_entry and file_id_of_pointer pull a file id out of an
 * archive entry's name or out of an asset pointer.
 */
#include "import/conversation_thread.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <unordered_set>

namespace quillo::import {

namespace {

using json = nlohmann::json;

// Returns null for a non-object or a missing member, so callers can probe any value without
// checking its kind first.
const json* member(const json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> string_member(const json& object, const char* name) {
  const json* value = member(object, name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Unix seconds from an exported time (a float, sometimes an integer, often
// null); only plausible values count.
std::optional<std::int64_t> seconds(const json* value) {
  // get<double> also accepts integers. A fraction is truncated, so 1700.9 gives 1700. Negative,
  // infinite or NaN values give no time.
  if (value == nullptr || !value->is_number()) return std::nullopt;
  const double v = value->get<double>();
  if (!std::isfinite(v) || v < 0 || v > 32503680000.0) return std::nullopt;  // before the year 3000
  return static_cast<std::int64_t>(v);
}

bool flag(const json& object, const char* name) {
  const json* value = member(object, name);
  // Only a real boolean true counts; a string "true" or the number 1 does not.
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

// A fence longer than any run of backticks in `text`.
std::string fenced(std::string_view text, std::string_view language) {
  // This finds the longest run of backticks. For a text containing ``` (a run of 3), the fence has
  // 4 backticks. With no backticks the fence stays at the minimum of 3.
  std::size_t longest = 0;
  std::size_t run = 0;
  for (char c : text) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  const std::string fence(std::max<std::size_t>(3, longest + 1), '`');
  std::string out = fence;
  out += language;
  out += '\n';
  out += text;
  // The closing fence must start on its own line.
  if (!text.empty() && text.back() != '\n') out += '\n';
  out += fence;
  return out;
}

void append_paragraph(std::string& to, std::string_view text) {
  // Empty text is ignored, so no blank paragraphs are added.
  if (text.empty()) return;
  if (!to.empty()) to += "\n\n";
  to += text;
}

bool is_hidden(const json& message) {
  const json* metadata = member(message, "metadata");
  if (metadata != nullptr) {
    if (flag(*metadata, "is_visually_hidden_from_conversation")) return true;
    if (flag(*metadata, "is_user_system_message")) return true;
  }
  const json* weight = member(message, "weight");
  // Only a weight of exactly 0 hides a message; a missing or non-numeric weight does not.
  return weight != nullptr && weight->is_number() && weight->get<double>() == 0.0;
}

struct Converted {
  std::string content;
  std::vector<ThreadImage> images;
};

// The message's content as Markdown, or the reason it is left out.
std::variant<Converted, std::string> convert_content(const json& message, const ImageLookup& images,
                                                     LeftOut& left_out) {
  const json* content = member(message, "content");
  // Missing content gives an empty type, which falls through to the reason "content type (none)".
  const std::string type = content ? string_member(*content, "content_type").value_or("") : "";
  const json* parts = content ? member(*content, "parts") : nullptr;
  Converted out;
  if (type == "text") {
    if (parts != nullptr && parts->is_array()) {
      for (const json& part : *parts) {
        if (part.is_string()) append_paragraph(out.content, part.get_ref<const std::string&>());
      }
    }
    return out;
  }
  if (type == "code") {
    std::string language = string_member(*content, "language").value_or("");
    // A language of "unknown" becomes a bare fence with no language tag.
    if (language == "unknown") language.clear();
    out.content = fenced(string_member(*content, "text").value_or(""), language);
    return out;
  }
  if (type == "execution_output") {
    out.content = fenced(string_member(*content, "text").value_or(""), "");
    return out;
  }
  // String parts become paragraphs. Image pointers are resolved through images. An unresolved
  // image adds a note to the text and is counted. Any other part is counted by its type, but the
  // message itself is still kept.
  if (type == "multimodal_text") {
    if (parts != nullptr && parts->is_array()) {
      for (const json& part : *parts) {
        if (part.is_string()) {
          append_paragraph(out.content, part.get_ref<const std::string&>());
          continue;
        }
        const auto part_type = string_member(part, "content_type").value_or("");
        const auto pointer = string_member(part, "asset_pointer");
        if (part_type == "image_asset_pointer" && pointer) {
          if (auto entry = images(*pointer)) {
            out.images.push_back({*entry});
          } else {
            append_paragraph(out.content, kMissingImageNote);
            ++left_out["image not in the export"];
          }
        } else {
          ++left_out["content type " + (part_type.empty() ? std::string("(none)") : part_type)];
        }
      }
    }
    return out;
  }
  // The type is cut to 40 characters so that an odd type cannot make a long tally key.
  return "content type " + (type.empty() ? std::string("(none)") : type.substr(0, 40));
}

}  // namespace

std::optional<std::string> file_id_of_entry(std::string_view base_name) {
  // For example, "file-ab12.png" gives "file-ab12". The id stops at the first character that is
  // not alphanumeric, and "file-" alone gives nothing.
  if (!(base_name.starts_with("file-") || base_name.starts_with("file_"))) return std::nullopt;
  std::size_t end = 5;
  while (end < base_name.size() && std::isalnum(static_cast<unsigned char>(base_name[end]))) ++end;
  if (end == 5) return std::nullopt;
  return std::string(base_name.substr(0, end));
}

std::optional<std::string> file_id_of_pointer(std::string_view pointer) {
  const auto scheme = pointer.find("://");
  if (scheme != std::string_view::npos) pointer = pointer.substr(scheme + 3);
  return file_id_of_entry(pointer);
}

ThreadResult build_thread(const json& conversation, const ImageLookup& images, std::int64_t now) {
  ThreadResult result;
  // The result is moved out with the left_out tallies gathered so far. After the message loop, a
  // kNoMessages failure therefore still reports what was skipped.
  auto fail = [&](std::string_view reason) {
    result.value = std::string(reason);
    return std::move(result);
  };

  auto id = string_member(conversation, "id");
  // An id that is missing or empty falls back to conversation_id.
  if (!id || id->empty()) id = string_member(conversation, "conversation_id");
  if (!id || id->empty()) return fail(kNoId);

  const json* mapping = member(conversation, "mapping");
  const auto current = string_member(conversation, "current_node");
  if (mapping == nullptr || !mapping->is_object() || !current || !mapping->contains(*current)) {
    return fail(kNoCurrentNode);
  }

  // Up from the current node; every step must land on a node not seen yet.
  std::vector<std::pair<std::string, const json*>> path;
  std::unordered_set<std::string> seen;
  std::string node_id = *current;
  for (;;) {
    // A repeated node ends the walk. For example, with a's parent b and b's parent a, a is seen
    // twice, which gives kCycle.
    if (!seen.insert(node_id).second) return fail(kCycle);
    auto found = mapping->find(node_id);
    if (found == mapping->end() || !found->is_object()) return fail(kMissingParent);
    path.emplace_back(node_id, &*found);
    const json* parent = member(*found, "parent");
    // A missing or null parent marks the root.
    if (parent == nullptr || parent->is_null()) break;
    if (!parent->is_string()) return fail(kMissingParent);
    node_id = parent->get<std::string>();
  }
  // Reversing puts the root first, so the messages follow the conversation's order.
  std::reverse(path.begin(), path.end());

  ThreadConversation thread;
  thread.source_id = *id;
  thread.title = string_member(conversation, "title").value_or("");
  if (thread.title.empty()) thread.title = kUntitled;
  const json* create = member(conversation, "create_time");
  const json* update = member(conversation, "update_time");
  const auto created = seconds(create);
  const auto updated = seconds(update);
  // Without a create_time the update time is used, and without either, now.
  thread.created_at = created.value_or(updated.value_or(now));
  // For example, a created time of 200 with an updated time of 150 gives an updated time of 200.
  thread.updated_at = std::max(thread.created_at, updated.value_or(thread.created_at));
  thread.source_updated_ms =
      update != nullptr && update->is_number() && std::isfinite(update->get<double>())
          ? static_cast<std::int64_t>(std::clamp(update->get<double>(), 0.0, 1e14) * 1000.0)
          : 0;

  // The clock starts at created_at, so no message is dated before the conversation.
  std::int64_t clock = thread.created_at;
  for (const auto& [key, node] : path) {
    const json* message = member(*node, "message");
    if (message == nullptr || !message->is_object()) continue;
    const json* author = member(*message, "author");
    const std::string role = author ? string_member(*author, "role").value_or("") : "";
    if (role != "user" && role != "assistant") {
      // System and tool messages are tallied by their role, and every other role under one shared
      // key.
      ++result.left_out[role == "system" || role == "tool" ? role + " messages" : "messages without a known author"];
      continue;
    }
    if (is_hidden(*message)) {
      ++result.left_out["hidden messages"];
      continue;
    }
    auto converted = convert_content(*message, images, result.left_out);
    if (auto* reason = std::get_if<std::string>(&converted)) {
      ++result.left_out[*reason];
      continue;
    }
    auto& body = std::get<Converted>(converted);
    // A turn with neither text nor images adds nothing and is not counted.
    if (body.content.empty() && body.images.empty()) continue;  // an empty turn (a tool call's shell)
    ThreadMessage out;
    out.node_id = key;
    out.role = role;
    out.content = std::move(body.content);
    out.images = std::move(body.images);
    // Null times take the time before them; times never go backwards, so
    // the stored order (by time) is the thread's order.
    clock = std::max(clock, seconds(member(*message, "create_time")).value_or(clock));
    out.timestamp = clock;
    thread.messages.push_back(std::move(out));
  }
  if (thread.messages.empty()) return fail(kNoMessages);
  // updated_at is raised to cover the latest message's time.
  thread.updated_at = std::max(thread.updated_at, clock);
  result.value = std::move(thread);
  return result;
}

}  // namespace quillo::import
