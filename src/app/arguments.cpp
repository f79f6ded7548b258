/*
 * Checks a command's JSON arguments against its table of ArgSpec entries and stores each value
 * under its key in an Arguments object, or returns an error naming the command, the key, what was
 * received and what was expected. Command code then reads values through the typed accessors.
 * Those accessors fail if a key was never decoded, or if the type asked for differs from the type
 * stored.
 */
#include "app/arguments.h"

#include <cstdint>
#include <stdexcept>

#include "common/json_text.h"

namespace quillo::app {

// Throws std::logic_error for a key missing from the decoded set, since that means the command's
// table never listed it; the typed getters below then use std::get, which throws
// std::bad_variant_access when the stored type differs.
const Arguments::Value& Arguments::at(std::string_view key) const {
  auto found = values_.find(key);
  if (found == values_.end()) throw std::logic_error("argument not decoded: " + std::string(key));
  return found->second;
}

const std::string& Arguments::string(std::string_view key) const { return std::get<std::string>(at(key)); }
bool Arguments::boolean(std::string_view key) const { return std::get<bool>(at(key)); }
std::int64_t Arguments::integer(std::string_view key) const { return std::get<std::int64_t>(at(key)); }
const std::vector<std::string>& Arguments::strings(std::string_view key) const {
  return std::get<std::vector<std::string>>(at(key));
}

// Scalars are shown with their value, but arrays and objects only by kind, so an error about a
// large value stays short.
std::string describe_json_value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + dump_json(value) + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + dump_json(value) + "`";
    case nlohmann::json::value_t::string:
      return "string " + dump_json(value);
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "unsupported value";
  }
}

namespace {

std::string failure_prefix(std::string_view command, std::string_view key) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: ";
}

const char* expected_text(ArgType type) {
  switch (type) {
    case ArgType::String:
      return "a string";
    case ArgType::Boolean:
      return "a boolean";
    case ArgType::StringList:
      return "a sequence of strings";
    case ArgType::Integer:
      return "an integer";
  }
  // Reached only for an ArgType value outside the enum's listed cases.
  return "a value";
}

}  // namespace

Result<Arguments> decode_arguments(std::string_view command, std::span<const ArgSpec> table,
                                   const nlohmann::json& arguments) {
  Arguments decoded;
  // A command with an empty table decodes to empty Arguments whatever it was sent, even a
  // non-object.
  if (table.empty()) return decoded;
  if (!arguments.is_object()) {
    // The error is attributed to the first key in the table, as no single key is at fault.
    return make_error(failure_prefix(command, table.front().key) + "invalid type: " +
                      describe_json_value(arguments) + ", expected a map of named arguments");
  }
  // Decoding stops at the first failing spec, and keys in the object that the table does not list
  // are ignored.
  for (const ArgSpec& spec : table) {
    auto found = arguments.find(std::string(spec.key));
    if (found == arguments.end()) {
      return make_error(failure_prefix(command, spec.key) + "command " + std::string(command) +
                        " missing required key " + std::string(spec.key));
    }
    const nlohmann::json& value = *found;
    auto mismatch = [&](const nlohmann::json& offending) {
      return make_error(failure_prefix(command, spec.key) + "invalid type: " + describe_json_value(offending) +
                        ", expected " + expected_text(spec.type));
    };
    switch (spec.type) {
      case ArgType::String:
        if (!value.is_string()) return mismatch(value);
        decoded.set(spec.key, value.get<std::string>());
        break;
      case ArgType::Boolean:
        if (!value.is_boolean()) return mismatch(value);
        decoded.set(spec.key, value.get<bool>());
        break;
      case ArgType::Integer:
        // Unsigned values above INT64_MAX are rejected rather than wrapped: 2^63 arrives as
        // number_unsigned and fails the check, while 42 passes. Any float, even 3.0, is not
        // number_integer and so is a mismatch.
        if (value.is_number_integer() && !(value.is_number_unsigned() && value.get<std::uint64_t>() > INT64_MAX)) {
          decoded.set(spec.key, value.get<std::int64_t>());
          break;
        }
        return mismatch(value);
      case ArgType::StringList: {
        if (!value.is_array()) return mismatch(value);
        std::vector<std::string> items;
        items.reserve(value.size());
        // One non-string item fails the whole argument, and the message describes that item rather
        // than the list.
        for (const auto& item : value) {
          if (!item.is_string()) {
            return make_error(failure_prefix(command, spec.key) + "invalid type: " + describe_json_value(item) +
                              ", expected a string");
          }
          items.push_back(item.get<std::string>());
        }
        decoded.set(spec.key, std::move(items));
        break;
      }
    }
  }
  return decoded;
}

}  // namespace quillo::app
