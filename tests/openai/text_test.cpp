/*
 * Table tests for three text helpers. decode_base64 accepts only the standard alphabet with exact
 * padding and reports the first bad byte by value and zero-based offset, for example the space in
 * "TW Fu" at offset 2. trim_unicode_whitespace strips Unicode white space from both ends only.
 * body_as_text turns a body into UTF-8 using the charset in its content type.
 */
#include "openai/text.h"

#include <gtest/gtest.h>

namespace quillo::openai {
namespace {

TEST(DecodeBase64, StrictStandardAlphabetWithPadding) {
  struct Case {
    std::string input;
    std::string decoded;  // when `error` is empty
    std::string error;
  };
  // Length must be a multiple of four. A single character is a length error, while two or three
  // characters, or padding beyond what the length needs, are padding errors. "TR==" and "TWF=" are
  // refused because their last symbol carries bits that the padding would throw away.
  const Case cases[] = {
      {"", "", ""},
      {"TWFu", "Man", ""},
      {"TWE=", "Ma", ""},
      {"TQ==", "M", ""},
      {"AP/+", std::string("\x00\xff\xfe", 3), ""},
      {"TWE", "", "Invalid padding"},
      {"TQ", "", "Invalid padding"},
      {"TQ=", "", "Invalid padding"},
      {"TWE==", "", "Invalid padding"},
      {"TWFu====", "", "Invalid padding"},
      {"T", "", "Invalid input length"},
      {"data:audio/webm;base64,TWFu", "", "Invalid symbol 58, offset 4."},
      {"TW Fu", "", "Invalid symbol 32, offset 2."},
      {"TWFu\n", "", "Invalid symbol 10, offset 4."},
      {"TW=u", "", "Invalid symbol 61, offset 2."},
      {"-_8=", "", "Invalid symbol 45, offset 0."},
      {"TR==", "", "Invalid last symbol 82, offset 1."},
      {"TWF=", "", "Invalid last symbol 70, offset 2."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto result = decode_base64(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(result.ok()) << result.message();
      EXPECT_EQ(result.value(), c.decoded);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.message(), c.error);
    }
  }
}

TEST(TrimUnicodeWhitespace, RemovesEveryKindFromBothEndsOnly) {
  // The zero-width space case shows that only characters Unicode counts as white space are
  // trimmed, and an all-white input trims to empty.
  const std::pair<std::string, std::string> cases[] = {
      {"  sk-abc  ", "sk-abc"},
      {"\t\r\n\v\fsk-abc\n", "sk-abc"},
      {"\xC2\xA0sk-abc\xE3\x80\x80", "sk-abc"},           // NBSP, ideographic space
      {"\xE2\x80\xA8sk\xE2\x80\x83" "abc\xC2\x85", "sk\xE2\x80\x83" "abc"},  // inner em space stays
      {"sk abc", "sk abc"},
      {" \xE2\x80\x8B ", "\xE2\x80\x8B"},  // zero-width space is not white space
      {"   ", ""},
      {"", ""},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(trim_unicode_whitespace(input), expected) << input;
}

TEST(BodyAsText, FollowsTheDeclaredCharsetAndNeverYieldsBadUtf8) {
  EXPECT_EQ(body_as_text("caf\xC3\xA9", "application/json"), "caf\xC3\xA9");
  // A Latin-1 charset, quoted or not and under either name, maps byte E9 to its two-byte UTF-8
  // form.
  EXPECT_EQ(body_as_text("caf\xE9", "text/plain; charset=ISO-8859-1"), "caf\xC3\xA9");
  EXPECT_EQ(body_as_text("caf\xE9", "text/plain; charset=\"latin1\""), "caf\xC3\xA9");
  // Bytes that are not valid UTF-8 each become U+FFFD, including a sequence cut off at the end of
  // the body.
  EXPECT_EQ(body_as_text("a\xFF" "b\xC3", "text/plain; charset=utf-8"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  EXPECT_EQ(body_as_text("", ""), "");
}

}  // namespace
}  // namespace quillo::openai
