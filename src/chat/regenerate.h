// Asking for the newest reply again, and the versions of a reply.
//
// Commands:
// - regenerate_reply {conversationId, messageId, model}: asks the provider
//   again for the conversation's newest reply (`messageId` must be it), with
//   a fresh recall and the instructions chosen now, streamed like a turn
//   ("stream_chunk", then "stream_end"; "stream_error" on failure). The
//   answer becomes the newest version of the reply and is the one shown;
//   the earlier versions are kept. Answers {message_id, shown, count}. The
//   conversation's Stop (`stop_streaming`) ends it: what had arrived is kept
//   as a version marked stopped; a Stop before the first fragment keeps
//   nothing (and answers the versions as they were). Refused while a turn of
//   the conversation is under way.
// - show_reply_version {messageId, version}: the version (1-based) to show
//   of the conversation's newest reply; it becomes the message's text for
//   every later turn, memory and export. Once the conversation has gone on,
//   the version shown stays (later turns answered it); the others stay
//   stored.
//   Answers {message_id, shown, count, message}.
// - get_reply_versions {conversationId}: [{message_id, shown, count}] for
//   the replies that have more than one version, oldest first.
//
// Both writes run in the conversation's turn (after any turn under way) and
// in its memory turn (after a memory being made has been stored), so a
// memory never covers a version that is no longer shown (see
// db::Database::add_reply_version). No lock is held across the provider's
// requests: read under the lock, embed and stream without it, write under
// it.
#pragma once

#include "app/router.h"

namespace quillo::chat {

inline constexpr const char* kStillAnswering =
    "A reply is still being written in this conversation: wait for it, or stop it, before asking again";
inline constexpr const char* kOnlyNewestReply = "Only the newest reply can be asked again";
inline constexpr const char* kOnlyNewestVersions =
    "Only the newest reply's versions can be switched: the conversation went on from the version shown";

void register_reply_version_commands(app::Router& router);

}  // namespace quillo::chat
