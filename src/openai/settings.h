// The addresses the core talks to or shows, gathered in one place.
//
// Only the provider's base address can be changed from outside, through the
// environment variable QUILLO_OPENAI_BASE_URL (for the tests' fake provider
// and for OpenAI-compatible servers); the others are built in.
//
// Thread safety: `current_settings` reads the environment on each call and
// may be called from any thread, as long as nothing changes the environment
// at the same time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quillo::openai {

inline constexpr std::string_view kDefaultBaseUrl = "https://api.openai.com/v1";
inline constexpr std::string_view kBaseUrlVariable = "QUILLO_OPENAI_BASE_URL";
inline constexpr std::string_view kUsagePageUrl = "https://platform.openai.com/usage";
inline constexpr std::string_view kKeyPageUrl = "https://platform.openai.com/api-keys";
// The maker's support service has no public address yet. Empty means "not
// configured": the support form must then say it cannot send reports rather
// than post them anywhere.
inline constexpr std::string_view kSupportEndpointUrl = "";

struct Settings {
  // Without a trailing slash; request paths ("/chat/completions", ...) are
  // appended to it.
  std::string base_url;
  std::string usage_page_url;
  std::string key_page_url;
  std::string support_endpoint_url;  // empty when not configured
};

// The settings with the base address taken from `base_url_override` when it
// is given and non-empty. An address that is not http:// or https:// is
// refused, so a setting can never turn a provider request into a file read or
// another protocol.
Result<Settings> make_settings(std::optional<std::string_view> base_url_override);

// `make_settings` with the override read from QUILLO_OPENAI_BASE_URL now.
Result<Settings> current_settings();

// "https://platform.openai.com/usage" -> "platform.openai.com/usage", the
// form the rate-limit text shows.
std::string without_scheme(std::string_view url);

}  // namespace quillo::openai
