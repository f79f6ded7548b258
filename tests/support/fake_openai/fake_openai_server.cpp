// The fake OpenAI provider as a program, for end-to-end tests that point the
// real application at it through QUILLO_OPENAI_BASE_URL.
//
//   fake_openai_server [--port N] [--script FILE]
//
// Listens on 127.0.0.1 (an ephemeral port unless --port is given), prints
// the port alone on the first line of stdout, and serves until SIGTERM or
// SIGINT. Provider requests are answered as scripted and recorded; the
// control endpoints script the server and read the records:
//
//   POST /_control/script    body: a script (below); 200 {"ok": true}, or
//                            400 {"error": "..."} leaving everything as it was
//   POST /_control/reset     forget scripts, accepted keys and records
//   GET  /_control/requests  the recorded requests, oldest first: objects of
//                            "method", "path", "target", "headers" (lower-case
//                            names), "body", "body_base64", "json" (the body
//                            parsed, member order kept, or null) and "form"
//                            (multipart parts: "name", "file_name",
//                            "content_type", "size", "text", "data_base64",
//                            or null) and "chunks_sent_at_ms" (for an answer
//                            in chunks: when each was sent, ms since the
//                            Unix epoch)
//
// A script is a JSON object with any of:
//   "reset": true              first forget everything, as /_control/reset
//   "accepted_keys": [...]     only these bearer tokens get answers; others
//                              get OpenAI's 401 invalid_api_key (null: any)
//   "defaults": {path: answer} the answer for a path whenever its queue is empty
//   "queue": {path: [answer]}  answers used once each, in order
// where path is e.g. "/v1/chat/completions" and an answer has the form of
// FakeResponse::from_script (fake_openai.h). --script FILE applies one at
// start.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "fake_openai/fake_openai.h"

int main(int argc, char** argv) {
  std::uint16_t port = 0;
  std::string script_file;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      port = static_cast<std::uint16_t>(std::atoi(argv[++i]));
    } else if (arg == "--script" && i + 1 < argc) {
      script_file = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--port N] [--script FILE]\n", argv[0]);
      return 2;
    }
  }

  // Signals are taken by sigwait below, never by the server's threads.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    quillo::testing::FakeOpenAIServer server(port);
    server.enable_control(true);
    if (!script_file.empty()) {
      std::ifstream in(script_file);
      if (!in) {
        std::fprintf(stderr, "cannot read %s\n", script_file.c_str());
        return 1;
      }
      std::stringstream text;
      text << in.rdbuf();
      server.apply_script(nlohmann::ordered_json::parse(text.str()));
    }
    std::printf("%u\n", static_cast<unsigned>(server.port()));
    std::fflush(stdout);
    int received = 0;
    sigwait(&stop_signals, &received);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake_openai_server: %s\n", e.what());
    return 1;
  }
  return 0;
}
