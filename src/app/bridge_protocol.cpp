#include "app/bridge_protocol.h"

#include "app/json_text.h"

namespace quillo::app {

Result<Invocation> parse_invocation(std::string_view text) {
  nlohmann::json message = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (message.is_discarded()) return make_error("invocation is not valid JSON");
  if (!message.is_object()) return make_error("invocation is not a JSON object");

  Invocation invocation;
  auto id = message.find("id");
  if (id == message.end() || !id->is_number_unsigned()) {
    return make_error("invocation has no usable id");
  }
  invocation.id = id->get<std::uint64_t>();

  auto command = message.find("command");
  if (command == message.end() || !command->is_string()) return make_error("invocation has no command name");
  invocation.command = command->get<std::string>();

  auto arguments = message.find("args");
  invocation.arguments = arguments == message.end() ? nlohmann::json::object() : std::move(*arguments);
  return invocation;
}

std::string encode_reply(std::uint64_t id, const CommandOutcome& outcome) {
  nlohmann::ordered_json reply;
  reply["kind"] = "reply";
  reply["id"] = id;
  reply["ok"] = outcome.ok();
  if (outcome.ok()) {
    reply["value"] = outcome.value();
  } else {
    reply["error"] = outcome.message();
  }
  return dump_json(reply);
}

std::string encode_event(std::string_view event, const nlohmann::ordered_json& payload) {
  nlohmann::ordered_json message;
  message["kind"] = "event";
  message["event"] = std::string(event);
  message["payload"] = payload;
  return dump_json(message);
}

}  // namespace quillo::app
