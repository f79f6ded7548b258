// Reading a conversations file (a JSON array of conversation objects) one
// conversation at a time, with nlohmann-json's SAX interface.
//
// Only the conversation being read is held as a JSON value; it is handed to
// the consumer as soon as its object closes and dropped after. A
// conversation whose text passes `max_conversation_bytes` is not built at
// all (it is read past and counted), so peak memory is bounded by that cap
// and not by the file's size.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace quillo::import {

struct StreamLimits {
  std::uint64_t max_conversation_bytes = std::uint64_t{64} << 20;
  // Nesting deeper than this is not an export; refusing it keeps the
  // builder's stack small.
  std::size_t max_depth = 64;
};

struct StreamOutcome {
  bool stopped = false;           // the consumer asked to stop
  std::uint64_t too_large = 0;    // conversations over the size cap
  std::uint64_t not_objects = 0;  // array items that are not objects
};

// Calls `consumer` with each conversation object in file order; it answers
// false to stop reading. Fails with the parser's text (and the byte where it
// stopped) when the file is not a JSON array of objects.
Result<StreamOutcome> read_conversation_stream(std::istream& in,
                                               const std::function<bool(nlohmann::json&&)>& consumer,
                                               StreamLimits limits = {});

}  // namespace quillo::import
