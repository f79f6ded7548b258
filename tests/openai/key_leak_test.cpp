// A provider (or a gateway in front of it) that quotes the key in its
// errors: through every command that calls the model, no failure text, no
// event and no line on standard output may carry any piece of the key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/provider_setup.h"

namespace quillo::openai {
namespace {

using json = nlohmann::ordered_json;
using quillo::testing::FakeResponse;
using quillo::testing::RecordedRequest;

constexpr const char* kKey = "sk-proj-Zq8vX3LmN4pR7tY2wB6cD9fH1jK5";
constexpr std::size_t kRun = 6;

// The first run of kRun characters of the key found in `text`, or "".
std::string leaked_run(const std::string& text) {
  const std::string key = kKey;
  for (std::size_t i = 0; i + kRun <= key.size(); ++i) {
    if (text.find(key.substr(i, kRun)) != std::string::npos) return key.substr(i, kRun);
  }
  return "";
}

// How the provider gives the key away.
enum class Echo {
  JsonError,  // a 401 whose error message quotes the key, OpenAI-style and whole
  HtmlPage,   // a gateway's multi-line HTML error page echoing the header
  SseError,   // streams: an "error" event quoting the key; other requests succeed
};

std::string quoting_text() {
  return std::string("Incorrect API key provided: sk-proj-****jK5.\nYou sent Authorization: Bearer ") + kKey +
         "\n(key " + kKey + ")";
}

std::optional<FakeResponse> leaky_answer(Echo echo, const RecordedRequest& request) {
  auto body = request.json();
  const bool streamed = body.is_object() && body.value("stream", false);
  switch (echo) {
    case Echo::JsonError:
      return FakeResponse::error(401, quoting_text(), "invalid_request_error", "invalid_api_key");
    case Echo::HtmlPage: {
      FakeResponse page;
      page.status = 401;
      page.headers = {{"Content-Type", "text/html; charset=utf-8"}};
      page.body = "<html>\n<head><title>401 Authorization Required</title></head>\n<body>\n<pre>Authorization: Bearer " +
                  std::string(kKey) + "</pre>\n<p>key=" + kKey + "</p>\n</body>\n</html>\n";
      return page;
    }
    case Echo::SseError:
      if (streamed) {
        return FakeResponse::sse({"data: " + json{{"error", {{"message", quoting_text()}, {"type", "invalid_request_error"}}}}.dump() + "\n\n"});
      }
      if (request.path == "/v1/embeddings") return FakeResponse::embedding({1.0f, 0.0f});
      return FakeResponse::error(401, quoting_text(), "invalid_request_error", "invalid_api_key");
  }
  return std::nullopt;
}

class KeyLeaks : public quillo::testing::ProviderCoreTest {
 protected:
  void SetUp() override {
    ProviderCoreTest::SetUp();
    store_plain_key(kKey);
  }

  void execute(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(database_file().c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
  }
};

TEST_F(KeyLeaks, NoFailureEventOrLogLineCarriesAnyPieceOfTheKey) {
  // A conversation with two messages (enough for a memory) and one memory.
  auto conversation = page.call(*core, "create_conversation", {{"title", "Leaks"}});
  ASSERT_EQ(conversation["ok"], true) << conversation.dump();
  const std::string id = conversation["value"]["id"];
  execute("INSERT INTO messages (id, conversation_id, role, content, timestamp) VALUES "
          "('m1', '" + id + "', 'user', 'hello', 1), ('m2', '" + id + "', 'assistant', 'hi', 2)");
  execute("INSERT INTO memories (id, content, embedding, source_message_id, created_at, conversation_id, "
          "last_message_index, is_active) VALUES ('mem1', 'old', NULL, NULL, 3, '" + id + "', 1, 1)");

  const json turn{{"conversationId", id}, {"message", "Hi"}, {"model", "gpt-4o"}};
  const std::vector<std::pair<std::string, json>> commands = {
      {"send_message", turn},
      {"send_message_streaming", turn},
      {"send_message_with_images",
       {{"conversationId", id}, {"message", "Look"}, {"images", json::array({"data:image/png;base64,AA=="})}, {"model", "gpt-4o"}}},
      {"transcribe_audio", {{"audioBase64", "AAAA"}}},
      {"update_memory", {{"id", "mem1"}, {"content", "new text"}}},
      {"generate_memory", {{"conversationId", id}}},
  };

  for (Echo echo : {Echo::JsonError, Echo::HtmlPage, Echo::SseError}) {
    SCOPED_TRACE(static_cast<int>(echo));
    server.set_handler([echo](const RecordedRequest& request) { return leaky_answer(echo, request); });
    const std::size_t seen_before = page.messages().size();
    ::testing::internal::CaptureStdout();
    // With an error event in the stream the other requests succeed, so only
    // the streamed turn is run.
    std::vector<std::pair<std::string, json>> run;
    for (const auto& entry : commands) {
      if (echo != Echo::SseError || entry.first == "send_message_streaming") run.push_back(entry);
    }
    std::vector<json> replies;
    for (const auto& [command, args] : run) replies.push_back(page.call(*core, command, args));
    const std::string out = ::testing::internal::GetCapturedStdout();

    for (std::size_t i = 0; i < run.size(); ++i) {
      SCOPED_TRACE(run[i].first);
      EXPECT_EQ(replies[i]["ok"], false) << replies[i].dump();
      EXPECT_THAT(replies[i]["error"].get<std::string>(), ::testing::HasSubstr("***")) << "the failure still says what happened";
    }
    auto messages = page.messages();
    bool stream_error_seen = false;
    for (std::size_t i = seen_before; i < messages.size(); ++i) {
      const std::string text = messages[i].dump();
      EXPECT_EQ(leaked_run(text), "") << text;
      if (messages[i].value("event", "") == "stream_error") stream_error_seen = true;
    }
    if (echo == Echo::SseError) {
      EXPECT_TRUE(stream_error_seen) << "the streamed request reached the error event";
    }

    std::istringstream lines(out);
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
      EXPECT_EQ(leaked_run(line), "") << line;
      EXPECT_THAT(line, ::testing::StartsWith("[")) << "every line is one tagged line";
    }
    EXPECT_GT(count, 0u);
    EXPECT_THAT(out, ::testing::HasSubstr(echo == Echo::SseError ? "[STREAM ERROR] " : "[ERROR] OpenAI API call failed: "));
  }
}

}  // namespace
}  // namespace quillo::openai
