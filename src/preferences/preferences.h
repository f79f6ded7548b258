// The user's preferences: a small private JSON file in the data folder
// (`preferences.json`, mode 0600) holding the model new conversations start
// with, whether memories are made automatically, the window's look, and the
// custom instructions sent with every conversation that has none of its own.
//
// Reading never fails the caller: a missing file means the defaults; a file
// that is too large, not JSON or holds values of the wrong kind gives an
// error the caller may show, and `load_or_defaults` falls back to the
// defaults. Writing goes to a temporary file in the same folder that is
// flushed and renamed over the old one, so a reader sees either the old or
// the new file whole.
#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "instructions/instructions.h"

namespace quillo::preferences {

inline constexpr std::string_view kFileName = "preferences.json";
// A preferences file holds a few short values and two instruction texts of
// at most 1,500 characters each (up to 6 bytes apiece once escaped in
// JSON); anything larger is not ours.
inline constexpr std::size_t kMaxFileBytes = 64 * 1024;
inline constexpr std::size_t kMaxModelBytes = 100;
inline constexpr std::string_view kDefaultModel = "gpt-4o-mini";

// The window's look: the desktop's colour scheme, or always light or dark.
enum class Appearance { System, Light, Dark };

// "system", "light" or "dark".
std::string_view appearance_name(Appearance appearance);
Result<Appearance> parse_appearance(std::string_view name);

struct Preferences {
  std::string default_model{kDefaultModel};
  bool auto_memories = true;
  Appearance appearance = Appearance::System;
  instructions::Instructions instructions;

  bool operator==(const Preferences&) const = default;
};

// A model name: 1 to 100 bytes of letters, digits, '.', '-', '_' and ':'.
Result<void> check_model_name(std::string_view model);

Result<Preferences> load(const std::filesystem::path& data_dir);
Preferences load_or_defaults(const std::filesystem::path& data_dir);
Result<void> save(const std::filesystem::path& data_dir, const Preferences& preferences);

nlohmann::ordered_json to_json(const Preferences& preferences);

// Serialises read-change-write cycles of one data folder's file, so two
// changes made at the same time both land.
class Store {
 public:
  explicit Store(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

  Result<Preferences> get() const;
  // Applies `change` to the stored preferences (the defaults when the file
  // is missing or damaged) and writes the result.
  template <class Change>
  Result<Preferences> update(Change change) {
    std::lock_guard guard(mutex_);
    Preferences current = load_or_defaults(data_dir_);
    change(current);
    if (auto saved = save(data_dir_, current); !saved) return saved.error();
    return current;
  }

 private:
  std::filesystem::path data_dir_;
  mutable std::mutex mutex_;
};

}  // namespace quillo::preferences
