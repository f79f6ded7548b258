// Importing a large generated ChatGPT export: time against reading and
// parsing the same conversations.json with nlohmann-json (the project's JSON
// parser) into one document, and peak memory against the file's size.
//
// Each measurement runs in a child process of its own, so its peak resident
// set (ru_maxrss of that child) is its own. The export: N conversations of M
// messages each along the shown thread, with a regenerated answer (a second
// branch) every fifth turn, about 500 bytes of text per message. The import
// runs into a fresh SQLite file in a temporary data folder, from the bare
// JSON file and from a ZIP holding it. Reports ratios; asserts nothing.
//
// Usage: import_bench [conversations] [messages-per-conversation]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "import/import_job.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

std::string words(std::mt19937& random, std::size_t bytes) {
  static const char* kWords[] = {"memory", "thread", "export", "window", "quiet", "river", "answer", "lamp",
                                 "garden", "number", "sketch", "planet", "coffee", "ticket", "little", "because"};
  std::string text;
  while (text.size() < bytes) {
    if (!text.empty()) text += ' ';
    text += kWords[random() % 16];
  }
  return text;
}

json node(const std::string& id, const std::string& parent, std::vector<std::string> children, const char* role,
          std::string text, double time) {
  json message = {{"id", id},
                  {"author", {{"role", role}, {"name", nullptr}, {"metadata", json::object()}}},
                  {"create_time", time},
                  {"update_time", nullptr},
                  {"content", {{"content_type", "text"}, {"parts", json::array({std::move(text)})}}},
                  {"status", "finished_successfully"},
                  {"end_turn", true},
                  {"weight", 1.0},
                  {"metadata", {{"model_slug", "gpt-4o"}, {"request_id", "req-" + id}}},
                  {"recipient", "all"}};
  return {{"id", id}, {"message", std::move(message)}, {"parent", parent}, {"children", std::move(children)}};
}

// Writes the export and answers the number of messages on shown threads.
std::uint64_t write_export(const fs::path& path, int conversations, int messages) {
  std::mt19937 random(7);
  std::ofstream out(path, std::ios::binary);
  out << '[';
  std::uint64_t total = 0;
  for (int c = 0; c < conversations; ++c) {
    const std::string cid = "conv-" + std::to_string(c);
    const double start = 1.6e9 + c * 3600.0;
    json mapping = json::object();
    mapping[cid + "-root"] = {{"id", cid + "-root"}, {"message", nullptr}, {"parent", nullptr},
                              {"children", json::array({cid + "-0"})}};
    std::string parent = cid + "-root";
    for (int m = 0; m < messages; ++m) {
      const std::string id = cid + "-" + std::to_string(m);
      const bool user = m % 2 == 0;
      std::vector<std::string> children;
      if (m + 1 < messages) children.push_back(cid + "-" + std::to_string(m + 1));
      // Every fifth answer was regenerated: the old one is a dead branch
      // listed first among its parent's children.
      if (!user && m % 10 == 1) {
        const std::string old = id + "-old";
        mapping[old] = node(old, parent, {}, "assistant", words(random, 500), start + m);
        mapping[parent]["children"] = json::array({old, id});
      }
      mapping[id] = node(id, parent, children, user ? "user" : "assistant", words(random, user ? 200 : 800), start + m);
      parent = id;
      ++total;
    }
    json conversation = {{"title", "Conversation " + std::to_string(c)},
                         {"create_time", start},
                         {"update_time", start + messages},
                         {"mapping", std::move(mapping)},
                         {"moderation_results", json::array()},
                         {"current_node", parent},
                         {"plugin_ids", nullptr},
                         {"conversation_id", cid},
                         {"id", cid}};
    if (c > 0) out << ',';
    out << conversation.dump();
  }
  out << ']';
  return total;
}

