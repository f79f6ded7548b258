#include "openai/interface_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "core/core.h"
#include "support/page_recorder.h"
#include "support/temp_dir.h"

namespace quillo::openai {
namespace {

using json = nlohmann::ordered_json;
using quillo::testing::PageRecorder;
using quillo::testing::TempDir;

constexpr const char* kDefaultKeyPage = "https://platform.openai.com/api-keys";

EnvironmentLookup environment(std::map<std::string, std::string> variables) {
  return [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
    auto found = variables.find(std::string(name));
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(WebAddress, AcceptsOnlyPlainHttpAndHttpsAddresses) {
  struct Case {
    const char* text;
    const char* origin;  // null: refused
  };
  const Case cases[] = {
      {"https://support.example.com/api/support", "https://support.example.com"},
      {"http://127.0.0.1:8123/api/support", "http://127.0.0.1:8123"},
      {"HTTPS://Support.Example.COM:8443/api/support?x=1#top", "https://support.example.com:8443"},
      {"  https://example.com/api/support\n", "https://example.com"},
      {"http://[::1]:9000/api/support", "http://[::1]:9000"},
      {"http://[::1]/x", "http://[::1]"},
      {"https://example.com", "https://example.com"},
      {"ftp://example.com/api/support", nullptr},
      {"file:///etc/passwd", nullptr},
      {"javascript:alert(1)", nullptr},
      {"example.com/api/support", nullptr},
      {"https://", nullptr},
      {"https:///api/support", nullptr},
      {"https://user:secret@example.com/api/support", nullptr},
      {"https://example.com:0/x", nullptr},
      {"https://example.com:65536/x", nullptr},
      {"https://example.com:/x", nullptr},
      {"https://example.com:80a/x", nullptr},
      // Anything that could add a source or a directive to the page's policy.
      {"https://example.com; script-src *", nullptr},
      {"https://example.com'/x", nullptr},
      {"https://exa mple.com/x", nullptr},
      {"https://example.com/a b", nullptr},
      {"https://example.com/\r\nX-Header: 1", nullptr},
      {"https://*.example.com/x", nullptr},
      {"https://example.com,https://evil.test/x", nullptr},
      {"https://example.com/\xff", nullptr},
  };
  for (const auto& c : cases) {
    auto parsed = parse_web_address(c.text);
    if (c.origin) {
      ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.message();
      EXPECT_EQ(parsed.value().origin, c.origin) << c.text;
    } else {
      EXPECT_FALSE(parsed.ok()) << c.text << " -> " << parsed.value().origin;
    }
  }
  EXPECT_EQ(parse_web_address("  https://example.com/api/support\n").value().address,
            "https://example.com/api/support");
}

TEST(InterfaceSettings, BuiltInValuesWithoutVariablesOrFile) {
  TempDir folder;
  std::ostringstream log;
  auto settings = load_interface_settings(folder.path(), environment({}), log);
  EXPECT_FALSE(settings.support_endpoint);
  EXPECT_FALSE(settings.support_origin);
  EXPECT_FALSE(settings.support_contact);
  EXPECT_EQ(settings.key_page_url, kDefaultKeyPage);
  EXPECT_EQ(log.str(), "");
  EXPECT_EQ(to_json(settings).dump(),
            R"({"support_endpoint":null,"support_contact":null,"key_page_url":"https://platform.openai.com/api-keys"})");
}

TEST(InterfaceSettings, TheFileIsReadAndEachVariableWinsOverIt) {
  TempDir folder;
  write_file(folder.path() / "interface.json", R"({
    "support_endpoint": "https://file.example.com/api/support",
    "support_contact": "file@example.com",
    "key_page_url": "https://keys.example.com/page"
  })");
  std::ostringstream log;
  auto from_file = load_interface_settings(folder.path(), environment({}), log);
  EXPECT_EQ(from_file.support_endpoint, "https://file.example.com/api/support");
  EXPECT_EQ(from_file.support_origin, "https://file.example.com");
  EXPECT_EQ(from_file.support_contact, "file@example.com");
  EXPECT_EQ(from_file.key_page_url, "https://keys.example.com/page");

  auto mixed = load_interface_settings(
      folder.path(),
      environment({{"QUILLO_SUPPORT_ENDPOINT", "http://127.0.0.1:4000/api/support"},
                   {"QUILLO_SUPPORT_CONTACT", "   "},  // blank: as if not set, the file's value stays
                   {"QUILLO_KEY_PAGE_URL", "https://env.example.com/keys"}}),
      log);
  EXPECT_EQ(mixed.support_endpoint, "http://127.0.0.1:4000/api/support");
  EXPECT_EQ(mixed.support_origin, "http://127.0.0.1:4000");
  EXPECT_EQ(mixed.support_contact, "file@example.com");
  EXPECT_EQ(mixed.key_page_url, "https://env.example.com/keys");
  EXPECT_EQ(log.str(), "");
}

TEST(InterfaceSettings, RefusedValuesCountAsUnsetWithOneLogLineEach) {
  TempDir folder;
  write_file(folder.path() / "interface.json",
             R"({"support_contact": 42, "key_page_url": "file:///etc/passwd", "support_endpiont": "x"})");
  std::ostringstream log;
  auto settings = load_interface_settings(
      folder.path(), environment({{"QUILLO_SUPPORT_ENDPOINT", "ftp://support.example.com/api/support"}}), log);
  EXPECT_FALSE(settings.support_endpoint);
  EXPECT_FALSE(settings.support_origin);
  EXPECT_FALSE(settings.support_contact);
  EXPECT_EQ(settings.key_page_url, kDefaultKeyPage);
  EXPECT_EQ(lines(log.str()),
            (std::vector<std::string>{
                R"([SETTINGS] Ignoring interface.json: unknown setting "support_endpiont")",
                "[SETTINGS] Ignoring QUILLO_SUPPORT_ENDPOINT: not an http:// or https:// address; the support form "
                "cannot send requests",
                "[SETTINGS] Ignoring interface.json: support_contact: not a string",
                "[SETTINGS] Ignoring interface.json: key_page_url: not an http:// or https:// address; using "
                "https://platform.openai.com/api-keys",
            }));
}

TEST(InterfaceSettings, ContactMustBeAnEmailAddress) {
  TempDir folder;
  struct Case {
    const char* text;
    bool accepted;
  };
  const Case cases[] = {
      {"help@example.com", true},
      {" help@example.com\n", true},
      {"first.last+tag@sub.example.org", true},
      {"help", false},
      {"@example.com", false},
      {"help@", false},
      {"help@example.com.", false},
      {"help me@example.com", false},
      {"<help@example.com>", false},
      {"help@example.com\nX: y", false},
  };
  for (const auto& c : cases) {
    std::ostringstream log;
    auto settings = load_interface_settings(folder.path(), environment({{"QUILLO_SUPPORT_CONTACT", c.text}}), log);
    EXPECT_EQ(settings.support_contact.has_value(), c.accepted) << c.text;
    EXPECT_EQ(log.str().empty(), c.accepted) << c.text;
  }
}

TEST(InterfaceSettings, AFileThatIsNotAJsonObjectIsIgnored) {
  for (const char* text : {"", "not json", "[\"https://example.com\"]", "\"https://example.com\"", "{\"a\":"}) {
    TempDir folder;
    write_file(folder.path() / "interface.json", text);
    std::ostringstream log;
    auto settings =
        load_interface_settings(folder.path(), environment({{"QUILLO_SUPPORT_CONTACT", "help@example.com"}}), log);
    EXPECT_FALSE(settings.support_endpoint) << text;
    EXPECT_EQ(settings.support_contact, "help@example.com") << text;  // the variables still count
    EXPECT_EQ(log.str(), "[SETTINGS] Ignoring interface.json: not a JSON object\n") << text;
  }
}

TEST(InterfaceSettings, OnlyARegularFileOfBoundedSizeIsRead) {
  const std::string too_large = "{\"support_contact\": \"help@example.com\", \"pad\": \"" +
                                std::string(kMaxInterfaceSettingsBytes, ' ') + "\"}";
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    const char* line;  // null: read
  };
  const Case cases[] = {
      {"a folder", [](const auto& p) { std::filesystem::create_directory(p); },
       "[SETTINGS] Ignoring interface.json: not a regular file\n"},
      {"a pipe nobody writes", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "[SETTINGS] Ignoring interface.json: not a regular file\n"},
      {"a link to an endless device", [](const auto& p) { std::filesystem::create_symlink("/dev/zero", p); },
       "[SETTINGS] Ignoring interface.json: not a regular file\n"},
      {"a file over the size limit", [&](const auto& p) { write_file(p, too_large); },
       "[SETTINGS] Ignoring interface.json: larger than 64 KB\n"},
      {"a link to a regular file",
       [](const auto& p) {
         write_file(p.parent_path() / "real.json", "{\"support_contact\": \"help@example.com\"}");
         std::filesystem::create_symlink(p.parent_path() / "real.json", p);
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir folder;
    c.make(folder.path() / "interface.json");
    std::ostringstream log;
    auto settings = load_interface_settings(folder.path(), environment({}), log);
    EXPECT_FALSE(settings.support_endpoint);
    EXPECT_EQ(settings.key_page_url, kDefaultKeyPage);
    if (c.line) {
      EXPECT_FALSE(settings.support_contact);
      EXPECT_EQ(log.str(), c.line);
    } else {
      EXPECT_EQ(settings.support_contact, "help@example.com");
      EXPECT_EQ(log.str(), "");
    }
  }
}

TEST(InterfaceSettings, ThePageReadsThemWithGetInterfaceSettings) {
  TempDir folder;
  write_file(folder.path() / "interface.json", R"({"support_contact": "help@example.com"})");
  PageRecorder page;
  std::ostringstream log;
  core::Core::Options options{2, environment({{"QUILLO_SUPPORT_ENDPOINT", "https://support.example.com/api/support"}})};
  auto core = core::Core::start(folder.path(), page.sink(), log, options);
  ASSERT_TRUE(core.ok()) << core.message();
  EXPECT_EQ(core.value()->interface_settings().support_origin, "https://support.example.com");

  auto reply = page.call(*core.value(), "get_interface_settings");
  EXPECT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["value"].dump(),
            R"({"support_endpoint":"https://support.example.com/api/support","support_contact":"help@example.com",)"
            R"("key_page_url":"https://platform.openai.com/api-keys"})");
  // Extra arguments are ignored like for every other command.
  EXPECT_EQ(page.call(*core.value(), "get_interface_settings", {{"x", 1}})["value"], reply["value"]);
}

}  // namespace
}  // namespace quillo::openai
