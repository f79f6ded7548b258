#include "app/link_policy.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quillo::app
