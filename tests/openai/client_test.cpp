/*
 * End-to-end tests of OpenAIClient against the fake provider set up by ClientTest. Each test
 * scripts answers with enqueue, set_default or set_handler, calls client operations, then checks
 * both the result and what the server recorded: path, headers, and the JSON or multipart body.
 * Plain chat, the key test, embeddings, transcription and image requests each give a value or a
 * failure message. A streamed chat instead reports fragments and at most one final failure through
 * a consumer callback, and its start fails only when the request cannot be built. Waits go to the
 * fixture's virtual clock, so an empty waits list shows that nothing was retried.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "client_fixture.h"
#include "common/utf8.h"
#include "support/silent_listener.h"
#include "support/utf16_chunks.h"

namespace quillo::openai {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The conversation uses all three accepted roles and includes non-ASCII text, quotes and a
// newline, so the body check also covers JSON escaping.
const ChatMessages kConversation = {
    {"system", "You are terse."},
    {"user", "Caf\xC3\xA9 \"quoted\" \xF0\x9F\x93\x8E"},
    {"assistant", "Noted."},
    {"user", "Line one\nline two"},
};

// ordered_json keeps insertion order (role, then content), so comparing dumps also checks key
// order.
nlohmann::ordered_json conversation_json() {
  auto list = nlohmann::ordered_json::array();
  for (const auto& m : kConversation) list.push_back(nlohmann::ordered_json{{"role", m.role}, {"content", m.content}});
  return list;
}

// ---- plain chat ----

TEST_F(ClientTest, ChatSendsExactlyModelAndMessagesAndReadsTheFirstChoice) {
  server.enqueue(kChat, FakeResponse::chat("Hello back"));
  auto reply = client().send_chat_completion(kConversation, "gpt-4o");
  ASSERT_TRUE(reply.ok()) << reply.message();
  EXPECT_EQ(reply.value(), "Hello back");

  auto request = only_request();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/v1/chat/completions");
  EXPECT_EQ(request.header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  // Comparing whole dumps means the body must hold exactly model and messages, with no stream or
  // max_tokens field.
  EXPECT_EQ(request.json().dump(), (json{{"model", "gpt-4o"}, {"messages", conversation_json()}}).dump());
}

TEST_F(ClientTest, ChatRefusesAnyOtherRoleBeforeSending) {
  // Wrong case, other roles, empty and a trailing space are all refused. The message names the
  // second message's role, so the later "Bad" is never the one reported.
  for (const char* role : {"User", "tool", "function", "", "system "}) {
    ChatMessages messages = {{"system", "s"}, {role, "x"}, {"Bad", "y"}};
    auto reply = client().send_chat_completion(messages, "gpt-4o");
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.message(), std::string("Invalid role: ") + role);
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ClientTest, ChatAnswersWithoutAReplyText) {
  // A missing choices array, a missing message, and null or non-string content all give the same
  // text.
  const std::pair<json, std::string> cases[] = {
      {json{{"choices", json::array()}}, "No response from OpenAI"},
      {json{{"choices", {{{"message", {{"role", "assistant"}, {"content", nullptr}}}}}}}, "No response from OpenAI"},
      {json{{"choices", {{{"index", 0}}}}}, "No response from OpenAI"},
      {json{{"choices", {{{"message", {{"content", 42}}}}}}}, "No response from OpenAI"},
      {json{{"object", "chat.completion"}}, "No response from OpenAI"},
  };
  for (const auto& [body, expected] : cases) {
    server.enqueue(kChat, FakeResponse::json(200, body));
    auto reply = client().send_chat_completion({{"user", "hi"}}, "gpt-4o");
    ASSERT_FALSE(reply.ok()) << body.dump();
    EXPECT_EQ(reply.message(), expected) << body.dump();
  }
  // A body that is not JSON gives a decoding failure, not "No response from OpenAI".
  FakeResponse garbage;
  garbage.body = "<html>gateway</html>";
  server.enqueue(kChat, garbage);
  auto reply = client().send_chat_completion({{"user", "hi"}}, "gpt-4o");
  ASSERT_FALSE(reply.ok());
  EXPECT_THAT(reply.message(), StartsWith("error decoding response body: "));
}

TEST_F(ClientTest, ProviderErrorsFailWithTheProviderMessage) {
  server.enqueue(kChat, FakeResponse::error(401, "Incorrect API key provided: sk-te**st.", "invalid_request_error",
                                            "invalid_api_key"));
  server.enqueue(kChat, FakeResponse::error(404, "The model `gpt-9` does not exist", "invalid_request_error",
                                            "model_not_found"));
  FakeResponse plain;
  plain.status = 502;
  plain.body = "upstream broke";
  server.enqueue(kChat, plain);
  FakeResponse empty;
  empty.status = 503;
  server.enqueue(kChat, empty);

  // The provider's message, with the key it quotes hidden.
  EXPECT_EQ(client().send_chat_completion({{"user", "hi"}}, "m").message(), "Incorrect API key provided: ***.");
  EXPECT_EQ(client().send_chat_completion({{"user", "hi"}}, "m").message(), "The model `gpt-9` does not exist");
  // Without a JSON error object, the message is the status, its reason phrase and the body. With
  // an empty body, as for the 503, nothing follows the reason phrase.
  EXPECT_EQ(client().send_chat_completion({{"user", "hi"}}, "m").message(), "HTTP status 502 Bad Gateway: upstream broke");
  EXPECT_EQ(client().send_chat_completion({{"user", "hi"}}, "m").message(), "HTTP status 503 Service Unavailable");
  EXPECT_EQ(server.requests().size(), 4u);
  // None of the four failures was retried: four requests were made and no wait was recorded.
  EXPECT_TRUE(waits.empty());
}

TEST_F(ClientTest, NoServerIsATransportFailure) {
  // The server is destroyed at the end of this scope, so its address is left with nothing
  // listening.
  std::string dead_base;
  {
    quillo::testing::FakeOpenAIServer gone;
    dead_base = gone.base_url();
  }
  auto options = this->options();
  options.base_url = dead_base;
  OpenAIClient offline("sk-test", options);
  auto reply = offline.send_chat_completion({{"user", "hi"}}, "gpt-4o");
  ASSERT_FALSE(reply.ok());
  // "onnect" matches both "Connect" and "connect".
  EXPECT_THAT(reply.message(), HasSubstr("onnect"));
  EXPECT_FALSE(offline.test_connection());
  auto embedding = offline.generate_embedding("x");
  EXPECT_FALSE(embedding.ok());
}

TEST_F(ClientTest, KeysThatWouldChangeTheRequestAreNeverSent) {
  // Carriage return and line feed, a lone line feed, a NUL and DEL. The explicit length 6 keeps
  // the NUL in the string.
  const std::vector<std::string> keys = {"sk-a\r\nX-Injected: 1", "sk-a\nb", std::string("sk-a\0b", 6), "sk\x7F"};
  for (const auto& key : keys) {
    auto reply = client(key).send_chat_completion({{"user", "hi"}}, "gpt-4o");
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.message(), "Invalid value for the HTTP header Authorization");
    EXPECT_FALSE(client(key).test_connection());
  }
  EXPECT_TRUE(server.requests().empty());
}

// ---- the key test ----

TEST_F(ClientTest, KeyTestSendsAFiveTokenHiAndAnswersTrueOrFalse) {
  server.set_accepted_keys(std::vector<std::string>{"sk-good"});
  server.set_default(kChat, FakeResponse::chat("Hello!", "gpt-3.5-turbo"));
  EXPECT_TRUE(client("sk-good").test_connection());
  EXPECT_FALSE(client("sk-bad").test_connection());
  // Two spaces appear in the third request: one after "Bearer" and the key's own leading space.
  EXPECT_FALSE(client(" sk-good").test_connection());  // used exactly as given

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The key test always uses this exact body, whatever model a chat would use.
  EXPECT_EQ(requests[0].json().dump(),
            R"({"model":"gpt-3.5-turbo","messages":[{"role":"user","content":"Hi"}],"max_tokens":5})");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-good");
  EXPECT_EQ(requests[2].header("Authorization"), "Bearer  sk-good");
}

TEST_F(ClientTest, KeyTestIsFalseForAnythingButACompletion) {
  FakeResponse not_json;
  not_json.body = "hello";
  server.enqueue(kChat, not_json);
  // A JSON answer without choices, a 429 quota error and a 500 are all false, like the non-JSON
  // body.
  server.enqueue(kChat, FakeResponse::json(200, json{{"object", "list"}}));
  server.enqueue(kChat, FakeResponse::error(429, "You exceeded your current quota", "insufficient_quota",
                                            "insufficient_quota"));
  server.enqueue(kChat, FakeResponse::error(500, "boom", "server_error"));
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(client().test_connection()) << i;
  // Four calls made exactly four requests, so none of these answers was retried.
  EXPECT_EQ(server.requests().size(), 4u);
}

// ---- embeddings ----

TEST_F(ClientTest, EmbeddingSendsModelAndInputAndCopiesTheFloats) {
  // The tiny 3e-8f checks that the floats are copied exactly, not rounded through text.
  server.enqueue(kEmbeddings, FakeResponse::embedding({0.25f, -1.5f, 3e-8f}));
  auto embedding = client().generate_embedding("Caf\xC3\xA9\nnew line");
  ASSERT_TRUE(embedding.ok()) << embedding.message();
  EXPECT_EQ(embedding.value(), (Embedding{0.25f, -1.5f, 3e-8f}));
  auto request = only_request();
  EXPECT_EQ(request.path, "/v1/embeddings");
  EXPECT_EQ(request.header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(request.json().dump(),
            (json{{"model", "text-embedding-3-small"}, {"input", "Caf\xC3\xA9\nnew line"}}).dump());
}

TEST_F(ClientTest, EmbeddingAnswersWithoutAnEmbedding) {
  // An empty data list is "No embedding returned". A non-numeric element or a missing data field
  // fails to decode instead.
  server.enqueue(kEmbeddings, FakeResponse::json(200, json{{"object", "list"}, {"data", json::array()}}));
  server.enqueue(kEmbeddings, FakeResponse::json(200, json{{"data", {{{"embedding", {1, "x"}}}}}}));
  server.enqueue(kEmbeddings, FakeResponse::json(200, json{{"object", "list"}}));
  EXPECT_EQ(client().generate_embedding("a").message(), "No embedding returned");
  EXPECT_THAT(client().generate_embedding("a").message(), StartsWith("error decoding response body: "));
  EXPECT_THAT(client().generate_embedding("a").message(), StartsWith("error decoding response body: "));
}

// ---- transcription ----

TEST_F(ClientTest, TranscriptionSendsTheFileAndModelAsMultipartAndLogsTwoLines) {
  // After the MP4 header come bytes that look like a line break and a multipart boundary. sizeof -
  // 1 keeps the embedded zeros, giving 23 bytes, the count in the first log line.
  static constexpr char kMp4[] = "\x00\x00\x00\x1C" "ftypiso5\x00\x00\x02\x00\xFF\x00\r\n--x";
  const std::string mp4(kMp4, sizeof kMp4 - 1);
  server.enqueue(kTranscriptions, FakeResponse::transcription("Bonjour \xC3\xA0 tous"));
  auto text = client().transcribe_audio(mp4);
  ASSERT_TRUE(text.ok()) << text.message();
  EXPECT_EQ(text.value(), "Bonjour \xC3\xA0 tous");

  auto request = only_request();
  EXPECT_EQ(request.path, "/v1/audio/transcriptions");
  EXPECT_EQ(request.header("Authorization"), "Bearer sk-test");
  EXPECT_THAT(request.header("Content-Type").value_or(""), StartsWith("multipart/form-data; boundary="));
  auto form = request.form();
  ASSERT_EQ(form.size(), 2u);
  EXPECT_EQ(form[0].name, "file");
  // The file name and type come from sniffing the bytes, not from any argument.
  EXPECT_EQ(form[0].file_name, "audio.m4a");
  EXPECT_EQ(form[0].content_type, "audio/mp4");
  EXPECT_EQ(form[0].data, mp4);
  EXPECT_EQ(form[1].name, "model");
  EXPECT_EQ(form[1].file_name, std::nullopt);
  EXPECT_EQ(form[1].data, "whisper-1");

  // "15 chars" counts bytes: the accented letter is two bytes of the 15.
  EXPECT_EQ(log, (std::vector<std::string>{"[WHISPER] Transcribing audio (23 bytes)",
                                           "[WHISPER] Transcription complete: 15 chars"}));
}

TEST_F(ClientTest, TranscriptionOfUnknownBytesIsNamedWebmAndEmptyTextIsNoFailure) {
  server.enqueue(kTranscriptions, FakeResponse::transcription(""));
  // Empty audio is still sent, under the fallback name audio.webm.
  auto text = client().transcribe_audio("");
  ASSERT_TRUE(text.ok()) << text.message();
  EXPECT_EQ(text.value(), "");
  auto form = only_request().form();
  ASSERT_EQ(form.size(), 2u);
  EXPECT_EQ(form[0].file_name, "audio.webm");
  EXPECT_EQ(form[0].data, "");
  EXPECT_EQ(log.back(), "[WHISPER] Transcription complete: 0 chars");
}

TEST_F(ClientTest, TranscriptionFailureWritesOnlyTheFirstLine) {
  server.enqueue(kTranscriptions, FakeResponse::error(400, "Audio file is too short. Minimum audio length is 0.1 seconds.",
                                                      "invalid_request_error", "audio_too_short"));
  auto text = client().transcribe_audio("RIFF");
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.message(), "Audio file is too short. Minimum audio length is 0.1 seconds.");
  // On failure only the first log line is written, and the 4 bytes of "RIFF" are counted in it.
  EXPECT_EQ(log, (std::vector<std::string>{"[WHISPER] Transcribing audio (4 bytes)"}));
}

// ---- the request with images ----

TEST_F(ClientTest, ImagesRequestHasTheHistoryThenOneUserMessageOfParts) {
  server.set_default(kChat, FakeResponse::chat("A cat."));
  const std::vector<std::string> images = {"data:image/png;base64,iVBORw0KGgo=", "https://example.test/b.jpg"};
  // The "tool" role is refused by plain chat, but it passes through here unchecked.
  ChatMessages history = {{"system", "sys"}, {"user", "before"}, {"tool", "roles pass unchecked"}};

  auto reply = client().send_chat_completion_with_images(history, "What is this?", images, "gpt-4o");
  ASSERT_TRUE(reply.ok()) << reply.message();
  EXPECT_EQ(reply.value(), "A cat.");
  // With empty text, no text part is sent at all; without images, the content is the single text
  // part.
  ASSERT_TRUE(client().send_chat_completion_with_images(history, "", images, "gpt-4o").ok());
  ASSERT_TRUE(client().send_chat_completion_with_images({}, "just text", {}, "gpt-4o").ok());

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, "/v1/chat/completions");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  json earlier = json::array({json{{"role", "system"}, {"content", "sys"}}, json{{"role", "user"}, {"content", "before"}},
                              json{{"role", "tool"}, {"content", "roles pass unchecked"}}});
  json image_parts = json::array(
      {json{{"type", "image_url"}, {"image_url", {{"url", images[0]}}}},
       json{{"type", "image_url"}, {"image_url", {{"url", images[1]}}}}});
  json with_text = earlier;
  json text_and_images = json::array({json{{"type", "text"}, {"text", "What is this?"}}});
  for (const auto& part : image_parts) text_and_images.push_back(part);
  with_text.push_back(json{{"role", "user"}, {"content", text_and_images}});
  EXPECT_EQ(requests[0].json().dump(),
            (json{{"model", "gpt-4o"}, {"messages", with_text}, {"max_tokens", 4096}}).dump());

  json images_only = earlier;
  images_only.push_back(json{{"role", "user"}, {"content", image_parts}});
  EXPECT_EQ(requests[1].json().dump(),
            (json{{"model", "gpt-4o"}, {"messages", images_only}, {"max_tokens", 4096}}).dump());

  json text_only = json::array(
      {json{{"role", "user"}, {"content", json::array({json{{"type", "text"}, {"text", "just text"}}})}}});
  EXPECT_EQ(requests[2].json().dump(),
            (json{{"model", "gpt-4o"}, {"messages", text_only}, {"max_tokens", 4096}}).dump());
}

TEST_F(ClientTest, ImagesRequestFailuresAndNoRetry) {
  // For an image request, a 401 gives back the whole JSON error body, not just its message.
  const std::string error_body =
      R"({"error":{"message":"Incorrect API key provided","type":"invalid_request_error","param":null,"code":"invalid_api_key"}})";
  FakeResponse unauthorized;
  unauthorized.status = 401;
  unauthorized.headers = {{"Content-Type", "application/json"}};
  unauthorized.body = error_body;
  server.enqueue(kChat, unauthorized);
  server.enqueue(kChat, FakeResponse::error(429, "Rate limit reached", "requests", "rate_limit_exceeded"));
  FakeResponse latin1;
  latin1.status = 400;
  latin1.headers = {{"Content-Type", "text/plain; charset=iso-8859-1"}};
  // The byte \xE9 is read as ISO-8859-1, from the Content-Type charset, and comes back as two
  // UTF-8 bytes.
  latin1.body = "Image trop grande: caf\xE9";
  server.enqueue(kChat, latin1);
  // A null content here is "No content in response", not the plain-chat text.
  server.enqueue(kChat, FakeResponse::json(200, json{{"choices", {{{"message", {{"content", nullptr}}}}}}}));
  FakeResponse not_json;
  not_json.body = "{\"choices\":";
  server.enqueue(kChat, not_json);

  auto call = [&] { return client().send_chat_completion_with_images({}, "hi", {"data:image/png;base64,AA=="}, "m"); };
  EXPECT_EQ(call().message(), error_body);
  EXPECT_THAT(call().message(), HasSubstr("Rate limit reached"));
  EXPECT_EQ(call().message(), "Image trop grande: caf\xC3\xA9");
  EXPECT_EQ(call().message(), "No content in response");
  EXPECT_THAT(call().message(), StartsWith("error decoding response body: "));
  EXPECT_EQ(server.requests().size(), 5u);
  // Five calls made five requests, and no wait was recorded, so the 429 was not retried for an
  // image request.
  EXPECT_TRUE(waits.empty());
}

// ---- streamed chat ----

struct Collected {
  std::vector<std::string> fragments;
  std::vector<std::string> failures;
  // Counts items that arrive after the first failure; every test expects zero.
  int items_after_failure = 0;
};

StreamConsumer collect(Collected& into) {
  return [&into](StreamItem item) {
    if (!into.failures.empty()) ++into.items_after_failure;
    if (item.ok()) {
      into.fragments.push_back(item.value());
    } else {
      into.failures.push_back(item.message());
    }
    return true;
  };
}

TEST_F(ClientTest, StreamSendsTheChatBodyWithStreamTrueAndYieldsFragmentsInOrder) {
  server.enqueue(kChat, FakeResponse::chat_stream({"Hel", "lo", "", " w\xC3\xB6rld"}));
  Collected got;
  auto started = client().send_chat_completion_stream(kConversation, "gpt-4o", collect(got));
  ASSERT_TRUE(started.ok()) << started.message();
  // The first fragment is empty and comes before the four scripted contents. The scripted "" also
  // comes through as a fragment of its own.
  EXPECT_EQ(got.fragments, (std::vector<std::string>{"", "Hel", "lo", "", " w\xC3\xB6rld"}));
  EXPECT_TRUE(got.failures.empty());

  auto request = only_request();
  EXPECT_EQ(request.path, "/v1/chat/completions");
  EXPECT_EQ(request.header("Authorization"), "Bearer sk-test");
  // The stream adds an Accept header, and a "stream": true field after the usual body.
  EXPECT_EQ(request.header("Accept"), "text/event-stream");
  EXPECT_EQ(request.json().dump(),
            (json{{"model", "gpt-4o"}, {"messages", conversation_json()}, {"stream", true}}).dump());
}

TEST_F(ClientTest, StreamSkipsChunksWithoutContentAndEndsWithTheStream) {
  // A comment line, CRLF separators, an event split inside a key and between its two newlines, and
  // a usage chunk with no choices.
  server.enqueue(kChat, FakeResponse::sse({
                            ": keep-alive\n\n",
                            "data: {\"choices\":[]}\n\n",
                            "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\r\n\r\n",
                            "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n",
                            "\ndata: {\"choices\":[{\"delta\":{\"con",
                            "tent\":\"b\"}}]}\n\n",
                            "data: {\"usage\":{\"total_tokens\":3},\"choices\":[]}\n\n",
                        }));  // no [DONE]: the end of the body ends the stream
  Collected got;
  ASSERT_TRUE(client().send_chat_completion_stream({{"user", "x"}}, "m", collect(got)).ok());
  EXPECT_EQ(got.fragments, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(got.failures.empty());
}

TEST_F(ClientTest, StreamFailuresComeAsOneFinalItem) {
  struct Case {
    const char* name;
    FakeResponse response;
    std::vector<std::string> fragments;
    std::vector<std::string> must_contain;
  };
  // chunks is cut down to the first two and cut is set, so the body stops before "never" arrives.
  // Only "" and "partial" are delivered.
  FakeResponse cut = FakeResponse::chat_stream({"partial", "never"}, true);
  cut.chunks->resize(2);
  cut.cut = true;
  // The "after" chunk following the error object must never reach the consumer.
  FakeResponse in_stream_error = FakeResponse::sse(
      {"data: {\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}\n\n",
       "data: {\"error\":{\"message\":\"The server had an error while processing your request.\",\"type\":\"server_error\"}}\n\n",
       "data: {\"choices\":[{\"delta\":{\"content\":\"after\"}}]}\n\n"});
  // The [DONE] after the undecodable chunk is never reached.
  FakeResponse undecodable = FakeResponse::sse({"data: {\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}\n\n",
                                                "data: {not json\n\n", "data: [DONE]\n\n"});
  // A plain JSON chat answer is not an event stream, and the failure names its content type.
  FakeResponse wrong_type = FakeResponse::chat("not a stream");
  const Case cases[] = {
      {"429", FakeResponse::error(429, "Rate limit reached", "requests", "rate_limit_exceeded"), {},
       {"Stream error: ", "429", "Too Many Requests"}},
      {"401", FakeResponse::error(401, "Incorrect API key", "invalid_request_error"), {},
       {"Stream error: ", "401", "Unauthorized"}},
      {"500 without body", [] {
         FakeResponse r;
         r.status = 500;
         return r;
       }(),
       {}, {"Stream error: ", "500", "Internal Server Error"}},
      {"cut mid-way", cut, {"", "partial"}, {"Stream error: "}},
      {"error object in the stream", in_stream_error, {"ok"},
       {"Stream error: The server had an error while processing your request."}},
      {"undecodable chunk", undecodable, {"ok"}, {"Stream error: invalid chunk"}},
      {"not an event stream", wrong_type, {}, {"Stream error: ", "application/json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.reset();
    server.enqueue(kChat, c.response);
    Collected got;
    auto started = client().send_chat_completion_stream({{"user", "x"}}, "m", collect(got));
    ASSERT_TRUE(started.ok()) << started.message();
    EXPECT_EQ(got.fragments, c.fragments);
    ASSERT_EQ(got.failures.size(), 1u);
    for (const auto& part : c.must_contain) EXPECT_THAT(got.failures[0], HasSubstr(part));
    EXPECT_THAT(got.failures[0], StartsWith("Stream error: "));
    EXPECT_EQ(got.items_after_failure, 0);
    EXPECT_EQ(server.requests().size(), 1u) << "streams are never retried";
  }
  EXPECT_TRUE(waits.empty());
}

TEST_F(ClientTest, StreamThatCannotBeMadeFailsAndSendsNothing) {
  Collected got;
  // A bad role is caught before sending: the start fails and the consumer gets nothing.
  auto started = client().send_chat_completion_stream({{"system", "s"}, {"User", "x"}}, "m", collect(got));
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.message(), "Invalid role: User");
  EXPECT_TRUE(got.fragments.empty());
  EXPECT_TRUE(got.failures.empty());
  EXPECT_TRUE(server.requests().empty());

  std::string dead_base;
  {
    quillo::testing::FakeOpenAIServer gone;
    dead_base = gone.base_url();
  }
  auto options = this->options();
  options.base_url = dead_base;
  // A connection failure, by contrast, still counts as a started stream and arrives as its single
  // failure item.
  ASSERT_TRUE(OpenAIClient("k", options).send_chat_completion_stream({{"user", "x"}}, "m", collect(got)).ok());
  ASSERT_EQ(got.failures.size(), 1u) << "a connection failure is a stream item";
  EXPECT_THAT(got.failures[0], StartsWith("Stream error: "));
}

TEST_F(ClientTest, ConsumerCanStopTheStream) {
  server.enqueue(kChat, FakeResponse::chat_stream({"one", "two", "three"}));
  std::vector<std::string> got;
  auto started = client().send_chat_completion_stream({{"user", "x"}}, "m", [&](StreamItem item) {
    got.push_back(item.ok() ? item.value() : "failure: " + item.message());
    // Returning false after the second item stops the stream, so "two" and "three" are never
    // delivered.
    return got.size() < 2;
  });
  ASSERT_TRUE(started.ok());
  EXPECT_EQ(got, (std::vector<std::string>{"", "one"}));
}

// Each fragment must reach the consumer while the server still holds the
// next one back; a client that buffered the answer would never release it.
TEST_F(ClientTest, FragmentsArriveWhileTheStreamIsStillOpen) {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t received = 0;
  bool held_back_in_vain = false;

  FakeResponse response = FakeResponse::chat_stream({"a", "b", "c"});
  // The fake calls this before each chunk. It can block only because it runs outside the client's
  // calling thread, where the consumer runs.
  response.before_chunk = [&](std::size_t index) {
    // Chunk i (i >= 1) is sent only after fragment i-1 has been consumed.
    if (index == 0 || index > 3) return;
    std::unique_lock lock(mutex);
    // A timeout is recorded in a flag rather than asserted, and is checked after the stream ends.
    if (!changed.wait_for(lock, std::chrono::seconds(10), [&] { return received >= index; })) held_back_in_vain = true;
  };
  server.enqueue(kChat, response);
  std::vector<std::string> fragments;
  auto started = client().send_chat_completion_stream({{"user", "x"}}, "m", [&](StreamItem item) {
    EXPECT_TRUE(item.ok());
    // The lock guards fragments and received, which the server thread reads.
    std::lock_guard lock(mutex);
    fragments.push_back(item.ok() ? item.value() : item.message());
    ++received;
    changed.notify_all();
    return true;
  });
  ASSERT_TRUE(started.ok());
  EXPECT_FALSE(held_back_in_vain);
  EXPECT_EQ(fragments, (std::vector<std::string>{"", "a", "b", "c"}));
}

// ---- characters cut in two by the server ----

std::string joined(const std::vector<std::string>& fragments) {
  std::string all;
  for (const auto& fragment : fragments) all += fragment;
  return all;
}

TEST_F(ClientTest, StreamJoinsSurrogateHalvesSplitAcrossChunks) {
  using quillo::testing::EscapeStyle;
  const std::string emoji = "Hello \xF0\x9F\x98\x80 world \xF0\x9F\x8E\x89!";
  const std::string family =  // man, ZWJ, woman, ZWJ, girl, ZWJ, boy
      "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7\xE2\x80\x8D\xF0\x9F\x91\xA6";
  const std::string cjk = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xF0\x9F\x98\x80\xE6\xBC\xA2\xE5\xAD\x97 \xF0\x9F\x80\x84";
  const struct {
    const char* name;
    std::string text;
    std::size_t units_per_chunk;
    EscapeStyle style;
  } cases[] = {
      {"emoji, 7 units a chunk", emoji, 7, EscapeStyle::Raw},
      {"ZWJ family, every unit its own chunk", family, 1, EscapeStyle::Raw},
      {"ZWJ family, 3 units a chunk, all escaped", family, 3, EscapeStyle::AllAscii},
      {"CJK and emoji, 3 units a chunk", cjk, 3, EscapeStyle::Raw},
      {"CJK and emoji, 2 units a chunk, all escaped", cjk, 2, EscapeStyle::AllAscii},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The text is split into pieces of the given number of UTF-16 units, written in the given
    // escape style, so some pieces end or start inside a surrogate pair.
    auto pieces = quillo::testing::utf16_pieces(c.text, c.units_per_chunk, c.style);
    std::vector<std::string> events;
    for (const auto& piece : pieces) events.push_back(quillo::testing::sse_content_event(piece));
    events.push_back("data: [DONE]\n\n");
    server.reset();
    server.enqueue(kChat, FakeResponse::sse(events));
    Collected got;
    ASSERT_TRUE(client().send_chat_completion_stream({{"user", "x"}}, "m", collect(got)).ok());
    EXPECT_TRUE(got.failures.empty()) << (got.failures.empty() ? "" : got.failures[0]);
    EXPECT_EQ(joined(got.fragments), c.text);
    // A chunk whose text is held back as half a pair still yields its own fragment.
    EXPECT_EQ(got.fragments.size(), pieces.size()) << "one fragment per chunk";
    for (const auto& fragment : got.fragments) EXPECT_TRUE(is_valid_utf8(fragment)) << fragment;
  }
}

TEST_F(ClientTest, StreamTurnsSurrogatesWithoutPartnerIntoReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    const char* name;
    std::vector<std::string> contents;  // JSON string literals, one chunk each
    bool done;
    std::string expected;
  } cases[] = {
      {"the last chunk ends on a high half", {"ab", "c\\ud83d"}, true, "abc" + fffd},
      {"the same without [DONE]", {"ab", "c\\ud83d"}, false, "abc" + fffd},
      {"a high half followed by text", {"a\\ud83d", "b"}, true, "a" + fffd + "b"},
      {"a high half followed by another high half", {"a\\ud83d", "\\ud83d\\ude00"}, true,
       "a" + fffd + "\xF0\x9F\x98\x80"},
      {"a low half opening the stream", {"\\ude00x"}, true, fffd + "x"},
      {"halves in the middle of a chunk", {"a\\ude00b\\ud83dc"}, true, "a" + fffd + "b" + fffd + "c"},
      {"a low half before its high half", {"\\ude00\\ud83d", "\\ude00"}, true, fffd + "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> events;
    for (const auto& content : c.contents) events.push_back(quillo::testing::sse_content_event(content));
    if (c.done) events.push_back("data: [DONE]\n\n");
    server.reset();
    server.enqueue(kChat, FakeResponse::sse(events));
    Collected got;
    ASSERT_TRUE(client().send_chat_completion_stream({{"user", "x"}}, "m", collect(got)).ok());
    EXPECT_TRUE(got.failures.empty()) << (got.failures.empty() ? "" : got.failures[0]);
    EXPECT_EQ(joined(got.fragments), c.expected);
    for (const auto& fragment : got.fragments) EXPECT_TRUE(is_valid_utf8(fragment)) << fragment;
  }
}

// The body is sent exactly as written, with a JSON content type, so the lone escapes reach the
// client untouched.
quillo::testing::FakeResponse json_text(std::string body) {
  quillo::testing::FakeResponse response;
  response.headers = {{"Content-Type", "application/json"}};
  response.body = std::move(body);
  return response;
}

TEST_F(ClientTest, LoneSurrogatesInPlainAnswersBecomeReplacementCharacters) {
  server.enqueue(kChat, json_text(R"({"choices":[{"message":{"role":"assistant","content":"ok \udc00 \uD83D!"}}]})"));
  auto reply = client().send_chat_completion({{"user", "x"}}, "m");
  ASSERT_TRUE(reply.ok()) << reply.message();
  // Both lone halves, low and high, become the replacement character.
  EXPECT_EQ(reply.value(), "ok \xEF\xBF\xBD \xEF\xBF\xBD!");

  server.enqueue(kTranscriptions, json_text(R"({"text":"\ud83d"})"));
  auto transcript = client().transcribe_audio("abc");
  ASSERT_TRUE(transcript.ok()) << transcript.message();
  EXPECT_EQ(transcript.value(), "\xEF\xBF\xBD");

  server.enqueue(kChat, json_text(R"({"choices":[{"message":{"content":"pic \ud83d\ude00 \ude00"}}]})"));
  auto described = client().send_chat_completion_with_images({}, "x", {"data:image/png;base64,AA=="}, "m");
  ASSERT_TRUE(described.ok()) << described.message();
  // A proper pair becomes one four-byte character; only the lone low half is replaced.
  EXPECT_EQ(described.value(), "pic \xF0\x9F\x98\x80 \xEF\xBF\xBD");
}

// ---- credentials in provider errors ----

TEST_F(ClientTest, FailureTextsNeverCarryTheKey) {
  const std::string key = "sk-proj-Zq8vX3LmN4pR7tY2wB6cD9fH1jK5";
  const std::string echo = "Incorrect API key provided: sk-proj-****jK5; got Authorization: Bearer " + key;
  // The answer depends on the request: a streamed request gets an SSE error event, an embeddings
  // request gets an HTML 502 page quoting the key, and anything else gets a 401 JSON error echoing
  // it.
  server.set_handler([&](const quillo::testing::RecordedRequest& request) -> std::optional<FakeResponse> {
    auto body = request.json();
    if (body.is_object() && body.value("stream", false)) {
      return FakeResponse::sse({"data: {\"error\":{\"message\":\"" + echo + "\"}}\n\n"});
    }
    if (request.path == kEmbeddings) {
      FakeResponse page;
      page.status = 502;
      page.headers = {{"Content-Type", "text/html"}};
      page.body = "<html>\n<pre>" + key + "</pre>\n</html>";
      return page;
    }
    return FakeResponse::error(401, echo, "invalid_request_error", "invalid_api_key");
  });
  auto leaks = [&](const std::string& text) {
    // Every 6-byte window of the key is searched for, so even a partial echo counts as a leak.
    for (std::size_t i = 0; i + 6 <= key.size(); ++i) {
      if (text.find(key.substr(i, 6)) != std::string::npos) return true;
    }
    return false;
  };
  OpenAIClient leaky = client(key);
  std::vector<std::string> failures;
  auto chat = leaky.send_chat_completion({{"user", "x"}}, "m");
  failures.push_back(chat.ok() ? "" : chat.message());
  auto images = leaky.send_chat_completion_with_images({}, "x", {}, "m");
  failures.push_back(images.ok() ? "" : images.message());
  auto embedding = leaky.generate_embedding("x");
  failures.push_back(embedding.ok() ? "" : embedding.message());
  auto transcript = leaky.transcribe_audio("x");
  failures.push_back(transcript.ok() ? "" : transcript.message());
  Collected got;
  ASSERT_TRUE(leaky.send_chat_completion_stream({{"user", "x"}}, "m", collect(got)).ok());
  ASSERT_EQ(got.failures.size(), 1u);
  failures.push_back(got.failures[0]);
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure);
    EXPECT_FALSE(failure.empty());
    EXPECT_FALSE(leaks(failure));
    EXPECT_THAT(failure, HasSubstr("***"));
  }
  EXPECT_THAT(failures[0], StartsWith("Incorrect API key provided: ***; got Authorization: Bearer ***"));
  // The key inside the HTML page is masked too, in place.
  EXPECT_THAT(failures[2], HasSubstr("<pre>***</pre>"));
}

// ---- the key test's time limit ----

TEST_F(ClientTest, KeyTestGivesUpOnRateLimitsWithinItsTimeLimit) {
  server.set_default(kChat, FakeResponse::error(429, "Rate limit reached", "requests", "rate_limit_exceeded"));
  auto options = this->options();
  // The retries run on the virtual clock, so the 30 s limit is measured by the recorded waits.
  options.key_test_time_limit = std::chrono::seconds(30);
  EXPECT_FALSE(OpenAIClient("sk-test", options).test_connection());
  std::chrono::milliseconds waited{0};
  for (auto wait : waits) waited += wait;
  EXPECT_FALSE(waits.empty()) << "rate limits are still retried";
  EXPECT_LE(waited, std::chrono::seconds(30)) << "instead of the 900 s other requests wait";
}

TEST_F(ClientTest, KeyTestAgainstAProviderThatNeverAnswersEndsAtItsTimeLimit) {
  quillo::testing::SilentListener silent;
  auto options = this->options();
  options.base_url = silent.base_url();
  // The real clock is used here: the listener never answers, so the limit has to run out in real
  // time.
  options.clock = RetryClock::system();
  options.key_test_time_limit = std::chrono::milliseconds(300);
  // Running the test in another thread lets a hang fail after 20 s instead of blocking the whole
  // suite.
  auto tested = std::async(std::launch::async, [&] { return OpenAIClient("sk-test", options).test_connection(); });
  ASSERT_EQ(tested.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the key test never ended";
  EXPECT_FALSE(tested.get());
  EXPECT_GE(silent.connections(), 1u) << "the request reached the provider";
}

}  // namespace
}  // namespace quillo::openai
