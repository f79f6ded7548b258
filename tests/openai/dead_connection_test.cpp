// A provider connection that dies silently in the middle of a streamed
// reply (peer gone, no FIN, no RST) must end the stream as a failure within
// the dead-connection detection time, releasing the database lock.
//
// The provider runs in a network namespace of its own behind a veth pair;
// setting its end of the link down cuts the connection without a word, as
// a vanished host or a dropped network does. Pausing the provider would not
// do: its kernel would go on answering. Needs root (CI runs as root); skips
// otherwise.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/core.h"
#include "fake_openai/fake_openai.h"
#include "openai/http.h"
#include "support/page_recorder.h"
#include "support/provider_setup.h"
#include "support/temp_dir.h"

namespace quillo::openai {
namespace {

using json = nlohmann::ordered_json;
using quillo::testing::FakeOpenAIServer;
using quillo::testing::FakeResponse;
using quillo::testing::PageRecorder;
using quillo::testing::TempDir;
using namespace std::chrono_literals;

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

class DeadConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace and a veth pair";
    const auto pid = static_cast<unsigned>(::getpid());
    namespace_name = "quillo-dead-" + std::to_string(pid);
    host_end = "qda" + std::to_string(pid);
    provider_end = "qdb" + std::to_string(pid);
    // A /30 of its own per process, so parallel runs do not meet.
    const std::string prefix = "10." + std::to_string(100 + (pid >> 8) % 100) + "." + std::to_string(pid & 0xFF) + ".";
    provider_address = prefix + "2";
    const std::string host_address = prefix + "1";
    if (!run("ip netns add " + namespace_name)) {
      GTEST_SKIP() << "network namespaces are not permitted here (ip netns add failed)";
    }
    namespace_made = true;
    ASSERT_TRUE(run("ip link add " + host_end + " type veth peer name " + provider_end + " netns " + namespace_name));
    ASSERT_TRUE(run("ip addr add " + host_address + "/30 dev " + host_end));
    ASSERT_TRUE(run("ip link set " + host_end + " up"));
    ASSERT_TRUE(run("ip -n " + namespace_name + " addr add " + provider_address + "/30 dev " + provider_end));
    ASSERT_TRUE(run("ip -n " + namespace_name + " link set " + provider_end + " up"));
    ASSERT_TRUE(run("ip -n " + namespace_name + " link set lo up"));

    // A thread that enters the namespace makes the server there: its
    // listening socket belongs to the namespace for good.
    std::string failure;
    std::thread maker([&] {
      int fd = ::open(("/run/netns/" + namespace_name).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        failure = "cannot enter the namespace";
      } else {
        try {
          server = std::make_unique<FakeOpenAIServer>(0, provider_address);
        } catch (const std::exception& e) {
          failure = e.what();
        }
      }
      if (fd >= 0) ::close(fd);
    });
    maker.join();
    ASSERT_TRUE(server) << failure;

    address.emplace(server->base_url());
    quillo::testing::start_core(temp.path(), page, core);
  }

  void TearDown() override {
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    changed.notify_all();
    core.reset();
    server.reset();
    address.reset();
    if (namespace_made) {
      run("ip link del " + host_end);
      run("ip netns del " + namespace_name);
    }
  }

  bool saw_event(const std::string& event, const std::string& chunk) {
    for (const auto& message : page.messages()) {
      if (message.value("kind", "") == "event" && message.value("event", "") == event &&
          (chunk.empty() || message["payload"].value("chunk", "") == chunk)) {
        return true;
      }
    }
    return false;
  }

  std::string namespace_name, host_end, provider_end, provider_address;
  bool namespace_made = false;
  std::unique_ptr<FakeOpenAIServer> server;
  std::optional<quillo::testing::ProviderAddress> address;
  TempDir temp;
  PageRecorder page;
  std::unique_ptr<core::Core> core;
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
};

TEST_F(DeadConnection, AStreamOverADeadLinkFailsAndReleasesTheDatabase) {
  quillo::testing::store_plain_key(temp.path() / core::kDatabaseFileName, "sk-dead-link-key");
  auto conversation = page.call(*core, "create_conversation", {{"title", "Dead link"}});
  ASSERT_EQ(conversation["ok"], true) << conversation.dump();
  const std::string id = conversation["value"]["id"];

  server->set_default("/v1/embeddings", FakeResponse::embedding({1.0f, 0.0f}));
  // The role chunk and "Hel" go out; the rest is held until the test ends.
  FakeResponse stream = FakeResponse::chat_stream({"Hel", "lo"});
  stream.before_chunk = [this](std::size_t index) {
    if (index < 2) return;
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return released; });
  };
  server->enqueue("/v1/chat/completions", stream);

  const auto streaming = page.send(*core, "send_message_streaming",
                                   {{"conversationId", id}, {"message", "Hi"}, {"model", "gpt-4o"}});
  const auto wait_until = std::chrono::steady_clock::now() + 20s;
  while (!saw_event("stream_chunk", "Hel") && std::chrono::steady_clock::now() < wait_until) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(saw_event("stream_chunk", "Hel")) << "the stream never started";

  ASSERT_TRUE(run("ip -n " + namespace_name + " link set " + provider_end + " down"));
  const auto cut_at = std::chrono::steady_clock::now();
  const auto listing = page.send(*core, "get_conversations", json::object());

  // Generous: a stream that waits for good never answers at all.
  auto failed = page.wait_reply(streaming, std::chrono::duration_cast<std::chrono::milliseconds>(
                                               http::kDeadConnectionTimeout + 60s));
  const auto failed_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(failed.has_value()) << "the stream over the dead link never ended";
  auto listed = page.wait_reply(listing, 10s);
  const auto detection = std::chrono::duration_cast<std::chrono::milliseconds>(failed_at - cut_at);
  std::printf("[ measured ] dead connection detected after %lld ms\n", static_cast<long long>(detection.count()));
  RecordProperty("dead_connection_detection_ms", static_cast<int>(detection.count()));

  EXPECT_EQ((*failed)["ok"], false);
  EXPECT_THAT((*failed)["error"].get<std::string>(), ::testing::StartsWith("Stream error: "));
  EXPECT_LE(detection, http::kDeadConnectionTimeout + 10s) << "detected within the dead-connection time";
  EXPECT_TRUE(saw_event("stream_error", ""));
  EXPECT_FALSE(saw_event("stream_end", ""));

  ASSERT_TRUE(listed.has_value()) << "get_conversations stayed blocked after the stream failed";
  EXPECT_EQ((*listed)["ok"], true);

  auto stored = page.call(*core, "get_messages", {{"conversationId", id}});
  ASSERT_EQ(stored["ok"], true) << stored.dump();
  ASSERT_EQ(stored["value"].size(), 1u) << "no partial reply is stored";
  EXPECT_EQ(stored["value"][0]["role"], "user");
}

}  // namespace
}  // namespace quillo::openai
