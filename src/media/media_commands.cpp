/*
 * Registers the two attachment commands with the router. Both declare only string arguments and
 * answer through answer_under_lock, so their database work runs inside the database lock.
 * save_attachment also writes a debug line before locking. It hands media::save_attachment the
 * command's data directory and the log stream.
 */
#include "media/media_commands.h"

#include <string>

#include "app/locked_command.h"
#include "media/attachments.h"

namespace quillo::app {

void register_media_commands(Router& router, std::ostream& log) {
  router.add("save_attachment",
             {{{"messageId", ArgType::String}, {"fileName", ArgType::String}, {"fileDataBase64", ArgType::String}},
              [&log](const CommandContext& context, const Arguments& args, Responder responder) {
                // The three arguments are copied into an upload that the locked task takes by
                // move, together with a copy of the data directory; only the log is held by
                // reference.
                media::AttachmentUpload upload{args.string("messageId"), args.string("fileName"),
                                               args.string("fileDataBase64")};
                log << ("[DEBUG] Saving attachment for message: " + upload.message_id + "\n") << std::flush;
                // The lock covers the file and image work too, so saves run
                // one after another and no command sees a half-made attachment.
                answer_under_lock(context, std::move(responder),
                                  [upload = std::move(upload), data_dir = context.data_dir, &log](db::Database& db) {
                                    return to_outcome(media::save_attachment(db, data_dir, upload, log),
                                                      [](const db::Attachment& a) { return db::to_json(a); });
                                  });
              }});

  router.add("get_attachments",
             {{{"messageId", ArgType::String}},
              [](const CommandContext& context, const Arguments& args, Responder responder) {
                answer_under_lock(context, std::move(responder), [id = args.string("messageId")](db::Database& db) {
                  return to_outcome(db.get_attachments(id), [](const std::vector<db::Attachment>& list) {
                    // Starting from an explicit empty array makes a message with no attachments
                    // answer [] rather than null.
                    nlohmann::ordered_json json = nlohmann::ordered_json::array();
                    for (const auto& attachment : list) json.push_back(db::to_json(attachment));
                    return json;
                  });
                });
              }});
}

}  // namespace quillo::app
