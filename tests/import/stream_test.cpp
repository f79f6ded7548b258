// The conversations file as a stream: repairs of damaged text, one object
// at a time, bounds, and errors that keep what came before.
#include <gtest/gtest.h>

#include <cstring>
#include <istream>
#include <memory>

#include "import/conversation_stream.h"
#include "import/json_source.h"

namespace quillo::import {
namespace {

using json = nlohmann::json;

// Wraps the whole text as a byte source that hands out at most size bytes per call and 0 once
// everything is given out. The text and the read position sit in shared pointers, so every copy of
// the returned callable advances the same position.
ByteSource from_text(std::string text) {
  auto data = std::make_shared<std::string>(std::move(text));
  auto at = std::make_shared<std::size_t>(0);
  return [data, at](char* buffer, std::size_t size) -> Result<std::size_t> {
    // The position never passes the text's size, so this subtraction cannot wrap; at the end n is
    // 0 and the copy moves nothing.
    const std::size_t n = std::min(size, data->size() - *at);
    std::memcpy(buffer, data->data() + *at, n);
    *at += n;
    return n;
  };
}

struct Read {
  std::vector<json> conversations;
  // Starts as an error, so a Read whose stream was never read cannot pass as a success.
  Result<StreamOutcome> outcome = make_error("not run");
  std::uint64_t repairs = 0;
};

// The default chunk is 1 << 16 = 65536 bytes per pull from the source.
Read read_all(const std::string& text, std::size_t chunk = 1 << 16, StreamLimits limits = {}) {
  // The buffer must outlive the istream that reads through it. Both live until the function
  // returns, and the repair count is read only after the whole stream is consumed.
  RepairingStreamBuffer buffer(from_text(text), chunk);
  std::istream in(&buffer);
  Read read;
  read.outcome = read_conversation_stream(
      in, [&](json&& c) { read.conversations.push_back(std::move(c)); return true; }, limits);
  read.repairs = buffer.repairs();
  return read;
}

// Damaged text inside strings is replaced, whatever the chunk size cuts
// through, and the conversations after it are still read.
TEST(ImportStream, RepairsMalformedUtf8AndLoneSurrogatesAcrossChunkBoundaries) {
  const std::string text =
      "[{\"id\":\"a\",\"t\":\"caf\xC3\xA9 bad\xFF\xFE end \xE2\x82\"},"
      "{\"id\":\"b\",\"t\":\"half \\ud83d pair \\ud83d\\ude00 low \\udc00 \\ud83d\\u0041 \xF0\x9F\x98\x80\"},"
      "{\"id\":\"c\",\"t\":\"tail\\ud83d\"}]";
  for (std::size_t chunk : {1u, 2u, 3u, 5u, 7u, 64u, 65536u}) {
    SCOPED_TRACE(chunk);
    auto read = read_all(text, chunk);
    ASSERT_TRUE(read.outcome.ok()) << read.outcome.message();
    ASSERT_EQ(read.conversations.size(), 3u);
    EXPECT_EQ(read.conversations[0]["t"], "caf\xC3\xA9 bad\xEF\xBF\xBD\xEF\xBF\xBD end \xEF\xBF\xBD");
    EXPECT_EQ(read.conversations[1]["t"],
              "half \xEF\xBF\xBD pair \xF0\x9F\x98\x80 low \xEF\xBF\xBD \xEF\xBF\xBD" "A \xF0\x9F\x98\x80");
    EXPECT_EQ(read.conversations[2]["t"], "tail\xEF\xBF\xBD");
    // Seven spots are replaced: three in the first text, three in the second and one in the third,
    // each one three-byte sequence in the expected strings.
    EXPECT_EQ(read.repairs, 7u);
  }
}

TEST(ImportStream, SkipsOversizedConversationsAndItemsThatAreNotObjects) {
  // Two 5000-byte strings put the "big" object above the 4096-byte limit set below, and 100-byte
  // chunks make it span many reads.
  const std::string big(5000, 'x');
  const std::string text = "[{\"id\":\"small\"}, 5, [1,2], {\"id\":\"big\",\"text\":\"" + big +
                           "\",\"more\":{\"deep\":[\"" + big + "\"]}}, {\"id\":\"after\"}]";
  StreamLimits limits;
  limits.max_conversation_bytes = 4096;
  auto read = read_all(text, 100, limits);
  ASSERT_TRUE(read.outcome.ok()) << read.outcome.message();
  ASSERT_EQ(read.conversations.size(), 2u);
  EXPECT_EQ(read.conversations[0]["id"], "small");
  EXPECT_EQ(read.conversations[1]["id"], "after");
  EXPECT_EQ(read.outcome.value().too_large, 1u);
  // The number 5 and the list [1,2] count as not objects, and reading goes on past all three
  // skipped items to "after".
  EXPECT_EQ(read.outcome.value().not_objects, 2u);
}

// A file cut in the middle: the conversations before the cut are handed on,
// then a clear error.
TEST(ImportStream, ErrorsKeepWhatCameBefore) {
  // Each case gives the text, how many conversations reach the consumer before the error, and a
  // piece of the error message. The cut file and the trailing text first deliver their one whole
  // object, and the default limits refuse 100 open brackets.
  const std::vector<std::tuple<std::string, std::size_t, std::string>> cases = {
      {"[{\"id\":\"a\"},{\"id\":\"b\",\"x\":[1,2", 1, "not valid JSON"},
      {"{\"id\":\"a\"}", 0, "does not hold a list of conversations"},
      {"\"just text\"", 0, "does not hold a list of conversations"},
      {"[{\"id\":\"a\"}] trailing", 1, "not valid JSON"},
      {std::string(100, '[') + std::string(100, ']'), 0, "nests deeper"},
  };
  for (const auto& [text, delivered, error] : cases) {
    SCOPED_TRACE(text.substr(0, 40));
    // Three-byte chunks make every error case cross chunk boundaries as well.
    auto read = read_all(text, 3);
    EXPECT_EQ(read.conversations.size(), delivered);
    ASSERT_FALSE(read.outcome.ok());
    EXPECT_NE(read.outcome.message().find(error), std::string::npos) << read.outcome.message();
  }
}

TEST(ImportStream, ConsumerStopsTheReading) {
  int seen = 0;
  RepairingStreamBuffer buffer(from_text("[{\"id\":1},{\"id\":2},{\"id\":3}]"));
  std::istream in(&buffer);
  // The callback returns true for the first object (seen 1) and false for the second (seen 2). The
  // third is never delivered, and the outcome is a success marked stopped.
  auto outcome = read_conversation_stream(in, [&](json&&) { return ++seen < 2; });
  ASSERT_TRUE(outcome.ok());
  EXPECT_TRUE(outcome.value().stopped);
  EXPECT_EQ(seen, 2);
}

}  // namespace
}  // namespace quillo::import