void write_zip(const fs::path& zip_path, const fs::path& json_path) {
  int error = 0;
  zip_t* archive = zip_open(zip_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  zip_source_t* source = zip_source_file(archive, json_path.c_str(), 0, -1);
  zip_file_add(archive, "conversations.json", source, ZIP_FL_ENC_UTF_8);
  zip_close(archive);
}

struct Run {
  double seconds = 0;
  double cpu_seconds = 0;  // the child's own user and system time
  long peak_kib = 0;
  bool ok = false;
};

// Runs `work` in a child; its time and peak resident set.
Run in_child(const std::function<bool()>& work) {
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) _exit(work() ? 0 : 1);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Run run;
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.peak_kib = usage.ru_maxrss;
  auto seconds_of = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  run.cpu_seconds = seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

bool import_into_fresh_folder(const fs::path& source, const fs::path& data_dir, std::uint64_t expected) {
  fs::remove_all(data_dir);
  fs::create_directories(data_dir);
  auto db = quillo::db::Database::open((data_dir / "quillo.db").string());
  if (!db) return false;
  quillo::import::ImportHooks hooks;
  hooks.locked = [&](const std::function<void(quillo::db::Database&)>& work) -> quillo::Result<void> {
    work(*db.value());
    return {};
  };
  auto summary = quillo::import::run_import(source, data_dir, hooks);
  if (!summary) {
    std::fprintf(stderr, "import failed: %s\n", summary.message().c_str());
    return false;
  }
  if (summary.value().messages != expected) {
    std::fprintf(stderr, "imported %llu messages, expected %llu\n",
                 static_cast<unsigned long long>(summary.value().messages), static_cast<unsigned long long>(expected));
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int conversations = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int messages = argc > 2 ? std::atoi(argv[2]) : 50;
  const fs::path folder = fs::temp_directory_path() / ("quillo-import-bench-" + std::to_string(getpid()));
  fs::create_directories(folder);
  const fs::path json_path = folder / "conversations.json";
  const fs::path zip_path = folder / "export.zip";

  const std::uint64_t expected = write_export(json_path, conversations, messages);
  write_zip(zip_path, json_path);
  const double mib = static_cast<double>(fs::file_size(json_path)) / (1 << 20);
  std::printf("export: %d conversations, %llu messages on shown threads, conversations.json %.1f MiB, zip %.1f MiB\n",
              conversations, static_cast<unsigned long long>(expected), mib,
              static_cast<double>(fs::file_size(zip_path)) / (1 << 20));

  const Run idle = in_child([] { return true; });
  const Run parse = in_child([&] {
    std::ifstream in(json_path, std::ios::binary);
    json document = json::parse(in);
    return document.size() == static_cast<std::size_t>(conversations);
  });
  const Run from_json = in_child([&] { return import_into_fresh_folder(json_path, folder / "data-json", expected); });
  const Run from_zip = in_child([&] { return import_into_fresh_folder(zip_path, folder / "data-zip", expected); });

  auto line = [&](const char* name, const Run& run) {
    std::printf("%-34s %7.2f s (cpu %6.2f s)  peak %7.1f MiB  %s\n", name, run.seconds, run.cpu_seconds,
                run.peak_kib / 1024.0, run.ok ? "" : "FAILED");
  };
  line("baseline: nlohmann parse (DOM)", parse);
  line("import from conversations.json", from_json);
  line("import from export.zip", from_zip);
  std::printf("idle child peak %.1f MiB\n", idle.peak_kib / 1024.0);
  std::printf("import time / parse time: json %.2fx, zip %.2fx\n", from_json.seconds / parse.seconds,
              from_zip.seconds / parse.seconds);
  // Processor time is what the import itself costs; on a busy machine the
  // wall-clock ratio also counts the other processes' share.
  std::printf("import cpu / parse cpu: json %.2fx, zip %.2fx\n", from_json.cpu_seconds / parse.cpu_seconds,
              from_zip.cpu_seconds / parse.cpu_seconds);
  std::printf("peak memory / file size: import json %.3f, import zip %.3f, parse %.3f\n",
              from_json.peak_kib / 1024.0 / mib, from_zip.peak_kib / 1024.0 / mib, parse.peak_kib / 1024.0 / mib);
  fs::remove_all(folder);
  return from_json.ok && from_zip.ok && parse.ok ? 0 : 1;
}
