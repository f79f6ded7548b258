/*
 * Builds the files the import tests read. write_zip packs named byte strings into a ZIP archive
 * through libzip, and write_text writes a string to disk byte for byte. conversation turns a list
 * of Node values into one conversation object whose mapping is keyed by node id.
 * linear_conversation builds a straight chain of such nodes and passes it to conversation. Nothing
 * here checks that the nodes form a valid tree, so tests can build broken ones on purpose.
 */
#include "export_fixtures.h"

#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace quillo::testing {

void write_zip(const std::filesystem::path& path, const std::vector<ZipItem>& items) {
  int error = 0;
  // ZIP_TRUNCATE overwrites an archive already at the path, and the entries are only written by
  // zip_close; any failure throws.
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) throw std::runtime_error("zip_open failed");
  for (const auto& item : items) {
    // libzip keeps the buffer until zip_close; copy it so it outlives us.
    void* copy = std::malloc(item.bytes.size() + 1);
    std::memcpy(copy, item.bytes.data(), item.bytes.size());
    // The final 1 hands the copy to libzip, which frees it itself.
    zip_source_t* source = zip_source_buffer(archive, copy, item.bytes.size(), 1);
    // Names are passed on as given, with no checks here.
    const zip_int64_t index = zip_file_add(archive, item.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) throw std::runtime_error(std::string("zip_file_add: ") + zip_strerror(archive));
    // Compression is set per entry through the index that zip_file_add returned: stored items stay
    // as they are, and the rest are deflated at level 9.
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), item.store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 9);
  }
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

nlohmann::json text_content(const std::string& text) {
  return {{"content_type", "text"}, {"parts", nlohmann::json::array({text})}};
}

nlohmann::json conversation(const std::string& id, const std::string& title, double create_time,
                            double update_time, const std::string& current_node, const std::vector<Node>& nodes) {
  nlohmann::json mapping = nlohmann::json::object();
  for (const Node& node : nodes) {
    // A node with an empty role gets a null message, as the root of a mapping has.
    nlohmann::json message = nullptr;
    if (!node.role.empty()) {
      message = {{"id", node.id},
                 {"author", {{"role", node.role}, {"name", nullptr}, {"metadata", nlohmann::json::object()}}},
                 {"create_time", node.create_time},
                 {"update_time", nullptr},
                 {"content", node.content},
                 {"status", "finished_successfully"},
                 {"end_turn", true},
                 {"weight", node.weight},
                 {"metadata", node.metadata},
                 {"recipient", "all"}};
    }
    // A repeated node id overwrites the earlier entry.
    mapping[node.id] = {{"id", node.id},
                        {"message", message},
                        {"parent", node.parent.empty() ? nlohmann::json(nullptr) : nlohmann::json(node.parent)},
                        {"children", node.children}};
  }
  return {{"title", title},           {"create_time", create_time}, {"update_time", update_time},
          {"mapping", mapping},       {"moderation_results", nlohmann::json::array()},
          {"current_node", current_node}, {"conversation_id", id}, {"id", id}};
}

// Message i is created at update_time - turns + i and the conversation at update_time - turns. For
// update_time 5000 and 4 turns that gives 4996, messages at 4997 to 5000, and current node id-4.
nlohmann::json linear_conversation(const std::string& id, const std::string& title, double update_time, int turns) {
  std::vector<Node> nodes;
  nodes.push_back({"root", "", {id + "-1"}, "", nullptr});
  for (int i = 1; i <= turns; ++i) {
    Node node;
    node.id = id + "-" + std::to_string(i);
    node.parent = i == 1 ? "root" : id + "-" + std::to_string(i - 1);
    if (i < turns) node.children = {id + "-" + std::to_string(i + 1)};
    // Odd turns are the user's, even ones the assistant's.
    node.role = i % 2 == 1 ? "user" : "assistant";
    node.content = text_content(title + " message " + std::to_string(i));
    node.create_time = update_time - turns + i;
    nodes.push_back(node);
  }
  return conversation(id, title, update_time - turns, update_time, id + "-" + std::to_string(turns), nodes);
}

}  // namespace quillo::testing
