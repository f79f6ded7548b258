// test_api_key and transcribe_audio through the real core, as the page
// invokes them, against the fake provider.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <sstream>

#include "support/provider_setup.h"
#include "support/silent_listener.h"

namespace quillo::openai {
namespace {

using json = nlohmann::ordered_json;
using quillo::testing::FakeResponse;
using quillo::testing::PageRecorder;
using ::testing::HasSubstr;

using quillo::testing::kTranscriptionsPath;
constexpr const char* kNoKey = "No OpenAI API key configured. Please add your API key in Settings.";

// Fixture for the OpenAI commands; the tests use the base fixture's fake server, core, page, temp
// directory and call helpers.
class OpenAICommands : public quillo::testing::ProviderCoreTest {
 protected:
  // Only "sk-good" authenticates against the fake server for every test here, unless a test sets
  // other keys later.
  void before_start() override { server.set_accepted_keys(std::vector<std::string>{"sk-good"}); }
};

TEST_F(OpenAICommands, TestApiKeyIsTrueForAnAcceptedKeyAndFalseOtherwise) {
  // Every chat completion gets the same default reply, so only the key decides whether a test
  // succeeds.
  server.set_default("/v1/chat/completions", FakeResponse::chat("Hi!", "gpt-3.5-turbo"));
  EXPECT_EQ(call("test_api_key", {{"apiKey", "sk-good"}})["value"], true);
  EXPECT_EQ(call("test_api_key", {{"apiKey", "sk-revoked"}})["value"], false);
  EXPECT_EQ(call("test_api_key", {{"apiKey", "sk-good\n"}})["value"], false) << "the key is not trimmed";
  EXPECT_EQ(call("test_api_key", {{"apiKey", ""}})["value"], false);
  // A request without the apiKey field fails as a command (ok false) rather than answering false.
  auto missing = call("test_api_key", json::object());
  EXPECT_EQ(missing["ok"], false);
  EXPECT_THAT(missing["error"].get<std::string>(), HasSubstr("apiKey"));

  // Three requests go out: the good key, the revoked key, and the empty key, which is sent and
  // refused by the server. The missing-field call and the key with a line break never reach it.
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u) << "a key with a line break is refused before sending";
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-good");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer sk-revoked");
}

TEST_F(OpenAICommands, TestApiKeyAnswersWhileTheDatabaseLockIsHeld) {
  server.set_default("/v1/chat/completions", FakeResponse::chat("Hi!"));
  std::promise<void> release;
  std::promise<void> holding;
  // The callback signals holding once it has the lock, then blocks until release is set. The key
  // test is therefore issued while the database lock is taken.
  core->state().db->with_lock([&, done = release.get_future().share()](db::Database&) {
    holding.set_value();
    done.wait();
  });
  holding.get_future().wait();
  // The 10-second limit bounds the wait; a key test that needed the lock would not answer true
  // before release is set.
  auto reply = page.call(*core, "test_api_key", {{"apiKey", "sk-good"}}, std::chrono::seconds(10));
  release.set_value();
  EXPECT_EQ(reply["value"], true);
}

// A provider that takes the connection and never answers: more key tests
// than there are workers must not leave the storage commands unanswered.
TEST_F(OpenAICommands, KeyTestsAgainstASilentProviderLeaveOtherCommandsAnswerable) {
  quillo::testing::SilentListener silent;
  // Key tests from this block go to the silent listener, which accepts connections and never
  // replies.
  quillo::testing::ProviderAddress silent_address(silent.base_url());
  constexpr std::size_t kWorkers = 4;
  PageRecorder recorder;
  std::ostringstream log;
  core::Core::Options options;
  options.worker_count = kWorkers;
  // A second core in its own subdirectory, with exactly four workers, so the worker count the test
  // overloads is known.
  auto started = core::Core::start(temp.path() / "other", recorder.sink(), log, options);
  ASSERT_TRUE(started.ok()) << started.message();
  auto busy = std::move(started).value();

  std::vector<std::uint64_t> key_tests;
  // Eight key tests, twice the worker count: if each one held a worker until its 30 s limit, every
  // worker would be taken.
  for (std::size_t i = 0; i < 2 * kWorkers; ++i) {
    key_tests.push_back(recorder.send(*busy, "test_api_key", {{"apiKey", "sk-key-" + std::to_string(i)}}));
  }
  // Well before the key test's time limit (30 s): the answer must not wait
  // for a key test to end.
  auto conversations = recorder.call(*busy, "get_conversations", json::object(), std::chrono::seconds(10));
  EXPECT_EQ(conversations["ok"], true) << "no answer while key tests wait: " << conversations.dump();
  auto created = recorder.call(*busy, "create_conversation", {{"title", "Still here"}}, std::chrono::seconds(10));
  EXPECT_EQ(created["ok"], true) << created.dump();
  EXPECT_GE(silent.connections(), 1u) << "the key tests did reach the silent provider";

  // Closing the provider resets its connections: every key test answers,
  // and answers false.
  silent.close();
  // Each of the eight must answer within 20 s once the connections are reset, and a reset
  // connection counts as a rejected key.
  for (auto id : key_tests) {
    auto reply = recorder.wait_reply(id, std::chrono::seconds(20));
    ASSERT_TRUE(reply.has_value()) << "key test " << id << " never answered";
    EXPECT_EQ((*reply)["value"], false);
  }
}

