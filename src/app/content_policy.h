// The content security policy of the interface's pages.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillo::app {

// The page runs only its own scripts and styles, shows images from itself
// and from data/blob URLs, and has no frames or plugins. It may connect to
// itself and, when given, to `support_origin` (scheme://host[:port], the one
// place the support form posts to) and nowhere else. An origin that is not
// of that plain form is left out rather than let into the header.
std::string content_security_policy(const std::optional<std::string>& support_origin);

// True for "http://" or "https://" followed by a host of letters, digits,
// '.', '-' (or a bracketed IPv6 address) and an optional ":port"; nothing
// else, so the text cannot add sources or directives to the policy.
bool is_plain_web_origin(std::string_view origin);

}  // namespace quillo::app
