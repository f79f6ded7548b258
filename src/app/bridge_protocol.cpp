#include "app/bridge_protocol.h"

#include "common/json_text.h"

namespace quillo::app {

Result<Invocation> parse_invocation(std::string_view text) {
  nlohmann::json message = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (message.is_discarded()) return make_error("the message is not valid JSON");
  if (!message.is_object()) return make_error("the message is not a JSON object");

  Invocation invocation;
  auto id = message.find("id");
  if (id == message.end() || !id->is_number_unsigned()) {
    return make_error("the message has no usable id");
  }
  invocation.id = id->get<std::uint64_t>();

  auto command = message.find("command");
  if (command == message.end() || !command->is_string()) return make_error("the message has no command name");
  invocation.command = command->get<std::string>();

  auto arguments = message.find("args");
  invocation.arguments = arguments == message.end() ? nlohmann::json::object() : std::move(*arguments);
  return invocation;
}

namespace {

// Reads a JSON text event by event and remembers the last unsigned integer
// given to "id" directly inside the top-level object. Parsing goes on until
// the end or the first error; whatever was read before an error counts.
class IdFinder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::optional<std::uint64_t> id;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t number) override {
    bool was_id = id_key_pending_ && depth_ == 1;
    value();
    if (was_id) id = number;
    return true;
  }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    id_key_pending_ = depth_ == 1 && name == "id";
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // A value other than an unsigned integer given to "id" makes it unusable,
  // as it would be after a full parse.
  bool value() {
    if (id_key_pending_ && depth_ == 1) id.reset();
    id_key_pending_ = false;
    return true;
  }
  bool open() {
    value();
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
  bool id_key_pending_ = false;
};

}  // namespace

std::optional<std::uint64_t> find_invocation_id(std::string_view text) {
  IdFinder finder;
  nlohmann::json::sax_parse(text.begin(), text.end(), &finder, nlohmann::json::input_format_t::json,
                            /*strict=*/true, /*ignore_comments=*/false);
  return finder.id;
}

std::string encode_reply(std::uint64_t id, CommandOutcome outcome) {
  nlohmann::ordered_json reply;
  reply["kind"] = "reply";
  reply["id"] = id;
  reply["ok"] = outcome.ok();
  if (outcome.ok()) {
    reply["value"] = std::move(outcome).value();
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
