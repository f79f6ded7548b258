// JSON text that never throws on what the page or a provider sent.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace quillo::app {

// Compact JSON text. Invalid UTF-8 inside strings is replaced by U+FFFD rather
// than throwing, so any value can always be answered.
template <class Json>
std::string dump_json(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace quillo::app
