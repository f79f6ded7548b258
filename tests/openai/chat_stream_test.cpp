#include "openai/chat_stream.h"

#include <gtest/gtest.h>

#include "openai/provider_json.h"

namespace quillo::openai {
namespace {

using Kind = StreamChunk::Kind;

TEST(ReadStreamChunk, FragmentsSkipsDoneAndFailures) {
  // Only the first choice's content is read. An empty string is still a fragment, while missing,
  // null or non-string content, or choices that are not an array, are skipped. An error that is
  // not an object is quoted as its JSON dump.
  const std::tuple<const char*, Kind, std::string> cases[] = {
      {R"([DONE])", Kind::Done, ""},
      {R"({"choices":[{"index":0,"delta":{"role":"assistant","content":""}}]})", Kind::Fragment, ""},
      {R"({"choices":[{"delta":{"content":"Hi \u00e9"}},{"delta":{"content":"second choice"}}]})", Kind::Fragment,
       "Hi \xC3\xA9"},
      {R"({"choices":[]})", Kind::Skip, ""},
      {R"({"id":"x","usage":{"total_tokens":3}})", Kind::Skip, ""},
      {R"({"choices":[{"delta":{}}]})", Kind::Skip, ""},
      {R"({"choices":[{"delta":{"content":null}}]})", Kind::Skip, ""},
      {R"({"choices":[{"delta":{"content":5}}]})", Kind::Skip, ""},
      {R"({"choices":"none"})", Kind::Skip, ""},
      {R"({"error":{"message":"The server had an error","type":"server_error"}})", Kind::Failure,
       "Stream error: The server had an error"},
      {R"({"error":"overloaded"})", Kind::Failure, R"(Stream error: "overloaded")"},
  };
  for (const auto& [data, kind, text] : cases) {
    SCOPED_TRACE(data);
    auto chunk = read_stream_chunk(data);
    EXPECT_EQ(chunk.kind, kind);
    EXPECT_EQ(chunk.text, text);
  }
}

TEST(ReadStreamChunk, UndecodableDataIsAFailure) {
  // Truncated JSON, non-JSON, a bare number, an array and empty data all fail with the same
  // prefix.
  for (const char* data : {"{\"choices\":[", "not json", "42", "[1,2]", ""}) {
    auto chunk = read_stream_chunk(data);
    EXPECT_EQ(chunk.kind, Kind::Failure) << data;
    // rfind from position 0 returns 0 only when the text starts with the prefix.
    EXPECT_EQ(chunk.text.rfind("Stream error: invalid chunk", 0), 0u) << chunk.text;
  }
}

TEST(RepairSurrogateEscapes, ReplacesOnlyHalvesWithoutPartnerAndNotesTheEdges) {
  const struct {
    const char* json;
    const char* repaired;  // "" when the text stands as it is
    // These hold the index of each string, keys included, that ends in an unpaired high half or
    // starts with an unpaired low half. In the last case the strings are numbered 0 to 3, so the
    // key and the array string give high {0, 3} and the value gives low {1}.
    std::vector<std::size_t> trailing_high;
    std::vector<std::size_t> leading_low;
  } cases[] = {
      {R"({"a":"\ud83d\ude00"})", "", {}, {}},
      {R"({"a":"\uD83D\uDE00 \u00e9 \\ud83d"})", "", {}, {}},  // an escaped backslash, then text
      {R"({"a":"x\ud83d"})", R"({"a":"x\uFFFD"})", {1}, {}},
      {R"({"a":"\ude00x"})", R"({"a":"\uFFFDx"})", {}, {1}},
      {R"({"a":"x\ud83dy\ude00z"})", R"({"a":"x\uFFFDy\uFFFDz"})", {}, {}},
      {R"({"\ud83d":"\ude00","b":["\ud83d\ud83d"]})", R"({"\uFFFD":"\uFFFD","b":["\uFFFD\uFFFD"]})", {0, 3}, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto repaired = repair_surrogate_escapes(c.json);
    // changed is set only when an escape was replaced. An escaped backslash followed by "ud83d" is
    // plain text, not an escape.
    EXPECT_EQ(repaired.changed, std::string(c.repaired) != "");
    if (repaired.changed) {
      EXPECT_EQ(repaired.text, c.repaired);
    }
    std::vector<std::size_t> high, low;
    for (const auto& edge : repaired.trailing_high) high.push_back(edge.string_index);
    for (const auto& edge : repaired.leading_low) low.push_back(edge.string_index);
    EXPECT_EQ(high, c.trailing_high);
    EXPECT_EQ(low, c.leading_low);
    // The provider parser accepts every original text, lone halves included.
    EXPECT_TRUE(parse_provider_json(c.json).ok());
  }
}

TEST(ReadStreamChunk, HandsTheContentsEdgeHalvesToTheJoiner) {
  // Lone halves in "role" and in the top-level "x" are replaced in place. Only the content's
  // trailing high half is held back and reported, leaving the text "ab".
  auto first = read_stream_chunk(R"({"choices":[{"delta":{"role":"\ud83d","content":"ab\ud83d"}}],"x":"\ude00"})");
  ASSERT_EQ(first.kind, Kind::Fragment);
  EXPECT_EQ(first.text, "ab");
  EXPECT_EQ(first.trailing_high.value_or(0), 0xD83D);
  EXPECT_FALSE(first.leading_low);
  // Only the first choice counts: its leading low half is reported, and its text is "c".
  auto second = read_stream_chunk(R"({"choices":[{"delta":{"content":"\ude00c"}},{"delta":{"content":"\ude00"}}]})");
  ASSERT_EQ(second.kind, Kind::Fragment);
  EXPECT_EQ(second.text, "c");
  EXPECT_EQ(second.leading_low.value_or(0), 0xDE00);

  SurrogateJoiner joiner;
  // The joiner returns "ab" and keeps the high half. With the second chunk it puts the completed
  // pair before "c", and finish has nothing left over to return.
  EXPECT_EQ(joiner.take(first), "ab");
  EXPECT_EQ(joiner.take(second), "\xF0\x9F\x98\x80" "c");
  EXPECT_EQ(joiner.finish(), "");

  // A half elsewhere in the chunk is U+FFFD there, and never a failure.
  auto elsewhere = read_stream_chunk(R"({"choices":[{"delta":{"content":"a\ud83db"}}]})");
  EXPECT_EQ(elsewhere.kind, Kind::Fragment);
  EXPECT_EQ(elsewhere.text, "a\xEF\xBF\xBD" "b");
  auto error = read_stream_chunk(R"({"error":{"message":"bad \ud83d"}})");
  EXPECT_EQ(error.kind, Kind::Failure);
  EXPECT_EQ(error.text, "Stream error: bad \xEF\xBF\xBD");
}

}  // namespace
}  // namespace quillo::openai
