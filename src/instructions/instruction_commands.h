// A conversation's own custom instructions, and the instructions a turn is
// sent with.
//
// Commands:
// - get_conversation_instructions {conversationId}:
//   {"conversation": {answer_style, about_user} | null,
//    "settings": {answer_style, about_user}} — the conversation's override
//   (null: it follows the settings) and the settings' texts.
// - set_conversation_instructions {conversationId, answerStyle, aboutUser}:
//   stores the override (both texts empty: no instructions in this
//   conversation); each text at most 1,500 characters. Answers as above.
//   An unknown conversation fails with "Conversation not found".
// - clear_conversation_instructions {conversationId}: back to the settings'
//   instructions. Answers as above.
// The settings' texts are stored with the other preferences
// (`set_custom_instructions`, src/preferences).
#pragma once

#include <filesystem>
#include <string>

#include "app/router.h"
#include "common/result.h"
#include "db/database.h"
#include "instructions/instructions.h"

namespace quillo::instructions {

// The instructions a turn of the conversation is sent with: its own when it
// has them, else the settings' (a damaged preferences file counts as none).
// Call it under the database lock.
Result<Effective> for_conversation(db::Database& db, const std::filesystem::path& data_dir,
                                   const std::string& conversation_id);

// The form a reply's prompt record keeps.
db::SentInstructions as_sent(const Effective& effective);
// And back, for rebuilding a prompt from the record.
Instructions from_sent(const db::SentInstructions& sent);

void register_instruction_commands(app::Router& router);

}  // namespace quillo::instructions
