/*
 * Reads, validates and writes the preferences JSON file and converts between it and the
 * Preferences struct. load bounds the file size, parses without exceptions and hands the document
 * to from_json. from_json starts from the defaults, overrides only the keys that are present, and
 * refuses any key of the wrong kind. save re-checks the model name and the instructions,
 * serialises with to_json and replaces the file whole. Store::get takes the same mutex as
 * Store::update, so a read waits for any change in progress.
 */
#include "preferences/preferences.h"

#include <fstream>

#include "common/atomic_file.h"

namespace quillo::preferences {

namespace {

// Only ASCII letters and digits count as letters and digits here, so any non-ASCII byte makes the
// name invalid.
bool model_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_' || c == ':';
}

// A missing key keeps its default, but a present key of the wrong kind or value fails the whole
// load, e.g. {"auto_memories": "yes"} is an error rather than a partial result.
Result<Preferences> from_json(const nlohmann::json& stored) {
  if (!stored.is_object()) return make_error("The preferences file does not hold an object");
  Preferences preferences;
  if (auto model = stored.find("default_model"); model != stored.end()) {
    if (!model->is_string()) return make_error("The stored default model is not text");
    const auto& name = model->get_ref<const std::string&>();
    if (auto checked = check_model_name(name); !checked) return checked.error();
    preferences.default_model = name;
  }
  if (auto automatic = stored.find("auto_memories"); automatic != stored.end()) {
    if (!automatic->is_boolean()) return make_error("The stored memory switch is not true or false");
    preferences.auto_memories = automatic->get<bool>();
  }
  if (auto look = stored.find("appearance"); look != stored.end()) {
    if (!look->is_string()) return make_error("The stored appearance is not text");
    auto parsed = parse_appearance(look->get_ref<const std::string&>());
    if (!parsed) return parsed.error();
    preferences.appearance = parsed.value();
  }
  // Absent instruction texts stay empty, and both go through instructions::checked, so stored
  // texts meet the same rules as texts set by a command.
  std::string texts[2];
  const char* names[2] = {"answer_style", "about_user"};
  for (int i = 0; i < 2; ++i) {
    if (auto text = stored.find(names[i]); text != stored.end()) {
      if (!text->is_string()) return make_error("The stored custom instructions are not text");
      texts[i] = text->get<std::string>();
    }
  }
  auto checked_texts = instructions::checked(texts[0], texts[1]);
  if (!checked_texts) return checked_texts.error();
  preferences.instructions = std::move(checked_texts).value();
  return preferences;
}


}  // namespace

Result<void> check_model_name(std::string_view model) {
  // Empty and over-long names are refused before any character is examined.
  if (model.empty()) return make_error("A model name is needed");
  if (model.size() > kMaxModelBytes) return make_error("The model name is too long");
  for (char c : model) {
    if (!model_character(c)) return make_error("The model name has a character a model name cannot have");
  }
  return {};
}

std::string_view appearance_name(Appearance appearance) {
  switch (appearance) {
    case Appearance::Light:
      return "light";
    case Appearance::Dark:
      return "dark";
    // System breaks out of the switch, so it, and any value not listed, gives "system".
    case Appearance::System:
      break;
  }
  return "system";
}

Result<Appearance> parse_appearance(std::string_view name) {
  // Matching is exact and case-sensitive, so "Dark" is refused.
  for (auto appearance : {Appearance::System, Appearance::Light, Appearance::Dark}) {
    if (name == appearance_name(appearance)) return appearance;
  }
  return make_error("The appearance must be system, light or dark");
}

Result<Preferences> load(const std::filesystem::path& data_dir) {
  const auto file = data_dir / kFileName;
  std::error_code error;
  // The error_code overload does not throw; when the status cannot be determined, exists reports
  // false and the defaults are returned.
  const auto status = std::filesystem::status(file, error);
  if (!std::filesystem::exists(status)) return Preferences{};
  if (!std::filesystem::is_regular_file(status)) return make_error("The preferences file is not a file");
  const auto size = std::filesystem::file_size(file, error);
  if (error) return make_error("Failed to read the preferences: " + error.message());
  if (size > kMaxFileBytes) return make_error("The preferences file is too large");

  std::ifstream in(file, std::ios::binary);
  if (!in) return make_error("Failed to read the preferences");
  // Reads up to one byte more than the limit, so a file that grew after file_size was taken is
  // still caught as too large.
  std::string text(kMaxFileBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxFileBytes) return make_error("The preferences file is too large");

  // With allow_exceptions false, malformed text gives a discarded value instead of throwing.
  auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return make_error("The preferences file is not valid JSON");
  return from_json(parsed);
}

Preferences load_or_defaults(const std::filesystem::path& data_dir) {
  auto loaded = load(data_dir);
  // Any error from load is dropped here, so a damaged file reads as the defaults.
  return loaded ? std::move(loaded).value() : Preferences{};
}

nlohmann::ordered_json to_json(const Preferences& preferences) {
  // ordered_json keeps the keys in insertion order, so the file always lists default_model,
  // auto_memories and appearance first.
  nlohmann::ordered_json json{{"default_model", preferences.default_model},
                              {"auto_memories", preferences.auto_memories},
                              {"appearance", appearance_name(preferences.appearance)}};
  // Present only when set, so the form without instructions is the one
  // every earlier release wrote and read.
  if (!preferences.instructions.answer_style.empty()) json["answer_style"] = preferences.instructions.answer_style;
  if (!preferences.instructions.about_user.empty()) json["about_user"] = preferences.instructions.about_user;
  return json;
}

Result<void> save(const std::filesystem::path& data_dir, const Preferences& preferences) {
  // Invalid values are refused before anything is written, so a bad model name never reaches the
  // file; the appearance needs no check because every enum value has a name.
  if (auto checked = check_model_name(preferences.default_model); !checked) return checked.error();
  if (auto checked = instructions::checked(preferences.instructions.answer_style, preferences.instructions.about_user);
      !checked) {
    return checked.error();
  }
  // Indented by two spaces and ending with a newline.
  const std::string text = to_json(preferences).dump(2) + "\n";

  return replace_file_whole(data_dir / kFileName, text, "Failed to save the preferences");
}

Result<Preferences> Store::get() const {
  std::lock_guard guard(mutex_);
  return load(data_dir_);
}

}  // namespace quillo::preferences
