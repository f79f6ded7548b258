/*
 * Checks how make_settings builds provider addresses from an optional base-address override, how
 * current_settings reads QUILLO_OPENAI_BASE_URL again on each call, and how an OpenAIClient
 * behaves when the override was refused. The client test sets the variable, builds the client, and
 * unsets it before sending, so the failure can only come from what the client took in when it was
 * built.
 */
#include "openai/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "openai/openai_client.h"

namespace quillo::openai {
namespace {

TEST(Settings, DefaultsAndTheBaseAddressOverride) {
  auto defaults = make_settings(std::nullopt);
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults.value().base_url, "https://api.openai.com/v1");
  EXPECT_EQ(defaults.value().usage_page_url, "https://platform.openai.com/usage");
  EXPECT_EQ(defaults.value().key_page_url, "https://platform.openai.com/api-keys");
  EXPECT_EQ(defaults.value().support_endpoint_url, "");
  EXPECT_EQ(without_scheme(defaults.value().usage_page_url), "platform.openai.com/usage");

  // An empty override counts as none, a trailing slash is dropped, and the scheme is matched
  // without regard to case while the address keeps its own letters.
  EXPECT_EQ(make_settings("").value().base_url, "https://api.openai.com/v1");
  EXPECT_EQ(make_settings("http://127.0.0.1:8080/v1/").value().base_url, "http://127.0.0.1:8080/v1");
  EXPECT_EQ(make_settings("HTTPS://example.test/v1").value().base_url, "HTTPS://example.test/v1");
  // Any scheme other than http or https, or no scheme at all, is refused with one fixed message
  // that names the variable.
  for (const char* refused : {"file:///etc/passwd", "ftp://example.test", "127.0.0.1:8080/v1", "gopher://x"}) {
    auto settings = make_settings(refused);
    ASSERT_FALSE(settings.ok()) << refused;
    EXPECT_EQ(settings.message(), "QUILLO_OPENAI_BASE_URL must be an http:// or https:// address");
  }
}

TEST(Settings, ReadsTheEnvironmentEachTime) {
  ::setenv("QUILLO_OPENAI_BASE_URL", "http://127.0.0.1:1/v1", 1);
  EXPECT_EQ(current_settings().value().base_url, "http://127.0.0.1:1/v1");
  ::unsetenv("QUILLO_OPENAI_BASE_URL");
  EXPECT_EQ(current_settings().value().base_url, "https://api.openai.com/v1");
}

TEST(Settings, AClientWithARefusedAddressFailsEveryRequestWithoutSending) {
  ::setenv("QUILLO_OPENAI_BASE_URL", "file:///etc/passwd", 1);
  OpenAIClient client("sk-test");
  ::unsetenv("QUILLO_OPENAI_BASE_URL");
  // The variable is already unset here, yet the send still fails with the settings error, and
  // test_connection reports false too.
  auto reply = client.send_chat_completion({{"user", "hi"}}, "gpt-4o");
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.message(), "QUILLO_OPENAI_BASE_URL must be an http:// or https:// address");
  EXPECT_FALSE(client.test_connection());
}

}  // namespace
}  // namespace quillo::openai
