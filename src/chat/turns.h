// One user turn each: plain (`send_message`), streamed
// (`send_message_streaming`) and with images (`send_message_with_images`).
//
// A turn never holds the database lock across a provider request. It runs
// in its conversation's turn (AppState::turns), so the turns of one
// conversation follow each other and its rows stay in order, and takes the
// lock only for its reads and writes:
//   1. under the lock: read the key, store the user message (and read the
//      history);
//   2. without it: the provider requests (the recall's embedding, then the
//      reply), in one of the provider slots;
//   3. under the lock again: store the reply whole in one statement, unless
//      the conversation was deleted meanwhile (then nothing is stored: no
//      orphan rows), then apply the follow-up triggers.
// Each turn answers through its responder exactly once and writes its
// progress lines to standard output. The API key is read from the store on
// every turn and only its length is ever logged. A failed turn rolls
// nothing back: the user message stays stored.
//
// Threads: the functions return at once; the work runs on runtime workers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/event_sink.h"
#include "app/router.h"
#include "chat/jobs.h"
#include "common/result.h"
#include "db/database.h"

namespace quillo::chat {

inline constexpr std::string_view kVisionSystemPrompt =
    "You are Quillo AI, an intelligent assistant with perfect memory and vision capabilities. You can analyze "
    "images and remember everything from past conversations.";

inline constexpr std::size_t kStreamHistoryWindow = 15;

struct TurnRequest {
  std::string conversation_id;
  std::string message;
  std::string model;
};

// What every turn works with.
struct TurnContext {
  app::AppState state;  // db, turns, provider_calls and stops must be set
  JobStarter jobs;
  std::shared_ptr<app::EventSink> events;
};

// The whole conversation, no recall; answers the reply. Starts the title and
// memory jobs when their triggers say so.
void send_message(const TurnContext& context, TurnRequest turn, app::Responder responder);

// Recall, the last 15 messages, the reply forwarded as events, the reply
// stored (also when empty), "stream_end", then the triggers; answers null.
// The conversation's Stop (AppState::stops) ends the provider request: what
// had arrived is stored marked stopped (nothing when nothing had arrived),
// and "stream_end" carries it with "stopped": true.
void send_message_streaming(const TurnContext& context, TurnRequest turn, app::Responder responder);

// The earlier turns as text and the new one with its images; stores the text
// with a marker counting the images. No recall, no jobs; answers the reply.
void send_message_with_images(const TurnContext& context, TurnRequest turn, std::vector<std::string> images,
                              app::Responder responder);

// `message` followed by " [📎 N image(s) attached]" when there are images.
std::string text_with_image_marker(const std::string& message, std::size_t image_count);

}  // namespace quillo::chat
