// A client pointed at a fake provider, with a virtual clock so that
// rate-limit waits are recorded instead of slept.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fake_openai/fake_openai.h"
#include "openai/openai_client.h"

namespace quillo::openai {

class ClientTest : public ::testing::Test {
 protected:
  using json = nlohmann::ordered_json;
  using FakeResponse = quillo::testing::FakeResponse;

  static constexpr const char* kChat = "/v1/chat/completions";
  static constexpr const char* kEmbeddings = "/v1/embeddings";
  static constexpr const char* kTranscriptions = "/v1/audio/transcriptions";

  ClientOptions options() {
    ClientOptions options;
    options.base_url = server.base_url();
    options.clock.now = [this] { return now; };
    options.clock.sleep = [this](std::chrono::milliseconds wait) {
      waits.push_back(wait);
      now += wait;
    };
    options.clock.random_unit = [this] { return random_unit; };
    options.log = [this](std::string_view line) { log.emplace_back(line); };
    return options;
  }

  OpenAIClient client(std::string key = "sk-test") { return OpenAIClient(std::move(key), options()); }

  // The one request the server got (fails the test if it got another count).
  quillo::testing::RecordedRequest only_request() {
    auto all = server.requests();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? quillo::testing::RecordedRequest{} : all.front();
  }

  quillo::testing::FakeOpenAIServer server;
  std::chrono::steady_clock::time_point now{};
  double random_unit = 0.5;  // no randomisation: every wait is the nominal one
  std::vector<std::chrono::milliseconds> waits;
  std::vector<std::string> log;
};

}  // namespace quillo::openai
