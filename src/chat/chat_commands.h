// The message commands: `send_message`, `send_message_streaming`,
// `send_message_with_images`, `stop_streaming` (the Stop button), and the
// reply version commands (regenerate.h).
//
// A turn takes the database lock only for its reads and writes, never
// across a provider request (see turns.h), so other commands are answered
// while a reply streams. The streamed command's events reach the page
// before its answer. Jobs started by a turn use `options` for their
// delays; tests pass short ones.
#pragma once

#include "app/router.h"
#include "chat/jobs.h"

namespace quillo::chat {

void register_chat_commands(app::Router& router, ChatOptions options = {});

}  // namespace quillo::chat
