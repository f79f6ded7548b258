/*
 * Builds the pages' content security policy, adding the support origin to connect-src only after
 * `is_plain_web_origin` finds nothing in it but a scheme and host characters.
 */
#include "app/content_policy.h"

namespace quillo::app {

namespace {

bool is_origin_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == ':' || c == '[' || c == ']';
}

}  // namespace

bool is_plain_web_origin(std::string_view origin) {
  std::string_view rest;
  if (origin.starts_with("https://")) {
    rest = origin.substr(8);
  } else if (origin.starts_with("http://")) {
    rest = origin.substr(7);
  } else {
    return false;
  }
  if (rest.empty()) return false;
  for (char c : rest) {
    if (!is_origin_char(c)) return false;
  }
  return true;
}

std::string content_security_policy(const std::optional<std::string>& support_origin) {
  std::string connect = "connect-src 'self'";
  if (support_origin && is_plain_web_origin(*support_origin)) connect += " " + *support_origin;
  return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
         "img-src 'self' data: blob:; font-src 'self' data:; media-src 'self' blob: mediastream:; " +
         connect +
         "; object-src 'none'; frame-src 'none'; child-src 'none'; "
         "worker-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

}  // namespace quillo::app
