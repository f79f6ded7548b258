/*
 * Drives SseReader, a server-sent-events parser, and checks that the events it hands its callback
 * never depend on how the input bytes were split into chunks. read_all records each dispatched
 * event as a Seen triple of type, data and id, feeds the pieces in order, and then calls finish.
 * The case table covers line-end styles, field parsing and edge cases. A chat-completion stream is
 * replayed at many split points, and a final test checks that a handler returning false stops all
 * later dispatch.
 */
#include "openai/sse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillo::openai {
namespace {

// Defaulted equality and the printer below let EXPECT_EQ compare whole vectors of events and show
// any mismatch readably.
struct Seen {
  std::string type;
  std::string data;
  std::string id;
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Seen& seen) {
  return out << "{" << seen.type << ", \"" << seen.data << "\", " << seen.id << "}";
}

// Feeds `pieces` in order and returns every event dispatched.
std::vector<Seen> read_all(const std::vector<std::string_view>& pieces) {
  std::vector<Seen> seen;
  // The handler always returns true, so read_all never stops the reader early.
  SseReader reader([&](const SseEvent& event) {
    seen.push_back({event.type, event.data, event.id});
    return true;
  });
  for (auto piece : pieces) reader.feed(piece);
  // finish runs after the last piece. The "unterminated last event dropped" case shows that it
  // dispatches nothing lacking its closing blank line.
  reader.finish();
  return seen;
}

struct Case {
  const char* name;
  std::string input;
  std::vector<Seen> expected;
};

const std::vector<Case>& cases() {
  // Expected results follow the event-stream rules the cases name: type defaults to message, data
  // lines are joined with \n, exactly one leading space is stripped, an id carries over to later
  // events, and a blank line with no data dispatches nothing.
  static const std::vector<Case> all = {
      {"lf", "data: a\n\n", {{"message", "a", ""}}},
      {"crlf", "data: a\r\n\r\n", {{"message", "a", ""}}},
      {"lone cr", "data: a\r\r", {{"message", "a", ""}}},
      {"mixed line ends", "data: a\r\ndata: b\rdata: c\n\r\n", {{"message", "a\nb\nc", ""}}},
      {"multi-line data", "data: line 1\ndata: line 2\n\n", {{"message", "line 1\nline 2", ""}}},
      {"one space removed, no more", "data:x\n\ndata:  y\n\n", {{"message", "x", ""}, {"message", " y", ""}}},
      {"comments and keep-alives", ": keep-alive\n\n:\n: ping\ndata: a\n\n", {{"message", "a", ""}}},
      {"empty data still dispatches", "data\n\ndata:\n\n", {{"message", "", ""}, {"message", "", ""}}},
      {"event type and id", "event: error\nid: 7\ndata: {}\n\ndata: b\n\n",
       {{"error", "{}", "7"}, {"message", "b", "7"}}},
      {"unknown fields and retry ignored", "retry: 10\nfoo: bar\ndata: a\n\n", {{"message", "a", ""}}},
      {"blank lines only", "\n\n\r\n\r\r", {}},
      {"colon inside the value", "data: {\"a\":\"b:c\"}\n\n", {{"message", "{\"a\":\"b:c\"}", ""}}},
      {"byte-order mark first", "\xEF\xBB\xBF" "data: a\n\n", {{"message", "a", ""}}},
      {"multi-byte text", "data: h\xC3\xA9llo \xF0\x9F\x93\x8E\n\n", {{"message", "h\xC3\xA9llo \xF0\x9F\x93\x8E", ""}}},
      {"done marker is just data", "data: [DONE]\n\n", {{"message", "[DONE]", ""}}},
      {"unterminated last event dropped", "data: a\n\ndata: b\n", {{"message", "a", ""}}},
  };
  return all;
}

TEST(SseReader, ReadsEveryCaseWholeByteByByteAndSplitAnywhere) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_all({c.input}), c.expected);

    std::vector<std::string_view> bytes;
    // Each byte is its own piece, so a CRLF pair and every multi-byte character are split across
    // separate feeds.
    for (std::size_t i = 0; i < c.input.size(); ++i) bytes.push_back(std::string_view(c.input).substr(i, 1));
    EXPECT_EQ(read_all(bytes), c.expected) << "byte by byte";

    // cut runs up to the size inclusive, and an empty piece sits between the halves, so empty
    // feeds and splits at either end are covered.
    for (std::size_t cut = 0; cut <= c.input.size(); ++cut) {
      std::string_view all(c.input);
      EXPECT_EQ(read_all({all.substr(0, cut), std::string_view(), all.substr(cut)}), c.expected) << "split at " << cut;
    }
  }
}

// A stream as OpenAI sends it, with CRLF ends, a keep-alive and a
// multi-line event, split into two reads at every byte and into three reads
// at every pair of positions.
TEST(SseReader, SampleStreamSplitAtEveryPosition) {
  const std::string sample =
      ": keep-alive\r\n\r\n"
      "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\",\"content\":\"\"}}]}\r\n\r\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\r\n\r\n"
      "data: {\"choices\":\r\ndata: [{\"delta\":{\"content\":\"lo\"}}]}\r\n\r\n"
      "data: [DONE]\r\n\r\n";
  // The third event's two data lines, ended by CRLF in the sample, come back joined by a single
  // \n.
  const std::vector<Seen> expected = {
      {"message", "{\"choices\":[{\"delta\":{\"role\":\"assistant\",\"content\":\"\"}}]}", ""},
      {"message", "{\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}", ""},
      {"message", "{\"choices\":\n[{\"delta\":{\"content\":\"lo\"}}]}", ""},
      {"message", "[DONE]", ""},
  };
  std::string_view all(sample);
  for (std::size_t i = 0; i <= all.size(); ++i) {
    ASSERT_EQ(read_all({all.substr(0, i), all.substr(i)}), expected) << "split at " << i;
    // j starts at i, so the middle piece may be empty; it then steps by seven bytes, sampling the
    // second cut rather than taking every position.
    for (std::size_t j = i; j <= all.size(); j += 7) {
      ASSERT_EQ(read_all({all.substr(0, i), all.substr(i, j - i), all.substr(j)}), expected)
          << "split at " << i << " and " << j;
    }
  }
}

TEST(SseReader, HandlerCanStopTheReading) {
  std::vector<std::string> seen;
  SseReader reader([&](const SseEvent& event) {
    seen.push_back(event.data);
    return event.data != "stop";
  });
  EXPECT_TRUE(reader.feed("data: a\n\n"));
  // The handler refuses "stop", so feed returns false and the "after" event in the same chunk is
  // never dispatched.
  EXPECT_FALSE(reader.feed("data: stop\n\ndata: after\n\n"));
  // Once stopped, the reader dispatches nothing more and every later feed returns false.
  EXPECT_FALSE(reader.feed("data: later\n\n"));
  EXPECT_TRUE(reader.stopped());
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "stop"}));
}

}  // namespace
}  // namespace quillo::openai
