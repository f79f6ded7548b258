/*
 * Registers the storage commands on the router. Most handlers check their arguments first and then
 * pass a lambda to answer_under_lock; that lambda returns the CommandOutcome that answers the
 * command. The two deleting commands remove attachment files only after the database call has
 * succeeded, and they write a line to `log` for each failure. Export runs in two stages: it reads
 * a snapshot under the database lock, then builds and writes the file in a separate runtime task,
 * or inline when there is no runtime, checking the target again before it writes. get_data_dir
 * answers without touching the database.
 */
#include "app/storage_commands.h"

#include <filesystem>
#include <memory>
#include <system_error>

#include "app/attachment_files.h"
#include "app/conversation_name.h"
#include "app/data_export.h"
#include "app/locked_command.h"
#include "common/ids.h"

namespace quillo::app {

namespace {

// Turns records into a JSON array, one db::to_json element per record, in the order given.
template <class Record>
nlohmann::ordered_json list_to_json(const std::vector<Record>& records) {
  // Starting from array() keeps an empty list as [] when dumped; a default nlohmann value would
  // stay null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& record : records) list.push_back(db::to_json(record));
  return list;
}

}  // namespace

void register_storage_commands(Router& router, std::ostream& log) {
  router.add("create_conversation",
             {{{"title", ArgType::String}},
              [](const CommandContext& context, const Arguments& args, Responder responder) {
                // The title is copied into the lambda, so the database work holds its own string
                // and not a reference into args.
                answer_under_lock(context, std::move(responder), [title = args.string("title")](db::Database& db) {
                  return to_outcome(db.create_conversation(title),
                                    [](const db::Conversation& c) { return db::to_json(c); });
                });
              }});

  router.add("get_conversations",
             {{},
              [](const CommandContext& context, const Arguments&, Responder responder) {
                answer_under_lock(context, std::move(responder), [](db::Database& db) {
                  return to_outcome(db.get_conversations(),
                                    [](const auto& list) { return list_to_json(list); });
                });
              }});

  // The user's own name for a conversation; no automatic title replaces it.
  router.add("rename_conversation",
             {{{"id", ArgType::String}, {"title", ArgType::String}},
              [](const CommandContext& context, const Arguments& args, Responder responder) {
                // The name is checked before any lock is taken, so a bad title is answered at once
                // without waiting for the database.
                auto name = checked_conversation_name(args.string("title"));
                if (!name) return responder.send(name.error());
                answer_under_lock(context, std::move(responder),
                                  [id = args.string("id"), name = std::move(name).value()](db::Database& db) {
                                    auto renamed = db.rename_conversation(id, name);
                                    if (!renamed) return CommandOutcome(renamed.error());
                                    // An empty value means no row had that id, which is answered
                                    // with its own message and not treated as a database failure.
                                    if (!renamed.value()) {
                                      return CommandOutcome(make_error("That conversation no longer exists"));
                                    }
                                    return CommandOutcome(db::to_json(*renamed.value()));
                                  });
              }});

  router.add("delete_conversation",
             {{{"id", ArgType::String}},
              [&log](const CommandContext& context, const Arguments& args, Responder responder) {
                answer_under_lock(context, std::move(responder),
                                  [id = args.string("id"), data_dir = context.data_dir, &log](db::Database& db) {
                                    // The call returns the file list that is then removed from
                                    // disk; if the call fails, no file is touched.
                                    auto files = db.delete_conversation_returning_files(id);
                                    if (!files.ok()) return CommandOutcome(files.error());
                                    // Committed: the rows are gone, so their files may go.
                                    remove_attachment_files(data_dir, files.value(), log);
                                    // A successful delete answers JSON null.
                                    return CommandOutcome(nlohmann::ordered_json(nullptr));
                                  });
              }});

  // Where the data lives: needs no lock.
  router.add("get_data_dir",
             {{},
              [](const CommandContext& context, const Arguments&, Responder responder) {
                // An empty data_dir is refused outright, so relative or empty paths are never
                // reported.
                if (context.data_dir.empty()) return responder.fail("Failed to get app data dir");
                std::error_code error;
                // The error_code overload of absolute does not throw. When it fails, the path is
                // kept as given. Either way, lexically_normal folds "." and ".." parts, so
                // "data/./x/../db" becomes "data/db". Each call overwrites `error`, so one failure
                // does not affect the next path.
                auto absolute = [&error](const std::filesystem::path& path) {
                  auto full = std::filesystem::absolute(path, error);
                  return (error ? path : full).lexically_normal().string();
                };
                nlohmann::ordered_json answer = nlohmann::ordered_json::object();
                answer["data_dir"] = absolute(context.data_dir);
                // With no database_file set, the data directory itself is reported as the database
                // file.
                answer["database_file"] = absolute(context.database_file.empty()
                                                       ? context.data_dir
                                                       : context.database_file);
                responder.send(CommandOutcome(std::move(answer)));
              }});

  // Every conversation, message, memory and attachment row in one
  // transaction, then (committed) the attachment files. The API keys stay.
  router.add("clear_all_data",
             {{},
              [&log](const CommandContext& context, const Arguments&, Responder responder) {
                answer_under_lock(context, std::move(responder),
                                  [data_dir = context.data_dir, &log](db::Database& db) {
                                    // Same pattern as a single delete: files are removed only once
                                    // the call has returned success.
                                    auto files = db.delete_all_conversations();
                                    if (!files.ok()) return CommandOutcome(files.error());
                                    remove_attachment_files(data_dir, files.value(), log);
                                    return CommandOutcome(nlohmann::ordered_json(nullptr));
                                  });
              }});

  // Reads everything under the lock (one transaction), then builds and
  // writes the file as a task of its own, so the lock is free meanwhile.
  router.add("export_all_data",
             {{{"path", ArgType::String}},
              [](const CommandContext& context, const Arguments& args, Responder responder) {
                // export_path validates the requested path, and its error is the answer; nothing
                // is locked or read.
                auto path = export_path(args.string("path"));
                if (!path.ok()) return responder.send(path.error());
                // Checked before anything is read, and again just before the
                // write, which may come much later.
                auto checked = resolve_export_target(path.value(), context.data_dir, context.database_file);
                if (!checked.ok()) return responder.send(checked.error());
                // with_lock is used directly, not answer_under_lock, because the answer may come
                // later from the write task and not from this lambda's return. The responder is
                // captured by value so that both lambdas can send.
                context.state.db->with_lock([responder, path = std::move(path).value(), data_dir = context.data_dir,
                                             database_file = context.database_file,
                                             runtime = context.runtime](db::Database& db) {
                  // The whole snapshot comes from this one call under the lock; after that, the
                  // write needs no database access.
                  auto snapshot = db.read_export_snapshot();
                  if (!snapshot.ok()) {
                    return responder.fail("Failed to read the data to export: " + snapshot.message());
                  }
                  // The snapshot moves into a shared_ptr, so copies of the task share one snapshot
                  // and do not copy its contents.
                  auto write = [responder, path, data_dir, database_file,
                                snapshot = std::make_shared<db::ExportSnapshot>(std::move(snapshot).value())] {
                    // The file and mode used for writing come from this second check, not the
                    // first, because the target may have changed before this task ran.
                    auto target = resolve_export_target(path, data_dir, database_file);
                    if (!target.ok()) return responder.send(target.error());
                    ExportSummary summary;
                    // export_document fills `summary` with the counts reported below. The dump
                    // settings give two-space indentation and no ASCII escaping, and invalid UTF-8
                    // in stored text is replaced instead of throwing.
                    const std::string text = export_document(*snapshot, unix_seconds_now(), summary)
                                                 .dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
                    auto written = write_file_whole(target.value().file, text, target.value().mode);
                    if (!written.ok()) return responder.send(written.error());
                    nlohmann::ordered_json answer = nlohmann::ordered_json::object();
                    // The answer echoes the requested path, not the resolved target file.
                    answer["path"] = path.string();
                    answer["conversations"] = summary.conversations;
                    answer["messages"] = summary.messages;
                    responder.send(CommandOutcome(std::move(answer)));
                  };
                  // Without a runtime, the write runs inline inside the lock lambda, so the lock
                  // stays held for the whole build and write.
                  if (runtime != nullptr) {
                    runtime->spawn(std::move(write));
                  } else {
                    write();
                  }
                });
              }});

  router.add("get_messages",
             {{{"conversationId", ArgType::String}},
              [](const CommandContext& context, const Arguments& args, Responder responder) {
                answer_under_lock(context, std::move(responder),
                                  [id = args.string("conversationId")](db::Database& db) {
                                    // The messages come back in whatever order get_messages
                                    // returns them, converted one to one.
                                    return to_outcome(db.get_messages(id),
                                                      [](const auto& list) { return list_to_json(list); });
                                  });
              }});
}

}  // namespace quillo::app
