#include "app/key_commands.h"

#include <cstdint>
#include <cstdio>
#include <optional>

#include "app/locked_command.h"

namespace quillo::app {

namespace {

bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point of the UTF-8 sequence text[at, at + length), or nothing when
// it is not one well-formed sequence (such bytes are never trimmed).
std::optional<std::uint32_t> decode(std::string_view text, std::size_t at, std::size_t length) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t expected;
  std::uint32_t code;
  if (lead < 0x80) {
    expected = 1;
    code = lead;
  } else if ((lead & 0xE0) == 0xC0) {
    expected = 2;
    code = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    expected = 3;
    code = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    expected = 4;
    code = lead & 0x07;
  } else {
    return std::nullopt;
  }
  if (expected != length || at + length > text.size()) return std::nullopt;
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[at + k]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    code = (code << 6) | (next & 0x3F);
  }
  return code;
}

std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

// One whole line per call, flushed at once: progress must show even while
// the command then waits for the lock.
void log_line(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::string trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t length = sequence_length(static_cast<unsigned char>(text[begin]));
    auto code = length == 0 ? std::nullopt : decode(text, begin, length);
    if (!code || !is_white_space(*code)) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    auto code = decode(text, start, end - start);
    if (!code || !is_white_space(*code)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

void register_key_commands(Router& router) {
  router.add("save_api_key",
             {{{"provider", ArgType::String}, {"key", ArgType::String}},
              [](const CommandContext& context, const Arguments& args, Responder responder) {
                const std::string& provider = args.string("provider");
                log_line("[DEBUG] Saving API key for provider: " + provider);
                std::string key = trim_unicode_whitespace(args.string("key"));
                log_line("[DEBUG] Key length: " + std::to_string(key.size()) + " chars (after trim)");
                context.state.db->with_lock(
                    [responder = std::move(responder), provider, key = std::move(key)](db::Database& db) {
                      auto saved = db.save_api_key(provider, key);
                      if (saved.ok()) {
                        log_line("[DEBUG] API key saved successfully");
                      } else {
                        log_line("[ERROR] Failed to save API key: " + saved.message());
                      }
                      responder.send(to_outcome(std::move(saved)));
                    });
              }});

  router.add("get_api_key",
             {{{"provider", ArgType::String}},
              [](const CommandContext& context, const Arguments& args, Responder responder) {
                answer_under_lock(context, std::move(responder), [provider = args.string("provider")](db::Database& db) {
                  return to_outcome(db.get_api_key(provider), [](const std::optional<std::string>& key) {
                    return key ? nlohmann::ordered_json(*key) : nlohmann::ordered_json(nullptr);
                  });
                });
              }});
}

}  // namespace quillo::app
