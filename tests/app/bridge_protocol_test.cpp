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

TEST(BridgeProtocol, EventsKeepPayloadMemberOrder) {
  ordered_json payload;
  payload["conversation_id"] = "c";
  payload["chunk"] = "x";
  EXPECT_EQ(encode_event("stream_chunk", payload),
            R"({"kind":"event","event":"stream_chunk","payload":{"conversation_id":"c","chunk":"x"}})");
}

}  // namespace
}  // namespace quillo::app
