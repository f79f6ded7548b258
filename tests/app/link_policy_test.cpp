#include "app/link_policy.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace quillo::app {
namespace {

TEST(LinkPolicy, OnlyMailTelAndWebAddressesLeaveTheApp) {
  struct Case {
    const char* address;
    bool allowed;
  };
  const Case cases[] = {
      {"https://platform.openai.com/usage", true},
      {"http://example.com", true},
      {"mailto:someone@example.com", true},
      {"tel:0123456", true},
      {"https://", false},           // nothing after the scheme
      {"https://a", false},          // the pattern needs one more character
      {"https://ab", true},
      {"https:///etc/passwd", false},  // \w must follow the slashes
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com", false},
      {"HTTPS://example.com", false},  // the pattern is case-sensitive
      {"quillo://app/index.html", false},
      {"https://example.com\nfile:///x", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(may_open_externally(c.address), c.allowed) << c.address;
}

// The check must keep the exact meaning of the rule as a regular expression:
// compare it with the expression itself on every short address built from
// near-miss prefixes and characters around \w and '.'.
TEST(LinkPolicy, AgreesWithTheRuleAsARegularExpression) {
  const std::regex rule(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
  const std::vector<std::string> heads = {"",        "mailto:", "tel:",    "http://", "https://", "HTTP://", "Mailto:",
                                          "TEL:",    "http:/",  "https:/", "mailto",  "tel",      "httpss://", " https://",
                                          "ftp://",  "https:", "http//"};
  const std::vector<std::string> letters = {"a", "Z", "9", "_", "-", "/", ".", " ", "\n", "\r", "\t", "\xC3\xA9",
                                            std::string(1, '\0')};
  // Every string of up to three of those characters.
  std::vector<std::string> tails = {""};
  std::vector<std::string> shorter = {""};
  for (int length = 1; length <= 3; ++length) {
    std::vector<std::string> longer;
    for (const auto& tail : shorter) {
      for (const auto& letter : letters) longer.push_back(tail + letter);
    }
    tails.insert(tails.end(), longer.begin(), longer.end());
    shorter = std::move(longer);
  }
  int compared = 0;
  for (const auto& head : heads) {
    for (const auto& tail : tails) {
      const std::string address = head + tail;
      bool expected = address.find_first_of("\r\n") == std::string::npos && std::regex_search(address, rule);
      ASSERT_EQ(may_open_externally(address), expected) << "address: " << address;
      ++compared;
    }
  }
  EXPECT_GT(compared, 10000);
}

// Links of any length are checked without exhausting the stack (a regular
// expression over `.+` recursed once per character and crashed near 30 KB).
TEST(LinkPolicy, VeryLongLinksAreCheckedWithoutCrashing) {
  for (std::size_t size : {std::size_t{40} * 1024, std::size_t{2} * 1024 * 1024}) {
    const std::string tail(size, 'a');
    EXPECT_TRUE(may_open_externally("https://example.com/?state=" + tail)) << size;
    EXPECT_TRUE(may_open_externally("mailto:" + tail)) << size;
    EXPECT_FALSE(may_open_externally("ftp://example.com/?state=" + tail)) << size;
    EXPECT_FALSE(may_open_externally("https://example.com/?state=" + tail + "\n")) << size;
    EXPECT_FALSE(may_open_externally("https://-" + tail)) << size;
  }
}

}  // namespace
}  // namespace quillo::app
