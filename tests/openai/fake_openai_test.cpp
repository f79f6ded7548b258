// The fake provider's control protocol, which the end-to-end tests and later
// suites script it through.
#include "fake_openai/fake_openai.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "openai/http.h"

namespace quillo::testing {
namespace {

using json = nlohmann::ordered_json;
namespace http = quillo::openai::http;

// A bare GET, since the client only ever POSTs.
std::string get(std::uint16_t port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return "";
  }
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, got);
  ::close(fd);
  auto body = answer.find("\r\n\r\n");
  return body == std::string::npos ? "" : answer.substr(body + 4);
}

http::Response post(const std::string& url, const std::string& body, std::string key = "") {
  http::Request request{url, {{"Content-Type", "application/json"}}, body, {}};
  if (!key.empty()) request.headers.push_back({"Authorization", "Bearer " + key});
  auto response = http::post(request);
  EXPECT_TRUE(response.ok()) << response.message();
  return response.ok() ? response.value() : http::Response{};
}

TEST(FakeOpenAIControl, ScriptsQueuesDefaultsKeysAndReportsRequests) {
  FakeOpenAIServer server;
  server.enable_control(true);
  const std::string root = "http://127.0.0.1:" + std::to_string(server.port());

  auto scripted = post(root + "/_control/script", R"({
    "accepted_keys": ["sk-good"],
    "queue": {"/v1/chat/completions": [{"chat": "first"}, {"error": {"message": "slow down", "type": "requests"}, "status": 429}]},
    "defaults": {"/v1/chat/completions": {"chat": "always"}}
  })");
  EXPECT_EQ(scripted.status, 200) << scripted.body;

  auto chat = [&](const std::string& key) {
    return post(root + "/v1/chat/completions", R"({"model":"m","messages":[]})", key);
  };
  auto first = chat("sk-good");
  EXPECT_EQ(json::parse(first.body)["choices"][0]["message"]["content"], "first");
  EXPECT_EQ(chat("sk-good").status, 429);
  EXPECT_EQ(json::parse(chat("sk-good").body)["choices"][0]["message"]["content"], "always");
  auto refused = chat("sk-bad");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(json::parse(refused.body)["error"]["code"], "invalid_api_key");
  EXPECT_EQ(refused.body.find("sk-bad"), std::string::npos);

  auto requests = json::parse(get(server.port(), "/_control/requests"));
  ASSERT_EQ(requests.size(), 4u) << "control requests are not recorded";
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["path"], "/v1/chat/completions");
  EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer sk-good");
  EXPECT_EQ(requests[0]["json"].dump(), R"({"model":"m","messages":[]})");

  auto bad = post(root + "/_control/script", R"({"queue": {"/v1/embeddings": [{"status": "x"}]}, "reset": true})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(server.requests().size(), 4u) << "a refused script changes nothing";

  EXPECT_EQ(post(root + "/_control/reset", "").status, 200);
  EXPECT_EQ(get(server.port(), "/_control/requests"), "[]");
  EXPECT_EQ(chat("anything").status, 404) << "nothing scripted after a reset";
}

TEST(FakeOpenAIControl, ReportsMultipartParts) {
  FakeOpenAIServer server;
  server.enable_control(true);
  http::Request upload{"http://127.0.0.1:" + std::to_string(server.port()) + "/v1/audio/transcriptions",
                       {},
                       "",
                       {{"file", std::string("\x00\x01\r\n--", 6), "audio.ogg", "audio/ogg"}, {"model", "whisper-1", "", ""}}};
  server.enqueue("/v1/audio/transcriptions", FakeResponse::transcription("ok"));
  ASSERT_TRUE(http::post(upload).ok());
  auto form = json::parse(get(server.port(), "/_control/requests"))[0]["form"];
  ASSERT_EQ(form.size(), 2u);
  EXPECT_EQ(form[0]["name"], "file");
  EXPECT_EQ(form[0]["file_name"], "audio.ogg");
  EXPECT_EQ(form[0]["content_type"], "audio/ogg");
  EXPECT_EQ(form[0]["size"], 6);
  EXPECT_EQ(form[0]["data_base64"], "AAENCi0t");
  EXPECT_EQ(form[1]["name"], "model");
  EXPECT_EQ(form[1]["file_name"], nullptr);
  EXPECT_EQ(form[1]["text"], "whisper-1");
}

}  // namespace
}  // namespace quillo::testing
