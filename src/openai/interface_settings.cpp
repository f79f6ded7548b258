/*
 * Builds the interface settings for the support endpoint, the support contact and the key page
 * address from environment variables and an optional JSON file in the data directory, and serves
 * them through one command. load_interface_settings reads the file once. For each setting,
 * candidate prefers a non-blank variable over the file member, and parse_web_address or
 * is_email_address checks the value; a value that fails is logged and dropped. Bad input never
 * stops start-up: the file is ignored as a whole when it is unreadable, not a regular file, too
 * large or not an object, and a refused key page falls back to kKeyPageUrl.
 * register_interface_settings_command turns the settings into JSON once, when the command is
 * registered.
 */
#include "openai/interface_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "common/utf8.h"
#include "openai/settings.h"

namespace quillo::openai {

namespace {

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_ascii_space(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

// Only A to Z change, so bytes of non-ASCII characters pass untouched.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (lower(c) >= 'a' && lower(c) <= 'f'); }

// Space and the C0/DEL control characters: never part of an address we pass
// on (they could split a header or a log line).
bool has_space_or_control(std::string_view text) {
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    // The test byte <= 0x20 covers the space itself along with C0 controls.
    if (byte <= 0x20 || byte == 0x7f) return true;
  }
  return false;
}

// Checks the characters and the first position only. For example, "api.example.com" and
// "localhost" pass, while "-x", ".x" and "a_b" do not.
bool is_host_name(std::string_view host) {
  if (host.empty() || host.front() == '.' || host.front() == '-') return false;
  for (char c : host) {
    if (!is_alnum(c) && c != '.' && c != '-') return false;
  }
  return true;
}

// A shape check rather than a full parse: brackets, at least one colon, and only hex digits,
// colons and dots between them. For example, "[::1]" passes, while "[]" fails on length and "[zz]"
// fails on its characters.
bool is_bracketed_ipv6(std::string_view host) {
  if (host.size() < 4 || host.front() != '[' || host.back() != ']') return false;
  bool has_colon = false;
  for (char c : host.substr(1, host.size() - 2)) {
    if (c == ':') {
      has_colon = true;
    } else if (!is_hex(c) && c != '.') {
      return false;
    }
  }
  return has_colon;
}

// Allowing at most five digits keeps the value far from unsigned overflow. "8080" passes, while
// "0", "70000" and "+80" do not. The text is returned as given, so "080" keeps its leading zero.
Result<std::string> parse_port(std::string_view port) {
  if (port.empty() || port.size() > 5) return make_error("the port is not a number from 1 to 65535");
  unsigned value = 0;
  for (char c : port) {
    if (!is_digit(c)) return make_error("the port is not a number from 1 to 65535");
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return make_error("the port is not a number from 1 to 65535");
  return std::string(port);
}

bool is_email_address(std::string_view text) {
  if (text.size() > 254 || !is_valid_utf8(text) || has_space_or_control(text)) return false;
  for (char c : text) {
    if (c == '<' || c == '>' || c == '"' || c == '\\' || c == ',' || c == ';') return false;
  }
  auto at = text.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == text.size()) return false;
  std::string_view domain = text.substr(at + 1);
  return domain.find('@') == std::string_view::npos && domain.front() != '.' && domain.back() != '.';
}

// std::endl flushes after each line.
void log_line(std::ostream& log, const std::string& line) { log << "[SETTINGS] " << line << std::endl; }

// One value as the sources give it: the variable wins when it is set and not
// blank, then the file's member; nothing when neither has one.
struct Candidate {
  std::string text;
  std::string source;  // for the log line: the variable's name or "interface.json: <member>"
};

// A variable that holds only spaces falls through to the file. A file member that is null or blank
// is skipped without a log line, while a member that is not a string is logged and skipped.
std::optional<Candidate> candidate(const EnvironmentLookup& environment, std::string_view variable,
                                   const nlohmann::json& file, const char* member, std::ostream& log) {
  if (auto value = environment(variable)) {
    std::string_view trimmed = trim_ascii_space(*value);
    if (!trimmed.empty()) return Candidate{std::string(trimmed), std::string(variable)};
  }
  // The file value is null when the file is absent or was refused, so this check covers both
  // cases.
  if (!file.is_object()) return std::nullopt;
  auto found = file.find(member);
  if (found == file.end() || found->is_null()) return std::nullopt;
  std::string source = std::string(kInterfaceSettingsFileName) + ": " + member;
  if (!found->is_string()) {
    log_line(log, "Ignoring " + source + ": not a string");
    return std::nullopt;
  }
  std::string_view trimmed = trim_ascii_space(found->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return Candidate{std::string(trimmed), std::move(source)};
}

// The file's object, or null when there is no file or it cannot be used.
// Only a regular file (a link to one is followed) of at most
// kMaxInterfaceSettingsBytes is read: a folder, a pipe that nobody writes
// or a link to an endless device must not stop or swamp start-up.
nlohmann::json read_settings_file(const std::filesystem::path& data_dir, std::ostream& log) {
  const std::string name(kInterfaceSettingsFileName);
  std::filesystem::path path = data_dir / kInterfaceSettingsFileName;
  // Non-blocking, so opening a pipe returns at once instead of waiting for
  // a writer; the type check below then refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    // A missing file is the normal case and logs nothing.
    if (errno != ENOENT) log_line(log, "Ignoring " + name + ": the file cannot be read (" + std::strerror(errno) + ")");
    return nullptr;
  }
  // Closer closes the descriptor on every return below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  // fstat checks the descriptor that is about to be read; open follows links, so a link to a
  // regular file passes.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    log_line(log, "Ignoring " + name + ": not a regular file");
    return nullptr;
  }
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      log_line(log, "Ignoring " + name + ": the file cannot be read (" + std::strerror(errno) + ")");
      return nullptr;
    }
    if (n == 0) break;
    // The size is checked before appending, so the text never grows past
    // kMaxInterfaceSettingsBytes; a file of exactly that size is accepted.
    if (text.size() + static_cast<std::size_t>(n) > kMaxInterfaceSettingsBytes) {
      log_line(log, "Ignoring " + name + ": larger than " + std::to_string(kMaxInterfaceSettingsBytes / 1024) + " KB");
      return nullptr;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  // Parsing with exceptions off turns invalid JSON into a discarded value instead of throwing.
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    log_line(log, "Ignoring " + name + ": not a JSON object");
    return nullptr;
  }
  // Unknown members are only logged; the file is still used.
  for (const auto& [member, value] : parsed.items()) {
    if (member != "support_endpoint" && member != "support_contact" && member != "key_page_url") {
      log_line(log, "Ignoring " + name + ": unknown setting " + nlohmann::json(member).dump());
    }
  }
  return parsed;
}

}  // namespace