TEST_F(OpenAICommands, KeyTestEndsAtItsTimeLimitWhenTheProviderNeverAnswers) {
  quillo::testing::SilentListener silent;
  quillo::testing::ProviderAddress silent_address(silent.base_url());
  PageRecorder recorder;
  std::ostringstream log;
  core::Core::Options options;
  options.worker_count = 4;
  // A 500 ms limit replaces the 30 s default. The reply must still be ok true with value false: a
  // timeout reads as a bad key, not as a command error.
  options.key_test_time_limit = std::chrono::milliseconds(500);
  auto started = core::Core::start(temp.path() / "limited", recorder.sink(), log, options);
  ASSERT_TRUE(started.ok()) << started.message();
  auto reply = recorder.call(*started.value(), "test_api_key", {{"apiKey", "sk-any"}}, std::chrono::seconds(20));
  EXPECT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["value"], false);
}

TEST_F(OpenAICommands, TranscribeSendsTheDecodedAudioWithTheTrimmedKeyAndLogsEachStep) {
  // The stored key has a leading tab and space and a trailing UTF-8 no-break space and newline.
  // The upload header must carry "Bearer sk-good", so transcription trims all of these, unlike
  // test_api_key.
  store_plain_key("\t sk-good\xC2\xA0\n");
  server.enqueue(kTranscriptionsPath, FakeResponse::transcription("  Hello there. "));
  // The decoding of wav_base64 must equal these 18 bytes: 24 base64 characters without padding
  // give 24 / 4 × 3 = 18.
  const std::string wav("RIFF\x24\x00\x00\x00WAVEfmt \x10\x00", 18);
  const std::string wav_base64 = "UklGRiQAAABXQVZFZm10IBAA";

  // call_logged returns the reply together with the log lines written during the call.
  auto [reply, lines] = call_logged("transcribe_audio", {{"audioBase64", wav_base64}});
  EXPECT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["value"], "  Hello there. ") << "returned untrimmed";

  // 15 chars is the untrimmed length of "  Hello there. ": 2 spaces, 12 for "Hello there." and 1
  // trailing space.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[TRANSCRIBE] Received audio data (base64 length: 24)",
                       "[TRANSCRIBE] API key found, decoding audio...",
                       "[TRANSCRIBE] Audio decoded (18 bytes), calling Whisper API...",
                       "[WHISPER] Transcribing audio (18 bytes)",
                       "[WHISPER] Transcription complete: 15 chars",
                       "[TRANSCRIBE] Transcription complete:   Hello there. ",
                   }));

  auto uploads = server.requests(kTranscriptionsPath);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].header("Authorization"), "Bearer sk-good");
  auto form = uploads[0].form();
  // Exactly two parts in this order: the audio as "file" named audio.wav, then the model name.
  ASSERT_EQ(form.size(), 2u);
  EXPECT_EQ(form[0].name, "file");
  EXPECT_EQ(form[0].file_name, "audio.wav");
  EXPECT_EQ(form[0].data, wav);
  EXPECT_EQ(form[1].name, "model");
  EXPECT_EQ(form[1].data, "whisper-1");
}

