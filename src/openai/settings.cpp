/*
 * Builds the addresses the client uses: the provider base address comes from the override, or from
 * QUILLO_OPENAI_BASE_URL in `current_settings`, and falls back to the built-in default. The rest
 * are constants. The scheme check ignores letter case, and trailing slashes are removed so that
 * paths can be appended.
 */
#include "openai/settings.h"

#include <cstdlib>

namespace quillo::openai {

namespace {

// The prefix must be given in lowercase; only `text` is folded to lowercase.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

Result<Settings> make_settings(std::optional<std::string_view> base_url_override) {
  Settings settings;
  std::string_view base = kDefaultBaseUrl;
  // An empty override counts as no override.
  if (base_url_override && !base_url_override->empty()) base = *base_url_override;
  if (!starts_with_ignoring_case(base, "http://") && !starts_with_ignoring_case(base, "https://")) {
    return make_error(std::string(kBaseUrlVariable) + " must be an http:// or https:// address");
  }
  while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
  settings.base_url = std::string(base);
  settings.usage_page_url = std::string(kUsagePageUrl);
  settings.key_page_url = std::string(kKeyPageUrl);
  settings.support_endpoint_url = std::string(kSupportEndpointUrl);
  return settings;
}

Result<Settings> current_settings() {
  // An unset variable gives the default. A set but empty one also does, through `make_settings`.
  const char* value = std::getenv(std::string(kBaseUrlVariable).c_str());
  if (value == nullptr) return make_settings(std::nullopt);
  return make_settings(std::string_view(value));
}

std::string without_scheme(std::string_view url) {
  auto scheme_end = url.find("://");
  // A text without "://" comes back unchanged.
  if (scheme_end != std::string_view::npos) url.remove_prefix(scheme_end + 3);
  return std::string(url);
}

}  // namespace quillo::openai
