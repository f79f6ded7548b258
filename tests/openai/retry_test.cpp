#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client_fixture.h"
#include "openai/retry.h"

namespace quillo::openai {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// A Backoff on a virtual clock that only moves when told to.
struct Schedule {
  std::chrono::steady_clock::time_point now{};
  double unit = 0.5;
  RetryClock clock{[this] { return now; }, [](milliseconds) {}, [this] { return unit; }};
};

TEST(Backoff, WaitsGrowByHalfAndAreRandomisedByHalfEitherWay) {
  const std::pair<double, std::vector<milliseconds>> cases[] = {
      {0.5, {500ms, 750ms, 1125ms, 1687ms}},
      {0.0, {250ms, 375ms, 562ms, 843ms}},
      {0.999999, {749ms, 1124ms, 1687ms, 2531ms}},
  };
  for (const auto& [unit, expected] : cases) {
    Schedule schedule;
    schedule.unit = unit;
    Backoff backoff({}, schedule.clock);
    std::vector<milliseconds> waits;
    for (std::size_t i = 0; i < expected.size(); ++i) waits.push_back(backoff.next_wait().value());
    EXPECT_EQ(waits, expected) << "random unit " << unit;
  }
}

TEST(Backoff, NoWaitExceedsSixtySeconds) {
  Schedule schedule;
  schedule.unit = 0.999999;  // the largest randomisation upwards
  Backoff backoff({}, schedule.clock);
  milliseconds longest{0};
  int at_cap = 0;
  for (int i = 0; i < 40; ++i) {
    auto wait = backoff.next_wait();
    ASSERT_TRUE(wait.has_value()) << "the clock has not moved, so no deadline";
    longest = std::max(longest, *wait);
    if (*wait == 60s) ++at_cap;
  }
  EXPECT_EQ(longest, 60s);
  EXPECT_GT(at_cap, 20);
}

TEST(Backoff, GivesUpRatherThanWaitPastNineHundredSeconds) {
  Schedule schedule;
  Backoff backoff({}, schedule.clock);
  schedule.now += 899'000ms;
  EXPECT_EQ(backoff.next_wait(), 500ms);  // ends at 899.5 s
  schedule.now += 300ms;
  EXPECT_EQ(backoff.next_wait(), std::nullopt);  // 750 ms more would end at 900.05 s
}

TEST(IsRetryable, OnlyRateLimitsThatAreNotAboutQuota) {
  EXPECT_TRUE(is_retryable(429, R"({"error":{"message":"Rate limit reached","type":"requests","code":"rate_limit_exceeded"}})"));
  EXPECT_TRUE(is_retryable(429, "Too many requests"));
  EXPECT_TRUE(is_retryable(429, ""));
  EXPECT_FALSE(is_retryable(429, R"({"error":{"message":"You exceeded your current quota","type":"insufficient_quota"}})"));
  EXPECT_FALSE(is_retryable(500, R"({"error":{"type":"server_error"}})"));
  EXPECT_FALSE(is_retryable(401, ""));
  EXPECT_FALSE(is_retryable(200, ""));
}

quillo::testing::FakeResponse rate_limited() {
  return quillo::testing::FakeResponse::error(429, "Rate limit reached for requests", "requests", "rate_limit_exceeded");
}

TEST_F(ClientTest, RateLimitedRequestsAreSentAgainAfterGrowingWaits) {
  server.enqueue(kChat, rate_limited());
  server.enqueue(kChat, rate_limited());
  server.enqueue(kChat, FakeResponse::chat("finally"));
  auto reply = client().send_chat_completion({{"user", "hi"}}, "gpt-4o");
  ASSERT_TRUE(reply.ok()) << reply.message();
  EXPECT_EQ(reply.value(), "finally");
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{500ms, 750ms}));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].body, requests[0].body);
}

// Every library-backed request follows the policy, including the multipart
// transcription, whose body must be rebuilt for each attempt.
TEST_F(ClientTest, EveryLibraryBackedRequestIsRetried) {
  server.enqueue(kEmbeddings, rate_limited());
  server.enqueue(kEmbeddings, FakeResponse::embedding({1.0f}));
  EXPECT_TRUE(client().generate_embedding("x").ok());

  server.enqueue(kTranscriptions, rate_limited());
  server.enqueue(kTranscriptions, FakeResponse::transcription("hi"));
  EXPECT_EQ(client().transcribe_audio("OggS audio").value(), "hi");
  auto uploads = server.requests(kTranscriptions);
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[1].form().at(0).data, "OggS audio");

  server.enqueue(kChat, rate_limited());
  server.enqueue(kChat, FakeResponse::chat("Hello"));
  EXPECT_TRUE(client().test_connection());
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{500ms, 500ms, 500ms}));
}

TEST_F(ClientTest, QuotaAndOtherErrorsFailAtOnce) {
  server.enqueue(kChat, FakeResponse::error(429, "You exceeded your current quota, please check your plan.",
                                            "insufficient_quota", "insufficient_quota"));
  server.enqueue(kChat, FakeResponse::error(500, "The server had an error", "server_error"));
  EXPECT_EQ(client().send_chat_completion({{"user", "hi"}}, "m").message(),
            "You exceeded your current quota, please check your plan.");
  EXPECT_EQ(client().send_chat_completion({{"user", "hi"}}, "m").message(), "The server had an error");
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_TRUE(waits.empty());
}

TEST_F(ClientTest, GivesUpAfterNineHundredSecondsWithTheLastFailure) {
  int attempts = 0;
  server.set_handler([&](const quillo::testing::RecordedRequest&) {
    ++attempts;
    return FakeResponse::error(429, "Rate limit reached, attempt " + std::to_string(attempts), "requests",
                               "rate_limit_exceeded");
  });
  auto reply = client().send_chat_completion({{"user", "hi"}}, "m");
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.message(), "Rate limit reached, attempt " + std::to_string(attempts));

  // The same schedule worked out by hand: 0.5 s growing 1.5-fold to 60 s,
  // stopping before a wait that would end past 900 s.
  std::vector<milliseconds> expected;
  double nominal = 500, total = 0;
  for (;;) {
    auto wait = milliseconds(static_cast<long long>(std::min(nominal, 60000.0)));
    if (total + wait.count() > 900000) break;
    expected.push_back(wait);
    total += wait.count();
    nominal = std::min(nominal * 1.5, 60000.0);
  }
  EXPECT_EQ(waits, expected);
  EXPECT_EQ(attempts, static_cast<int>(expected.size()) + 1);
  EXPECT_EQ(waits.back(), 60s);
  EXPECT_LE(now.time_since_epoch(), 900s);
  EXPECT_GT(now.time_since_epoch() + 60s, 900s);
}

TEST_F(ClientTest, StreamsAndTheImagesRequestAreNeverRetried) {
  server.set_default(kChat, rate_limited());
  std::vector<std::string> failures;
  ASSERT_TRUE(client()
                  .send_chat_completion_stream({{"user", "x"}}, "m",
                                               [&](StreamItem item) {
                                                 failures.push_back(item.ok() ? "fragment" : item.message());
                                                 return true;
                                               })
                  .ok());
  EXPECT_EQ(failures, (std::vector<std::string>{"Stream error: Invalid status code: 429 Too Many Requests"}));
  EXPECT_FALSE(client().send_chat_completion_with_images({}, "x", {}, "m").ok());
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_TRUE(waits.empty());
}

}  // namespace
}  // namespace quillo::openai
