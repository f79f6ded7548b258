// Small ChatGPT-style exports written for the import tests: conversation
// objects built node by node, and ZIP archives written with libzip.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillo::testing {

struct ZipItem {
  std::string name;
  std::string bytes;
  bool store = false;  // keep uncompressed instead of deflating
};

void write_zip(const std::filesystem::path& path, const std::vector<ZipItem>& items);
void write_text(const std::filesystem::path& path, const std::string& text);

// One node of a mapping. `role` empty makes a node without a message (the
// root); `content` is the message's `content` object.
struct Node {
  std::string id;
  std::string parent;  // empty: none
  std::vector<std::string> children;
  std::string role;
  nlohmann::json content;
  nlohmann::json create_time = nullptr;
  nlohmann::json metadata = nlohmann::json::object();
  nlohmann::json weight = 1.0;
};

nlohmann::json text_content(const std::string& text);
nlohmann::json conversation(const std::string& id, const std::string& title, double create_time,
                            double update_time, const std::string& current_node, const std::vector<Node>& nodes);

// A straight thread root → user → assistant → user … of `turns` messages.
nlohmann::json linear_conversation(const std::string& id, const std::string& title, double update_time, int turns);

}  // namespace quillo::testing
