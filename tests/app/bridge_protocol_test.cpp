#include "app/bridge_protocol.h"

#include <gtest/gtest.h>

namespace quillo::app {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

TEST(BridgeProtocol, ParsesAnInvocation) {
  auto parsed = parse_invocation(R"({"id": 12, "command": "get_messages", "args": {"conversationId": "c"}})");
  ASSERT_TRUE(parsed.ok()) << parsed.message();
  EXPECT_EQ(parsed.value().id, 12u);
  EXPECT_EQ(parsed.value().command, "get_messages");
  EXPECT_EQ(parsed.value().arguments, json::parse(R"({"conversationId": "c"})"));
}

TEST(BridgeProtocol, MissingArgumentsBecomeAnEmptyObject) {
  auto parsed = parse_invocation(R"({"id": 1, "command": "get_conversations"})");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed.value().arguments, json::object());
}

TEST(BridgeProtocol, RejectsMessagesNoOneCouldBeAnswered) {
  const char* bad[] = {"", "not json", "[]", R"({"command": "x"})", R"({"id": -1, "command": "x"})",
                       R"({"id": 1.5, "command": "x"})", R"({"id": "1", "command": "x"})", R"({"id": 1})",
                       R"({"id": 1, "command": 7})", "{\"id\": 1, \"command\": \"\xff\"}"};
  for (const char* text : bad) EXPECT_FALSE(parse_invocation(text).ok()) << text;
}

// A message that cannot be read in full is still answered when its id can
// be read, so the page's invocation settles.
TEST(BridgeProtocol, FindsTheIdOfAMessageThatCannotBeRead) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> id;
  };
  const Case cases[] = {
      // A lone UTF-16 surrogate, as JSON.stringify writes it: not valid JSON.
      {R"({"id":7,"command":"create_conversation","args":{"title":"Trip \ud83d"}})", 7},
      {R"({"id":3,"command":"x","args":{)", 3},                       // cut short
      {"{\"id\":6,\"command\":\"\xff\"}", 6},                          // invalid UTF-8 after the id
      {R"({"id":8})", 8},                                             // readable, but no command
      {R"({"id":"x","id":2,"command":7})", 2},                        // the last id wins
      {R"({"id":18446744073709551615,"command":)", 18446744073709551615u},
      {R"({"id":1,"id":"x","command":"\ud800"})", std::nullopt},     // the last id is not a number
      {R"({"command":"x","args":{"t":"\ud83d"},"id":4})", std::nullopt},  // the error comes first
      {R"({"args":{"id":9},"x":"\ud800"})", std::nullopt},           // not the top-level id
      {R"([{"id":9},"\ud800"])", std::nullopt},                       // not an object
      {R"({"id":"5","command":)", std::nullopt},
      {R"({"id":-1,"command":)", std::nullopt},
      {R"({"id":1.5,"command":)", std::nullopt},
      {R"({"id":18446744073709551616,"command":)", std::nullopt},     // beyond 64 bits
      {R"({"id":[12],"command":)", std::nullopt},
      {"", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(parse_invocation(c.text).ok()) << c.text;
    EXPECT_EQ(find_invocation_id(c.text), c.id) << c.text;
  }
  // Deep nesting after the id is read without recursion.
  std::string deep = R"({"id":11,"args":)" + std::string(200000, '[');
  EXPECT_EQ(find_invocation_id(deep), 11u);
}

TEST(BridgeProtocol, RepliesCarryTextIntactAsData) {
  // Quotes, a closing script tag, U+2028/U+2029 and backslashes must reach
  // the page unchanged.
  const std::string tricky = "he said \"hi\" </script><script>alert(1)</script> \xE2\x80\xA8 \xE2\x80\xA9 \\n";
  auto reply = json::parse(encode_reply(3, CommandOutcome(ordered_json(tricky))));
  EXPECT_EQ(reply["kind"], "reply");
  EXPECT_EQ(reply["id"], 3);
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["value"], tricky);

  auto failure = json::parse(encode_reply(4, CommandOutcome(make_error(tricky))));
  EXPECT_EQ(failure["ok"], false);
  EXPECT_EQ(failure["error"], tricky);
  EXPECT_FALSE(failure.contains("value"));
}

TEST(BridgeProtocol, InvalidUtf8IsReplacedNotThrown) {
  std::string text = encode_reply(5, CommandOutcome(make_error("command \xff\xfe not found")));
  auto reply = json::parse(text);
  EXPECT_EQ(reply["error"], "command \xEF\xBF\xBD\xEF\xBF\xBD not found");
}

// Stored embeddings travel as binary nodes and must reach the page as the
// same text a plain array of byte numbers gives, wherever they sit in the
// answer and whatever surrounds them.
TEST(BridgeProtocol, BinaryValuesAreWrittenAsArraysOfByteNumbers) {
  const std::vector<std::uint8_t> bytes = {0, 1, 9, 10, 99, 100, 254, 255};
  const ordered_json as_numbers(bytes);  // what the reply must read as
  struct Case {
    const char* name;
    ordered_json with_binary;
    ordered_json expected;
  };
  auto memory = [](ordered_json embedding) {
    ordered_json m = ordered_json::object();
    m["id"] = "m\"1\xff";  // a quote to escape, invalid UTF-8 to replace
    m["embedding"] = std::move(embedding);
    m["is_active"] = true;
    m["k\"ey"] = {{"nested", 1.5}};
    return m;
  };
  const std::vector<Case> cases = {
      {"alone", ordered_json::binary(bytes), as_numbers},
      {"empty", ordered_json::binary({}), ordered_json::array()},
      {"in a record", memory(ordered_json::binary(bytes)), memory(as_numbers)},
      {"records in a list",
       ordered_json::array({memory(ordered_json::binary(bytes)), memory(nullptr), memory(ordered_json::binary({7}))}),
       ordered_json::array({memory(as_numbers), memory(nullptr), memory(ordered_json::array({7}))})},
  };
  for (const auto& c : cases) {
    const std::string sent = encode_reply(7, CommandOutcome(c.with_binary));
    const std::string plain = encode_reply(7, CommandOutcome(c.expected));
    EXPECT_EQ(sent, plain) << c.name;
    EXPECT_EQ(ordered_json::parse(sent)["value"], ordered_json::parse(plain)["value"]) << c.name;
  }
}

TEST(BridgeProtocol, EventsKeepPayloadMemberOrder) {
  ordered_json payload;
  payload["conversation_id"] = "c";
  payload["chunk"] = "x";
  EXPECT_EQ(encode_event("stream_chunk", payload),
            R"({"kind":"event","event":"stream_chunk","payload":{"conversation_id":"c","chunk":"x"}})");
}

}  // namespace
}  // namespace quillo::app
