/*
 * Checks the UTF-8 helpers: validity of byte strings, trimming of white space at the two ends
 * only, with inner and malformed bytes kept, and byte-limited prefixes that never cut a character.
 */
#include "common/utf8.h"

#include <gtest/gtest.h>

namespace quillo {
namespace {

TEST(Utf8, Validity) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {{"plain", true},          {"h\xC3\xA9", true},         {"\xF0\x9F\x93\x8E", true},
                        {"\xC3", false},           {"\xC0\xAF", false},         {"\xED\xA0\x80", false},
                        {"\xF4\x90\x80\x80", false}, {"\x80", false},          {"", true},
                        {"\xE2\x82", false},       {"ok\xF8\x88\x80\x80\x80", false}};
  // The empty string counts as valid, and one bad sequence after valid text makes the whole string
  // invalid.
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(Utf8, TrimsUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string sent;
    std::string kept;
  };
  const Case cases[] = {
      {"  sk-abc  ", "sk-abc"},
      {"\t\r\nsk-abc\n", "sk-abc"},
      {"\xC2\xA0sk-abc\xC2\xA0", "sk-abc"},              // U+00A0
      {"\xE3\x80\x80sk-abc\xE2\x80\xA8", "sk-abc"},      // U+3000, U+2028
      {"\xC2\x85sk\xE2\x80\x83" "abc\xE1\x9A\x80", "sk\xE2\x80\x83" "abc"},  // NEL, inner em space kept, U+1680
      {"\xE2\x80\x8Bsk-abc", "\xE2\x80\x8Bsk-abc"},      // U+200B is not white space
      {"sk-abc\xEF\xBB\xBF", "sk-abc\xEF\xBB\xBF"},      // neither is U+FEFF
      {" \xFF sk ", "\xFF sk"},                          // malformed bytes stay
      {"   ", ""},
      {"", ""},
  };
  // Only leading and trailing runs go; an all-space string and the empty string both come back
  // empty.
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_whitespace(c.sent), c.kept) << c.sent;
}

TEST(Utf8, PrefixNeverSplitsACharacter) {
  const std::string text = "ab\xC3\xA9" "cd\xF0\x9F\x93\x8E";  // "abécd📎": é at 2-3, 📎 at 6-9
  // A limit past the end returns the whole text unchanged.
  EXPECT_EQ(utf8_prefix(text, 100), text);
  // A limit of 3 lands inside é (bytes 2-3), so the cut falls back to the 2 bytes before it.
  EXPECT_EQ(utf8_prefix(text, 3), "ab");
  EXPECT_EQ(utf8_prefix(text, 4), "ab\xC3\xA9");
  EXPECT_EQ(utf8_prefix(text, 7), "ab\xC3\xA9" "cd");
  // A limit of 9 lands inside the four-byte character at 6-9, so 6 bytes stay; 10 is the full
  // length.
  EXPECT_EQ(utf8_prefix(text, 9), "ab\xC3\xA9" "cd");
  EXPECT_EQ(utf8_prefix(text, 10), text);
  EXPECT_EQ(utf8_prefix(text, 0), "");
}

}  // namespace
}  // namespace quillo
