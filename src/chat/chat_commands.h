// The message commands: `send_message`, `send_message_streaming` and
// `send_message_with_images`.
//
// Each takes the database lock and holds it until it answers, across the
// provider requests (the streamed one for the whole stream), so other
// database commands wait meanwhile. The streamed command's events reach the
// page before its answer. Jobs started by a turn use `options` for their
// delays; tests pass short ones.
#pragma once

#include "app/router.h"
#include "chat/jobs.h"

namespace quillo::chat {

void register_chat_commands(app::Router& router, ChatOptions options = {});

}  // namespace quillo::chat
