// send_message_with_images: the stored marker, the earlier turns as text,
// the final turn as content parts, failures, and no recall or jobs.
#include "chat_fixture.h"

namespace quillo::chat {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// System message every image turn must send, compared byte for byte inside the request body below,
// so any change to the prompt text on either side fails the first test.
constexpr const char* kVisionPrompt =
    "You are Quillo AI, an intelligent assistant with perfect memory and vision capabilities. You can analyze images "
    "and remember everything from past conversations.";
// The data URLs are passed through unchanged as image_url parts; kPng appears twice in the first
// case to show a repeated image is sent each time, in the order given.
const std::string kPng = "data:image/png;base64,iVBORw0KGgo=";
const std::string kJpeg = "data:image/jpeg;base64,/9j/4AAQ";

// Request payload for send_message_with_images; the fixed model gpt-4o must reappear in the
// expected debug line and in the request body.
json turn(const std::string& id, const std::string& message, const std::vector<std::string>& images) {
  return json{{"conversationId", id}, {"message", message}, {"images", images}, {"model", "gpt-4o"}};
}

// The shape the final user message must have: an optional text part, then one image_url object per
// image with the URL nested under "image_url".
json text_part(const std::string& text) { return json{{"type", "text"}, {"text", text}}; }
json image_part(const std::string& url) { return json{{"type", "image_url"}, {"image_url", {{"url", url}}}}; }

class WithImages : public ChatTest {
 protected:
  // Jobs would fire at once here, so a started job could not hide.
  ChatOptions options() const override { return ChatOptions{0ms, 0ms}; }
};

// Each case gets a fresh empty conversation, so every turn is a first exchange. The cases cover
// text with three images (a text part then three image parts, stored with a 3-image marker), empty
// text with one image (no text part, and the stored text starts with the marker's space), and no
// images (a lone text part, stored with no marker).
TEST_F(WithImages, StoresTheMarkerAndSendsTheTextAndImagesAsParts) {
  store_key(kTestKey);
  struct Case {
    std::string message;
    std::vector<std::string> images;
    std::string stored;
    json parts;
  } cases[] = {
      {"What are these?", {kPng, kJpeg, kPng}, "What are these? [\xF0\x9F\x93\x8E 3 image(s) attached]",
       json::array({text_part("What are these?"), image_part(kPng), image_part(kJpeg), image_part(kPng)})},
      {"", {kJpeg}, " [\xF0\x9F\x93\x8E 1 image(s) attached]", json::array({image_part(kJpeg)})},
      {"Just text", {}, "Just text", json::array({text_part("Just text")})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    const std::string id = conversation_with(0);
    server.enqueue(kChat, FakeResponse::chat("I see."));
    // Counting before the call lets the size check below prove exactly one new chat request for
    // this case, whatever earlier cases sent.
    const std::size_t before = server.requests(kChat).size();

    auto [reply, lines] = call_logged("send_message_with_images", turn(id, c.message, c.images));
    EXPECT_EQ(reply["value"], "I see.") << reply.dump();
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "[DEBUG] send_message_with_images called with " + std::to_string(c.images.size()) + " images",
                         "[DEBUG] Calling OpenAI Vision API with model: gpt-4o",
                         "[DEBUG] Received response from OpenAI Vision (6 chars)",
                         "[DEBUG] Message with images processing complete"}));

    auto requests = server.requests(kChat);
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().header("Authorization"), "Bearer " + std::string(kTestKey));
    // Compared as a dumped string, so key order and max_tokens 4096 must match exactly; the last
    // user message carries the content parts, not the marker text.
    EXPECT_EQ(requests.back().body,
              json({{"model", "gpt-4o"},
                    {"messages", json::array({json{{"role", "system"}, {"content", kVisionPrompt}},
                                              json{{"role", "user"}, {"content", c.parts}}})},
                    {"max_tokens", 4096}})
                  .dump());
    // The stored user message is the marker form, text plus image count, with no image data; the
    // reply follows it.
    auto stored = messages(id);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].content, c.stored);
    EXPECT_EQ(stored[1].content, "I see.");
  }
  // Each was a first exchange of two messages, yet no recall and no job. A
  // plain first turn afterwards starts a title job; jobs fire in the order
  // they were started, so once its title is in, any job of the turns above
  // would have asked the provider before it.
  const std::string control = conversation_with(0);
  // The first response answers the control turn and the second answers its title job.
  server.enqueue(kChat, FakeResponse::chat("Hello."));
  server.enqueue(kChat, FakeResponse::chat("Control"));
  ASSERT_EQ(call("send_message", json{{"conversationId", control}, {"message", "Hi"}, {"model", "gpt-4o"}})["ok"],
            true);
  // Five requests are the three image turns, the control turn and its title request.
  ASSERT_TRUE(wait_for_requests(kChat, 5));
  EXPECT_EQ(wait_for_title(control, "Control"), "Control");
  EXPECT_EQ(server.requests(kChat).size(), 5u);
  // No embedding request was made, so no turn ran recall.
  EXPECT_TRUE(server.requests(kEmbeddings).empty());
}

