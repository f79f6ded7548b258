// Reading what each reply recalled, and the system prompt it was sent with.
//
// Commands:
// - get_reply_recalls {conversationId}: every reply of the conversation that
//   kept its recalls, oldest first: {message_id, recalls: [...]}. Replies
//   stored before recalls were kept, and plain (not streamed) replies, have
//   no entry.
// - get_reply_prompt {messageId}: {message_id, system_prompt, complete,
//   recalls, instructions}: the system prompt rebuilt from the stored
//   custom instructions, base prompt and texts as sent; `instructions` is
//   {answer_style, about_user, source: "settings" | "conversation"} or null
//   when the reply was sent with none. When a recalled memory has been deleted since, its text is
//   gone for good: the prompt names the gap and `complete` is false.
#pragma once

#include <nlohmann/json.hpp>

#include "app/router.h"
#include "db/database.h"

namespace quillo::recalls {

// Stands in, in a rebuilt prompt, for the text of a memory deleted since.
inline constexpr const char* kForgottenText = "[a memory deleted since; its text is not kept]";

nlohmann::ordered_json to_json(const db::Recall& recall);
// The prompt as sent when every text is still kept.
nlohmann::ordered_json prompt_json(const db::ReplyPrompt& prompt);

void register_recall_commands(app::Router& router);

}  // namespace quillo::recalls
