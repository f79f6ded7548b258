// The interface's settings: where the support form posts its reports, the
// address it offers when it cannot, and the provider's key page the settings
// dialog links to.
//
// They are read once at start-up, each from the first of
//   1. an environment variable (QUILLO_SUPPORT_ENDPOINT, QUILLO_SUPPORT_CONTACT,
//      QUILLO_KEY_PAGE_URL), when set and not blank;
//   2. the file `interface.json` in the data folder, a JSON object with the
//      optional string members "support_endpoint", "support_contact" and
//      "key_page_url";
//   3. the built-in value (no support endpoint, no contact, the provider's
//      key page of `openai/settings.h`).
// A value that is not acceptable (an address that is not http:// or https://,
// a contact that is not an e-mail address) counts as not set, and a file that
// is not such an object as no file, each with one "[SETTINGS]" line in the
// log; so is a file that is not a regular file (a folder, a pipe, a link to
// a device) or larger than kMaxInterfaceSettingsBytes. Nothing here stops
// start-up.
//
// The page asks for them with `get_interface_settings`; the shell allows the
// support endpoint's origin, and only that, in the page's content security
// policy.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/router.h"

namespace quillo::openai {

inline constexpr std::string_view kSupportEndpointVariable = "QUILLO_SUPPORT_ENDPOINT";
inline constexpr std::string_view kSupportContactVariable = "QUILLO_SUPPORT_CONTACT";
inline constexpr std::string_view kKeyPageVariable = "QUILLO_KEY_PAGE_URL";
inline constexpr std::string_view kInterfaceSettingsFileName = "interface.json";
// Three short addresses fit in far less; a larger file is not read.
inline constexpr std::size_t kMaxInterfaceSettingsBytes = 64 * 1024;

struct InterfaceSettings {
  std::optional<std::string> support_endpoint;  // an http(s) address
  std::optional<std::string> support_origin;    // scheme://host[:port] of support_endpoint, lower case
  std::optional<std::string> support_contact;   // an e-mail address
  std::string key_page_url;
};

// An http:// or https:// address split into what the settings need.
struct WebAddress {
  std::string address;  // as given, without surrounding white space
  std::string origin;   // scheme://host[:port], scheme and host in lower case
};

// Accepts only absolute http:// and https:// addresses whose host is a plain
// name, an IPv4 address or a bracketed IPv6 address, with an optional port
// (1 to 65535), no user name or password, and no white space or control
// characters anywhere. Everything else is refused with the reason.
Result<WebAddress> parse_web_address(std::string_view text);

// Looks up an environment variable; nothing when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment, read at the moment of the call.
EnvironmentLookup process_environment();

// Reads the settings from `environment`, then `data_dir`/interface.json,
// then the built-in values, writing one "[SETTINGS]" line per value or file
// it has to leave out.
InterfaceSettings load_interface_settings(const std::filesystem::path& data_dir, const EnvironmentLookup& environment,
                                          std::ostream& log);

// {"support_endpoint": string|null, "support_contact": string|null, "key_page_url": string}
nlohmann::ordered_json to_json(const InterfaceSettings& settings);

// Registers `get_interface_settings` (no arguments), answering with `settings`
// as `to_json` writes them. Takes no lock.
void register_interface_settings_command(app::Router& router, InterfaceSettings settings);

}  // namespace quillo::openai