TEST_F(OpenAICommands, TranscribeWithoutAKeyNamesTheSettingsAndSendsNothing) {
  auto [reply, lines] = call_logged("transcribe_audio", {{"audioBase64", "TWFu"}});
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["error"], kNoKey);
  // The key check comes before decoding, so only the first log line appears and nothing is sent.
  EXPECT_EQ(lines, (std::vector<std::string>{"[TRANSCRIBE] Received audio data (base64 length: 4)"}));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(OpenAICommands, TranscribeRefusesAnythingButStrictBase64) {
  store_plain_key("sk-good");
  // Each error gives the character code and zero-based position of the first character outside the
  // base64 alphabet, such as the space at position 3. Unpadded input fails on padding.
  const std::pair<const char*, const char*> cases[] = {
      {"data:audio/webm;base64,GkXfow==", "Failed to decode base64 audio: Invalid symbol 58, offset 4."},
      {"GkXfow", "Failed to decode base64 audio: Invalid padding"},
      {"GkX fow==", "Failed to decode base64 audio: Invalid symbol 32, offset 3."},
  };
  for (const auto& [input, expected] : cases) {
    auto reply = call("transcribe_audio", {{"audioBase64", input}});
    EXPECT_EQ(reply["ok"], false) << input;
    EXPECT_EQ(reply["error"], expected) << input;
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(OpenAICommands, ProviderRefusalsArePrefixed) {
  store_plain_key("sk-good");
  server.enqueue(kTranscriptionsPath, FakeResponse::error(400, "Audio file is too short. Minimum audio length is 0.1 seconds.",
                                                      "invalid_request_error", "audio_too_short"));
  // Empty input decodes to zero bytes and is still uploaded; the provider's own message comes back
  // behind "Whisper API error: ".
  auto empty = call("transcribe_audio", {{"audioBase64", ""}});
  EXPECT_EQ(empty["error"], "Whisper API error: Audio file is too short. Minimum audio length is 0.1 seconds.");
  auto sent = server.requests(kTranscriptionsPath);
  ASSERT_EQ(sent.size(), 1u) << "zero bytes are still sent";
  EXPECT_EQ(sent[0].form().at(0).data, "");

  // Accepting only another key makes the stored "sk-good" fail at the provider.
  server.set_accepted_keys(std::vector<std::string>{"sk-other"});
  auto rejected = call("transcribe_audio", {{"audioBase64", "TWFu"}});
  EXPECT_THAT(rejected["error"].get<std::string>(), ::testing::StartsWith("Whisper API error: Incorrect API key"));

  // With no key restriction, an empty transcript is a success with an empty value, not an error.
  server.set_accepted_keys(std::nullopt);
  server.enqueue(kTranscriptionsPath, FakeResponse::transcription(""));
  auto silent = call("transcribe_audio", {{"audioBase64", "TWFu"}});
  EXPECT_EQ(silent["ok"], true);
  EXPECT_EQ(silent["value"], "");
}

TEST_F(OpenAICommands, TranscribeDoesNotHoldTheDatabaseLockAcrossTheRequest) {
  store_plain_key("sk-good");
  std::promise<void> request_arrived;
  std::promise<void> answer_now;
  auto gate = answer_now.get_future().share();
  // The handler signals arrival and then holds its answer until the gate opens, keeping the
  // transcription in flight.
  server.set_handler([&](const quillo::testing::RecordedRequest&) -> std::optional<FakeResponse> {
    request_arrived.set_value();
    gate.wait();
    return FakeResponse::transcription("done");
  });
  auto transcribe_id = page.send(*core, "transcribe_audio", {{"audioBase64", "TWFu"}});
  request_arrived.get_future().wait();
  // get_conversations needs the database. An answer within 15 s shows that transcribe_audio does
  // not hold the lock while it waits on the provider.
  auto list_id = page.send(*core, "get_conversations", json::object());
  // Answered while the provider still holds the transcription.
  EXPECT_TRUE(page.wait_reply(list_id, std::chrono::seconds(15)).has_value())
      << "a database command waited for a transcription";
  // Opening the gate lets the held transcription finish with "done".
  answer_now.set_value();
  EXPECT_EQ((*page.wait_reply(transcribe_id, std::chrono::seconds(10)))["value"], "done");
}

}  // namespace
}  // namespace quillo::openai
