// The messages that travel between the page's `window.quillo` and the core.
//
// Page → core, one JSON text per invocation:
//   {"id": 7, "command": "get_messages", "args": {"conversationId": "…"}}
// Core → page, one JSON text per answer or event, always handed to the page
// as a string argument (never spliced into script source):
//   {"kind": "reply", "id": 7, "ok": true,  "value": […]}
//   {"kind": "reply", "id": 7, "ok": false, "error": "failure text"}
//   {"kind": "event", "event": "stream_chunk", "payload": {…}}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/router.h"
#include "common/result.h"

namespace quillo::app {

struct Invocation {
  std::uint64_t id = 0;
  std::string command;
  nlohmann::json arguments;  // whatever the page sent; the router checks it
};

// Fails when the text is not JSON, has no usable id, or no command string.
// A missing "args" member becomes an empty object.
Result<Invocation> parse_invocation(std::string_view text);

// The id of a message that `parse_invocation` refused, when it can still be
// read: the top-level object's "id" member holds an unsigned integer and the
// text is well-formed at least up to the end of that value (a later member
// of the same name wins, as in a full parse). With it the core can answer
// the invocation with a failure instead of leaving the page waiting.
// Linear in the text; no recursion per nesting level.
std::optional<std::uint64_t> find_invocation_id(std::string_view text);

// Takes the outcome by value: a large answer (memories with their embeddings)
// is moved into the reply rather than copied node by node.
std::string encode_reply(std::uint64_t id, CommandOutcome outcome);
std::string encode_event(std::string_view event, const nlohmann::ordered_json& payload);

}  // namespace quillo::app
