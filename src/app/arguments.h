// Decoding a command's JSON arguments against its argument table.
//
// The page sends one JSON object of named (camelCase) arguments. Every listed
// key is required and strictly typed: a string argument must be a JSON string
// (no conversion from numbers or null), a boolean a JSON boolean, a string list
// a JSON array whose items are all strings, an integer a JSON integer that
// fits in 64 bits (no fraction, no text). Keys that are not listed are
// ignored. Keys are checked in table order and the first problem ends the
// decoding with a text naming the key and the command.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace quillo::app {

enum class ArgType { String, Boolean, StringList, Integer };

struct ArgSpec {
  std::string_view key;
  ArgType type;
};

// Decoded arguments, owned copies. Accessors expect keys that were in the
// command's table; asking for another key is a programming error and throws.
class Arguments {
 public:
  using Value = std::variant<std::string, bool, std::vector<std::string>, std::int64_t>;

  const std::string& string(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::int64_t integer(std::string_view key) const;
  const std::vector<std::string>& strings(std::string_view key) const;

  void set(std::string_view key, Value value) { values_.insert_or_assign(std::string(key), std::move(value)); }

 private:
  const Value& at(std::string_view key) const;
  std::map<std::string, Value, std::less<>> values_;
};

Result<Arguments> decode_arguments(std::string_view command, std::span<const ArgSpec> table,
                                   const nlohmann::json& arguments);

// How a JSON value is described in a type mismatch, e.g. `string "true"`,
// `integer 5`, `null`, `a sequence`.
std::string describe_json_value(const nlohmann::json& value);

}  // namespace quillo::app
