/*
 * Checks, selects and formats the user's custom instructions. checked turns the raw texts of the
 * two fields into their stored form, and choose decides between the settings' texts and a
 * conversation's override. prompt_block then renders the chosen texts as the opening of a system
 * prompt.
 */
#include "instructions/instructions.h"

#include "common/utf8.h"

namespace quillo::instructions {

namespace {

std::size_t characters(std::string_view text) {
  std::size_t count = 0;
  // Counts bytes that are not continuation bytes, the code point count for valid UTF-8; e.g. "né"
  // is 3 bytes and 2 characters.
  for (char byte : text) count += (static_cast<unsigned char>(byte) & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

Result<std::string> checked_text(std::string_view text, std::string_view label) {
  // Checked first, so characters only ever sees valid UTF-8.
  if (!is_valid_utf8(text)) return make_error(std::string("“") + std::string(label) + "” is not valid text");
  std::string trimmed = trim_unicode_whitespace(text);
  // The limit applies after trimming, so outer white space never counts.
  const std::size_t count = characters(trimmed);
  if (count > kMaxInstructionChars) {
    return make_error(std::string("“") + std::string(label) + "” is too long: " + std::to_string(count) +
                      " characters, at most " + std::to_string(kMaxInstructionChars));
  }
  return trimmed;
}

}  // namespace

std::string_view source_name(Source source) {
  switch (source) {
    case Source::Settings:
      return "settings";
    case Source::Conversation:
      return "conversation";
    case Source::None:
      break;
  }
  // Also returned for any value outside the three enumerators.
  return "none";
}

Source source_from_name(std::string_view name) {
  if (name == "settings") return Source::Settings;
  if (name == "conversation") return Source::Conversation;
  return Source::None;
}

Result<Instructions> checked(std::string_view answer_style, std::string_view about_user) {
  // Returns the first failing field's error; the second text is then not checked.
  auto style = checked_text(answer_style, kAnswerStyleLabel);
  if (!style) return style.error();
  auto about = checked_text(about_user, kAboutUserLabel);
  if (!about) return about.error();
  return Instructions{std::move(style).value(), std::move(about).value()};
}

Effective choose(const Instructions& from_settings, const std::optional<Instructions>& override_of_conversation) {
  if (override_of_conversation) {
    // An override wins even over non-empty settings; an empty one gives the default Effective,
    // Source::None with empty texts.
    if (override_of_conversation->empty()) return {};
    return {*override_of_conversation, Source::Conversation};
  }
  if (from_settings.empty()) return {};
  return {from_settings, Source::Settings};
}

std::string prompt_block(const Instructions& instructions) {
  if (instructions.empty()) return {};
  std::string block = "=== THE USER'S INSTRUCTIONS ===\n";
  // Each section appears only when its text is non-empty, and a blank line separates the two when
  // both do.
  if (!instructions.answer_style.empty()) {
    block += "How the user wants you to answer:\n";
    block += instructions.answer_style;
    block += '\n';
  }
  if (!instructions.about_user.empty()) {
    if (!instructions.answer_style.empty()) block += '\n';
    block += "What the user wants you to know about them:\n";
    block += instructions.about_user;
    block += '\n';
  }
  // E.g. with only about_user set: the header line, the about-user heading, its text, then this
  // end line and a blank line.
  block += "=== END OF INSTRUCTIONS ===\n\n";
  return block;
}

std::string with_instructions(const Instructions& instructions, std::string_view base) {
  // For empty instructions this is base unchanged, since prompt_block returns "".
  return prompt_block(instructions) + std::string(base);
}

}  // namespace quillo::instructions
