// Where commands send events for the page (stream chunks and the like).
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace quillo::app {

// Implementations must accept calls from any thread and deliver events to the
// page in the order of the calls.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
};

}  // namespace quillo::app
