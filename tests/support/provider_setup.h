// What every suite that talks to the fake provider needs: the client pointed
// at it, an API key row the store reads back without a credential store, the
// log lines a command wrote, and a real core started on a fresh data folder.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/core.h"
#include "fake_openai/fake_openai.h"
#include "support/page_recorder.h"
#include "support/temp_dir.h"

namespace quillo::testing {

inline constexpr const char* kChatPath = "/v1/chat/completions";
inline constexpr const char* kEmbeddingsPath = "/v1/embeddings";
inline constexpr const char* kTranscriptionsPath = "/v1/audio/transcriptions";

// Points the provider client at `base_url` for as long as it lives. The
// client reads QUILLO_OPENAI_BASE_URL at each request, so this must outlive
// every command that may still call the provider.
class ProviderAddress {
 public:
  explicit ProviderAddress(const std::string& base_url) { ::setenv("QUILLO_OPENAI_BASE_URL", base_url.c_str(), 1); }
  ~ProviderAddress() { ::unsetenv("QUILLO_OPENAI_BASE_URL"); }
  ProviderAddress(const ProviderAddress&) = delete;
  ProviderAddress& operator=(const ProviderAddress&) = delete;
};

// Writes the OpenAI key row straight into the database file, in plain text as
// older versions stored it. Such a row is read back unchanged, so no credential
// store is involved. Works while a core has the file open. Replaces a row
// already there.
inline void store_plain_key(const std::filesystem::path& database_file, const std::string& key) {
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(database_file.c_str(), &handle), SQLITE_OK);
  sqlite3_busy_timeout(handle, 5000);
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(handle,
                               "INSERT OR REPLACE INTO api_keys (id, provider, encrypted_key, created_at, updated_at) "
                               "VALUES ('k1', 'openai', ?, 1, 1)",
                               -1, &statement, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(handle);
  sqlite3_bind_text(statement, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE) << sqlite3_errmsg(handle);
  sqlite3_finalize(statement);
  sqlite3_close(handle);
}

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A core with four workers on `data_dir`; start-up lines are discarded.
inline void start_core(const std::filesystem::path& data_dir, PageRecorder& page, std::unique_ptr<core::Core>& core) {
  std::ostringstream log;
  core::Core::Options options;
  options.worker_count = 4;
  auto started = core::Core::start(data_dir, page.sink(), log, options);
  ASSERT_TRUE(started.ok()) << started.message();
  core = std::move(started).value();
}

// A real core on a fresh data folder, pointed at the fake provider, with the
// page played by a PageRecorder.
class ProviderCoreTest : public ::testing::Test {
 protected:
  using json = nlohmann::ordered_json;

  // Runs before the core starts (e.g. to tell the provider which keys it accepts).
  virtual void before_start() {}

  void SetUp() override {
    before_start();
    address_.emplace(server.base_url());
    start_core(temp.path(), page, core);
  }

  void TearDown() override {
    core.reset();  // stops the workers before the provider address goes
    address_.reset();
  }

  std::filesystem::path database_file() const { return temp.path() / core::kDatabaseFileName; }

  void store_plain_key(const std::string& key) { testing::store_plain_key(database_file(), key); }

  json call(const std::string& command, const json& args = json::object(),
            std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return page.call(*core, command, args, timeout);
  }

  // The reply and the standard output lines written while the command ran
  // (jobs it starts are not waited for).
  std::pair<json, std::vector<std::string>> call_logged(const std::string& command, const json& args) {
    ::testing::internal::CaptureStdout();
    json reply = call(command, args);
    return {reply, split_lines(::testing::internal::GetCapturedStdout())};
  }

  FakeOpenAIServer server;
  TempDir temp;
  PageRecorder page;
  std::unique_ptr<core::Core> core;

 private:
  std::optional<ProviderAddress> address_;
};

}  // namespace quillo::testing
