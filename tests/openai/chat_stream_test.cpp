#include "openai/chat_stream.h"

#include <gtest/gtest.h>

namespace quillo::openai {
namespace {

using Kind = StreamChunk::Kind;

TEST(ReadStreamChunk, FragmentsSkipsDoneAndFailures) {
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
  for (const char* data : {"{\"choices\":[", "not json", "42", "[1,2]", ""}) {
    auto chunk = read_stream_chunk(data);
    EXPECT_EQ(chunk.kind, Kind::Failure) << data;
    EXPECT_EQ(chunk.text.rfind("Stream error: invalid chunk", 0), 0u) << chunk.text;
  }
}

}  // namespace
}  // namespace quillo::openai