TEST_F(WithImages, SendsEarlierTurnsAsTextWithTheirMarkers) {
  store_key(kTestKey);
  // Two earlier messages (m0, m1) come first, so the first image turn's history holds three
  // messages and neither turn is a first exchange.
  const std::string id = conversation_with(2);
  server.enqueue(kChat, FakeResponse::chat("A cat."));
  ASSERT_EQ(call("send_message_with_images", turn(id, "And this?", {kPng}))["ok"], true);
  server.enqueue(kChat, FakeResponse::chat("A dog."));
  ASSERT_EQ(call("send_message_with_images", turn(id, "Now?", {kJpeg}))["ok"], true);

  // Index 1 is the second image turn: system, m0, m1, the first turn as stored marker text, its
  // reply, then the new parts make six. Earlier images are never resent.
  auto sent = server.requests(kChat).at(1).json()["messages"];
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[1], (json{{"role", "user"}, {"content", "m0"}}));
  EXPECT_EQ(sent[3], (json{{"role", "user"}, {"content", "And this? [\xF0\x9F\x93\x8E 1 image(s) attached]"}}));
  EXPECT_EQ(sent[4], (json{{"role", "assistant"}, {"content", "A cat."}}));
  EXPECT_EQ(sent[5], (json{{"role", "user"}, {"content", json::array({text_part("Now?"), image_part(kJpeg)})}}));
}

TEST_F(WithImages, FailuresKeepTheUserMessage) {
  const std::string id = conversation_with(0);
  // No key is checked before anything is stored, so the conversation stays empty.
  EXPECT_EQ(call("send_message_with_images", turn(id, "Hi", {kPng}))["error"], "No API key configured");
  EXPECT_TRUE(messages(id).empty());

  store_key(kTestKey);
  // The raw error body is passed through verbatim into both the reply's error and the log line.
  const std::string refusal =
      R"({"error":{"message":"Invalid image.","type":"invalid_request_error","param":null,"code":null}})";
  FakeResponse refused;
  refused.status = 400;
  refused.headers = {{"Content-Type", "application/json"}};
  refused.body = refusal;
  server.enqueue(kChat, refused);
  auto [reply, lines] = call_logged("send_message_with_images", turn(id, "Hi", {kPng}));
  EXPECT_EQ(reply["error"], "OpenAI API error: " + refusal);
  EXPECT_THAT(lines, ::testing::Contains("[ERROR] OpenAI Vision API call failed: " + refusal));

  // A well-formed 200 answer with an empty choices array fails as a missing reply rather than as a
  // provider error.
  server.enqueue(kChat, FakeResponse::json(200, json{{"choices", json::array()}}));
  EXPECT_EQ(call("send_message_with_images", turn(id, "Hi", {kPng}))["error"],
            "OpenAI API error: No content in response");

  // Two user messages come from the two failures after the key was stored; the no-key call stored
  // nothing, and no assistant message exists.
  auto stored = messages(id);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].role, "user");
  EXPECT_EQ(stored[1].role, "user");
}

TEST_F(WithImages, ATurnWithNeitherTextNorImagesIsRefusedBeforeAnythingHappens) {
  store_key(kTestKey);
  const std::string id = conversation_with(0);
  // Blank text counts as none: the provider would get an empty part list.
  for (const std::string message : {"", "   ", "\n\t", "\xE3\x80\x80"}) {
    // Dumping as JSON keeps control characters visible in the failure trace.
    SCOPED_TRACE(json(message).dump());
    auto reply = call("send_message_with_images", turn(id, message, {}));
    EXPECT_EQ(reply["ok"], false) << reply.dump();
    EXPECT_EQ(reply["error"], "A message needs some text or at least one image");
  }
  // No path given: no request of any kind reached the server.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(messages(id).empty()) << "nothing stored";
}

}  // namespace
}  // namespace quillo::chat