Result<WebAddress> parse_web_address(std::string_view text) {
  text = trim_ascii_space(text);
  if (!is_valid_utf8(text)) return make_error("the address is not valid text");
  if (has_space_or_control(text)) return make_error("the address contains spaces or control characters");
  auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return make_error("not an http:// or https:// address");
  std::string scheme = lower(text.substr(0, scheme_end));
  if (scheme != "http" && scheme != "https") return make_error("not an http:// or https:// address");

  std::string_view rest = text.substr(scheme_end + 3);
  // The authority ends at the first '/', '?' or '#', or runs to the end when there is none.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return make_error("the address carries a user name");

  std::string_view host = authority;
  std::optional<std::string> port;
  auto port_colon = authority.rfind(':');
  // The last colon separates a port only when no ']' follows it. So "[::1]" has no port, while
  // "[::1]:8080" has port 8080.
  if (port_colon != std::string_view::npos && authority.find(']', port_colon) == std::string_view::npos) {
    auto parsed_port = parse_port(authority.substr(port_colon + 1));
    if (!parsed_port) return parsed_port.error();
    port = std::move(parsed_port).value();
    host = authority.substr(0, port_colon);
  }
  if (!is_host_name(host) && !is_bracketed_ipv6(host)) return make_error("the address has no valid host name");

  WebAddress address;
  address.address = std::string(text);
  address.origin = scheme + "://" + lower(host) + (port ? ":" + *port : "");
  return address;
}

// Reads the live process environment. A variable set to an empty string comes back as "", which
// candidate then treats like an unset one.
EnvironmentLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

InterfaceSettings load_interface_settings(const std::filesystem::path& data_dir, const EnvironmentLookup& environment,
                                          std::ostream& log) {
  // The file is read once and shared by all three settings.
  const nlohmann::json file = read_settings_file(data_dir, log);
  InterfaceSettings settings;

  if (auto endpoint = candidate(environment, kSupportEndpointVariable, file, "support_endpoint", log)) {
    auto address = parse_web_address(endpoint->text);
    if (address) {
      settings.support_endpoint = address.value().address;
      settings.support_origin = address.value().origin;
    } else {
      // A refused endpoint leaves both the endpoint and its origin unset.
      log_line(log, "Ignoring " + endpoint->source + ": " + address.message() +
                        "; the support form cannot send requests");
    }
  }

  if (auto contact = candidate(environment, kSupportContactVariable, file, "support_contact", log)) {
    if (is_email_address(contact->text)) {
      settings.support_contact = contact->text;
    } else {
      log_line(log, "Ignoring " + contact->source + ": not an e-mail address");
    }
  }

  // The default is set first, so a missing or refused value keeps it.
  settings.key_page_url = std::string(kKeyPageUrl);
  if (auto key_page = candidate(environment, kKeyPageVariable, file, "key_page_url", log)) {
    auto address = parse_web_address(key_page->text);
    if (address) {
      settings.key_page_url = address.value().address;
    } else {
      log_line(log, "Ignoring " + key_page->source + ": " + address.message() + "; using " +
                        std::string(kKeyPageUrl));
    }
  }
  return settings;
}

// Unset settings become JSON null, so the answer always holds all three members in this order.
nlohmann::ordered_json to_json(const InterfaceSettings& settings) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["support_endpoint"] =
      settings.support_endpoint ? nlohmann::ordered_json(*settings.support_endpoint) : nlohmann::ordered_json(nullptr);
  out["support_contact"] =
      settings.support_contact ? nlohmann::ordered_json(*settings.support_contact) : nlohmann::ordered_json(nullptr);
  out["key_page_url"] = settings.key_page_url;
  return out;
}

void register_interface_settings_command(app::Router& router, InterfaceSettings settings) {
  // The answer is built once at registration, so every call of the command sends the same JSON.
  nlohmann::ordered_json answer = to_json(settings);
  router.add("get_interface_settings",
             {{},
              [answer = std::move(answer)](const app::CommandContext&, const app::Arguments&,
                                           app::Responder responder) { responder.send(app::CommandOutcome(answer)); }});
}

}  // namespace quillo::openai
