// JSON text that never throws on what the page or a provider sent.
#pragma once

#include <charconv>
#include <string>

#include <nlohmann/json.hpp>

namespace quillo {

namespace json_text_detail {

template <class Json>
bool holds_binary(const Json& value) {
  if (value.is_binary()) return true;
  if (!value.is_structured()) return false;
  for (const auto& child : value) {
    if (holds_binary(child)) return true;
  }
  return false;
}

template <class Json>
void dump_plain(const Json& value, std::string& out) {
  out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Writes a binary value as a plain array of its bytes ([12,0,255]), the
// form the page reads; everything else as nlohmann writes it.
template <class Json>
void dump_with_binary(const Json& value, std::string& out) {
  if (value.is_binary()) {
    const auto& bytes = value.get_binary();
    out.reserve(out.size() + bytes.size() * 4 + 2);
    out += '[';
    char digits[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (i > 0) out += ',';
      auto end = std::to_chars(digits, digits + sizeof digits, static_cast<unsigned>(bytes[i])).ptr;
      out.append(digits, end);
    }
    out += ']';
  } else if (!holds_binary(value)) {
    dump_plain(value, out);
  } else if (value.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!first) out += ',';
      first = false;
      dump_plain(Json(it.key()), out);
      out += ':';
      dump_with_binary(it.value(), out);
    }
    out += '}';
  } else {
    out += '[';
    bool first = true;
    for (const auto& child : value) {
      if (!first) out += ',';
      first = false;
      dump_with_binary(child, out);
    }
    out += ']';
  }
}

}  // namespace json_text_detail

// Compact JSON text. Invalid UTF-8 inside strings is replaced by U+FFFD rather
// than throwing, so any value can always be answered. Binary values (stored
// embeddings) are written as arrays of byte numbers: holding them as one
// binary node instead of thousands of number nodes is what keeps a list of
// memories quick to build, answer and free.
template <class Json>
std::string dump_json(const Json& value) {
  if (!json_text_detail::holds_binary(value)) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  std::string out;
  json_text_detail::dump_with_binary(value, out);
  return out;
}

}  // namespace quillo
