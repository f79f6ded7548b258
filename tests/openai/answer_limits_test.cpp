// Hostile provider answers: lines that never end, huge error bodies and
// content encodings nobody asked for end as bounded failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "client_fixture.h"
#include "common/utf8.h"
#include "openai/http.h"
#include "openai/sse.h"
#include "openai/text.h"

namespace quillo::openai {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Items {
  std::vector<std::string> fragments;
  std::vector<std::string> failures;
};

// Returning true means the test never stops the stream itself. The lambda holds a reference, so
// the Items it fills must outlive the call.
StreamConsumer collect_into(Items& into) {
  return [&into](StreamItem item) {
    if (item.ok()) {
      into.fragments.push_back(item.value());
    } else {
      into.failures.push_back(item.message());
    }
    return true;
  };
}

// 1 << 20 is 1048576 bytes of 'x'.
const std::string kMegabyte(std::size_t{1} << 20, 'x');

TEST_F(ClientTest, HostileStreamsEndAsOneBoundedFailure) {
  struct Case {
    const char* name;
    FakeResponse response;
    std::string failure;
  };
  // This stream is otherwise well formed; only the gzip header, which the client never asked for,
  // should make it fail.
  FakeResponse gzip = FakeResponse::chat_stream({"hello"});
  gzip.headers.emplace_back("Content-Encoding", "gzip");
  // 17 pieces of 1 MB: one line that never ends, or one event whose data
  // lines never close it.
  std::vector<std::string> endless_line{"data: "};
  std::vector<std::string> endless_event;
  // 17 pieces of 1 MiB make 17 MiB, above the 16 MB limit. In endless_event each data line ends
  // after about 1 MiB, yet the expected failure is the same, so the limit also covers an event
  // that never closes.
  for (int i = 0; i < 17; ++i) {
    endless_line.push_back(kMegabyte);
    endless_event.push_back("data: " + kMegabyte + "\n");
  }
  const Case cases[] = {
      {"unrequested gzip", gzip,
       "Stream error: The server sent its answer in an encoding that was not asked for: gzip"},
      {"a line that never ends", FakeResponse::sse(endless_line),
       "Stream error: A line of the answer is longer than 16 MB"},
      {"an event that never ends", FakeResponse::sse(endless_event),
       "Stream error: A line of the answer is longer than 16 MB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reset gives each case only its own scripted answer.
    server.reset();
    server.enqueue(kChat, c.response);
    Items got;
    // Starting the stream still succeeds, because every one of these failures arrives as a stream
    // item.
    ASSERT_TRUE(client().send_chat_completion_stream({{"user", "x"}}, "m", collect_into(got)).ok());
    // At most an opening empty fragment may come before the failure is noticed, and no content
    // ever does.
    EXPECT_TRUE(got.fragments.empty() || got.fragments == std::vector<std::string>{""});
    EXPECT_EQ(got.failures, std::vector<std::string>{c.failure});
  }
}

TEST_F(ClientTest, LongLinesWithinTheLimitAndIdentityEncodingStillPass) {
  // At 4 MiB this line is well under the 16 MB limit.
  const std::string four_megabytes(std::size_t{4} << 20, 'y');
  FakeResponse big = FakeResponse::chat_stream({four_megabytes, "!"});
  big.headers.emplace_back("Content-Encoding", "identity");
  server.enqueue(kChat, big);
  Items got;
  ASSERT_TRUE(client().send_chat_completion_stream({{"user", "x"}}, "m", collect_into(got)).ok());
  // gtest builds the streamed message only when the check fails, that is, only when failures is
  // non-empty, so front() is never called on an empty vector.
  EXPECT_TRUE(got.failures.empty()) << got.failures.front();
  // The leading empty fragment comes first, before the two scripted contents.
  EXPECT_EQ(got.fragments, (std::vector<std::string>{"", four_megabytes, "!"}));
}

TEST_F(ClientTest, AnErrorBodyIsReadUpToItsCapAndTheFailureTextIsCutOnACharacter) {
  FakeResponse huge;
  huge.status = 502;
  huge.headers = {{"Content-Type", "text/html"}};
  // The body is 6 bytes of tag plus 20 MiB, far above the error-body cap.
  huge.body = "<html>" + std::string(std::size_t{20} << 20, 'x');

  // http::post is called directly, without the client, to see the raw body and its cap.
  auto raw = http::post({server.base_url() + "/chat/completions", {}, "{}", {}});
  // Nothing scripted yet: the fake's own small 404 comes back whole.
  ASSERT_TRUE(raw.ok()) << raw.message();
  EXPECT_EQ(raw.value().status, 404);

  server.enqueue(kChat, huge);
  raw = http::post({server.base_url() + "/chat/completions", {}, "{}", {}});
  ASSERT_TRUE(raw.ok()) << raw.message();
  EXPECT_EQ(raw.value().status, 502);
  // The body is cut to exactly the cap rather than read whole.
  EXPECT_EQ(raw.value().body.size(), http::kMaxErrorBodyBytes);

  // Every operation's failure text, from a huge body or a long message of
  // two-byte characters, stays within the display limit and valid UTF-8.
  std::string accents;
  // 5000 two-byte sequences make 10000 bytes, so a cut in the wrong place would split a character.
  for (int i = 0; i < 5000; ++i) accents += "\xC3\xA9";
  using Operation = std::function<std::string(const OpenAIClient&)>;
  const std::pair<const char*, Operation> operations[] = {
      {"chat", [](const OpenAIClient& c) { return c.send_chat_completion({{"user", "x"}}, "m").message(); }},
      {"embedding", [](const OpenAIClient& c) { return c.generate_embedding("x").message(); }},
      {"images",
       [](const OpenAIClient& c) { return c.send_chat_completion_with_images({}, "x", {}, "m").message(); }},
  };
  for (const auto& [name, operation] : operations) {
    SCOPED_TRACE(name);
    // Each operation faces both the huge HTML page and a long JSON error message.
    for (const auto& answer : {huge, FakeResponse::error(400, accents, "invalid_request_error")}) {
      server.reset();
      // Both paths get the same answer, so the outcome does not depend on which endpoint an
      // operation calls.
      server.set_default(kChat, answer);
      server.set_default(kEmbeddings, answer);
      const std::string failure = operation(client());
      EXPECT_LE(failure.size(), kMaxFailureTextBytes);
      // The text must end close to the cap, not far below it: it is trimmed back only to a
      // character boundary.
      EXPECT_GT(failure.size(), kMaxFailureTextBytes - 8);
      EXPECT_TRUE(is_valid_utf8(failure));
      // Every shortened text ends in the same three-byte marker.
      EXPECT_THAT(failure, ::testing::EndsWith("\xE2\x80\xA6"));
    }
  }
}

TEST_F(ClientTest, AWholeAnswerInAnUnrequestedEncodingIsAFailure) {
  FakeResponse gzip = FakeResponse::chat("hello");
  // The check ignores case: "GZIP" is refused too, and the message repeats the header exactly as
  // it was sent.
  gzip.headers.emplace_back("Content-Encoding", "GZIP");
  server.enqueue(kChat, gzip);
  auto reply = client().send_chat_completion({{"user", "x"}}, "m");
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.message(), "The server sent its answer in an encoding that was not asked for: GZIP");
}

TEST(FailureText, ShortTextsStayAndLongOnesAreCutBeforeACharacter) {
  // A text at or under the limit is returned unchanged; "exactly10!" is 10 bytes against a limit
  // of 10.
  EXPECT_EQ(shorten_failure_text("short", 10), "short");
  EXPECT_EQ(shorten_failure_text("exactly10!", 10), "exactly10!");
  // "ab" + "é" (2 bytes) + ...: 6 bytes leave 3 for text, which would split "é".
  EXPECT_EQ(shorten_failure_text("ab\xC3\xA9" "cdef", 6), "ab\xE2\x80\xA6");
  // 7 bytes minus the 3-byte marker leave 4 bytes, "abcd", for a result of exactly 7 bytes.
  EXPECT_EQ(shorten_failure_text("abcdefgh", 7), "abcd\xE2\x80\xA6");
}

TEST(SseLimit, ALineAtTheLimitPassesAndOneByteMoreStopsTheReader) {
  std::vector<std::string> events;
  // The second argument sets the line limit to 16 bytes.
  SseReader reader([&](const SseEvent& event) {
    events.push_back(event.data);
    return true;
  }, 16);
  // "data: " (6 bytes) plus 10 digits makes exactly 16 bytes, which the reader accepts.
  EXPECT_TRUE(reader.feed("data: 0123456789\n\n"));  // 16 bytes
  ASSERT_EQ(events, std::vector<std::string>{"0123456789"});
  EXPECT_TRUE(reader.feed("data: 01234"));
  // 11 buffered bytes plus these 6 make 17, one more than the limit. feed returns false.
  EXPECT_FALSE(reader.feed("567890"));
  EXPECT_TRUE(reader.overflowed());
  // Once it has overflowed, the reader refuses further input, even the blank line that would end
  // the event, so no second event is delivered.
  EXPECT_FALSE(reader.feed("\n\n"));
  EXPECT_EQ(events.size(), 1u);
}

}  // namespace
}  // namespace quillo::openai
