/*
 * Checks the content security policy string the app builds. With no support origin, the
 * connect-src directive allows only 'self'. With a plain origin, it adds exactly that origin, and
 * the rest of the policy is the same either way. Origins with wildcards, paths, extra tokens, line
 * breaks or other schemes fail is_plain_web_origin and are left out of the policy.
 */
#include "app/content_policy.h"

#include <gtest/gtest.h>

namespace quillo::app {
namespace {

// Returns the text from "connect-src " up to, but not including, the next ';', or "" if there is
// no such directive. If no ';' follows, end is npos and substr takes the rest of the string.
std::string connect_sources(const std::string& policy) {
  auto start = policy.find("connect-src ");
  if (start == std::string::npos) return "";
  auto end = policy.find(';', start);
  return policy.substr(start, end - start);
}

TEST(ContentPolicy, ConnectionsGoOnlyToTheAppAndTheSupportOrigin) {
  const std::string without = content_security_policy(std::nullopt);
  EXPECT_EQ(connect_sources(without), "connect-src 'self'");
  const std::string with = content_security_policy("http://127.0.0.1:8123");
  EXPECT_EQ(connect_sources(with), "connect-src 'self' http://127.0.0.1:8123");

  // Nothing else differs between the two.
  std::string rest_without = without;
  rest_without.erase(rest_without.find("connect-src"), connect_sources(without).size());
  std::string rest_with = with;
  rest_with.erase(rest_with.find("connect-src"), connect_sources(with).size());
  EXPECT_EQ(rest_without, rest_with);
  for (const char* directive : {"script-src 'self';", "object-src 'none';", "frame-src 'none';", "base-uri 'none';"}) {
    EXPECT_NE(without.find(directive), std::string::npos) << directive;
  }
}

TEST(ContentPolicy, AnOriginThatIsNotPlainIsLeftOut) {
  for (const char* origin : {"https:", "https://", "*", "https://*.example.com", "https://example.com/path",
                             "https://a.com; script-src *", "https://a.com 'unsafe-inline'", "data:", "quillo://app",
                             "https://a.com\r\nX: y", "ws://example.com"}) {
    EXPECT_FALSE(is_plain_web_origin(origin)) << origin;
    EXPECT_EQ(connect_sources(content_security_policy(origin)), "connect-src 'self'") << origin;
  }
  for (const char* origin : {"https://support.example.com", "http://127.0.0.1:8123", "http://[::1]:9000"}) {
    EXPECT_TRUE(is_plain_web_origin(origin)) << origin;
  }
}

}  // namespace
}  // namespace quillo::app
