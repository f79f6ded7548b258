// One user turn each: plain (`send_message`), streamed
// (`send_message_streaming`) and with images (`send_message_with_images`).
//
// Each runs whole while its caller holds the database lock, including the
// provider requests, and writes its progress lines to standard output. The
// API key is read from the store on every turn and only its length is ever
// logged. A failed turn rolls nothing back: the user message stays stored.
//
// Threads: blocking; call on a runtime worker while holding the lock.
#pragma once

#include <string>
#include <vector>

#include "app/event_sink.h"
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

// The whole conversation, no recall; returns the reply. Starts the title and
// memory jobs when their triggers say so.
Result<std::string> send_message(db::Database& db, const TurnRequest& turn, const JobStarter& jobs);

// Recall, the last 15 messages, the reply forwarded as events, the reply
// stored (also when empty), "stream_end", then the triggers.
Result<void> send_message_streaming(db::Database& db, const TurnRequest& turn, const JobStarter& jobs,
                                    app::EventSink& events);

// The earlier turns as text and the new one with its images; stores the text
// with a marker counting the images. No recall, no jobs.
Result<std::string> send_message_with_images(db::Database& db, const TurnRequest& turn,
                                             const std::vector<std::string>& images);

// `message` followed by " [📎 N image(s) attached]" when there are images.
std::string text_with_image_marker(const std::string& message, std::size_t image_count);

}  // namespace quillo::chat
