/*
 * Implements the reply version commands. regenerate_reply opens a Stop signal only when the
 * conversation is idle. It then runs a chain in the conversation's turn. First it reads the key
 * and the question under the lock. Next it makes the embedding in a provider step, then reads
 * again and builds the request under the lock, and streams the reply in another provider step.
 * Last, it stores the result as a new version under the memory turn and the lock.
 * show_reply_version switches which version of the newest reply is shown, and get_reply_versions
 * lists the shown number and count of each reply's versions.
 */
#include "chat/regenerate.h"

#include <memory>

#include "chat/recall.h"
#include "chat/streaming.h"
#include "chat/turns.h"
#include "common/log.h"
#include "instructions/instruction_commands.h"
#include "openai/openai_client.h"
#include "openai/text.h"

namespace quillo::chat {

namespace {

using app::ArgType;
using app::Arguments;
using app::CommandContext;
using app::CommandOutcome;
using app::Responder;
using Ticket = app::KeyedSequencer::Ticket;
using ordered_json = nlohmann::ordered_json;

constexpr const char* kProvider = "openai";

// Everything the regeneration chain needs, copied into each step's lambda so no step depends on
// the command's arguments.
struct Regeneration {
  app::AppState state;
  std::shared_ptr<app::EventSink> events;
  std::filesystem::path data_dir;
  std::string conversation_id;
  std::string message_id;
  std::string model;
};

// Answers the command once its turn is over: the conversation's Stop signal
// is closed first, so a request that follows the answer is not refused as
// if this one were still under way.
struct Answer {
  Responder responder;
  std::shared_ptr<app::StopSignals> stops;
  std::string conversation_id;
  app::StopSignal stop;

  // Closing before sending means a request made in reply to this answer finds the conversation
  // idle. A later close of the same signal by `registration` finds nothing to erase and changes
  // nothing.
  void send(CommandOutcome outcome) const {
    stops->close(conversation_id, stop);
    responder.send(std::move(outcome));
  }
  void send(Error error) const { send(CommandOutcome(std::move(error))); }
};

ordered_json versions_json(const std::string& message_id, std::int64_t shown, std::int64_t count) {
  return {{"message_id", message_id}, {"shown", shown}, {"count", count}};
}

// The reply's versions as stored (one when it was never asked again).
Result<ordered_json> versions_of(db::Database& db, const std::string& conversation_id, const std::string& message_id) {
  // Only replies that have been asked again appear in the list; a reply that is not listed falls
  // through to 1 of 1.
  auto all = db.get_reply_versions(conversation_id);
  if (!all) return all.error();
  for (const auto& entry : all.value()) {
    if (entry.message_id == message_id) return versions_json(message_id, entry.shown, entry.count);
  }
  return versions_json(message_id, 1, 1);
}

// The question the newest reply answered: the reply must be the last
// message, and a user message must come before it. Answers the index of
// that user message.
Result<std::size_t> question_of(const std::vector<db::Message>& messages, const std::string& message_id) {
  // The request is refused with kOnlyNewestReply when there are no messages, or when the last
  // message has a different id or is not an assistant message.
  if (messages.empty() || messages.back().id != message_id || messages.back().role != "assistant") {
    return make_error(kOnlyNewestReply);
  }
  // The walk starts at the message before the reply. `i-- > 0` tests before decrementing, so with
  // three messages i starts at 2, index 1 and then index 0 are checked, and the loop stops without
  // wrapping.
  for (std::size_t i = messages.size() - 1; i-- > 0;) {
    if (messages[i].role == "user") return i;
  }
  return make_error("This reply answers no question to ask again");
}

// Step 3: under the memory turn and the lock, keep the new version.
void store_version(const Regeneration& job, Ticket ticket, std::shared_ptr<void> registration,
                   std::shared_ptr<const TurnRecall> recalled, StreamedReply reply, Answer responder) {
  // The store waits for the conversation's memory turn as well as the lock, so it does not overlap
  // a memory run of the conversation. ticket and memory_ticket are captured without being used, so
  // they live as long as this lambda.
  job.state.memory_runs->run(job.conversation_id, [job, ticket, registration, recalled, reply = std::move(reply),
                                                   responder](Ticket memory_ticket) {
    job.state.db->with_lock([job, ticket, memory_ticket, registration, recalled, reply,
                             responder](db::Database& db) {
      // The conversation may have been deleted while the reply streamed. In that case the page
      // still gets its stream_end, and nothing is stored.
      auto there = db.conversation_exists(job.conversation_id);
      if (!there) return responder.send(there.error());
      if (!there.value()) {
        emit_stream_end(*job.events, job.conversation_id, reply.text, reply.stopped);
        return responder.send(make_error("Conversation not found"));
      }
      // A Stop before the first fragment keeps the reply as it was.
      if (!reply.stopped || !reply.text.empty()) {
        // Besides the text and the stopped flag, the draft keeps the base prompt, the recalled
        // memories and the instructions as sent.
        db::ReplyVersionDraft draft{reply.text, reply.stopped, recalled->base_prompt, recalled->recalled,
                                    instructions::as_sent(recalled->instructions)};
        auto stored = db.add_reply_version(job.message_id, draft);
        if (!stored) return responder.send(stored.error());
        // A false value means the message row is gone, though the conversation is still there.
        if (!stored.value()) return responder.send(make_error("Message not found"));
      }
      // stream_end is emitted after storing and before the answer, so the page sees the event
      // first.
      emit_stream_end(*job.events, job.conversation_id, reply.text, reply.stopped);
      auto versions = versions_of(db, job.conversation_id, job.message_id);
      if (!versions) return responder.send(versions.error());
      write_log_line("[STREAM] Reply asked again for conversation: " + job.conversation_id);
      responder.send(CommandOutcome(std::move(versions).value()));
    });
  });
}

// `registration` is a shared_ptr with no object whose deleter closes the Stop signal. Because
// shared_ptr calls its deleter even for null, the signal is closed once the last step holding a
// copy is destroyed, even on a path that never calls send.
void regenerate(Regeneration job, app::StopSignal stop, Responder reply_to) {
  const Answer responder{std::move(reply_to), job.state.stops, job.conversation_id, stop};
  auto registration = std::shared_ptr<void>(
      nullptr, [stops = job.state.stops, id = job.conversation_id, stop](void*) { stops->close(id, stop); });
  job.state.turns->run(job.conversation_id, [job, stop, registration, responder](Ticket ticket) {
    job.state.db->with_lock([job, stop, registration, responder, ticket](db::Database& db) {
      // A failed lookup and a missing key are answered differently: the lookup's error, or "No API
      // key configured".
      auto stored = db.get_api_key(kProvider);
      if (!stored) return responder.send(stored.error());
      if (!stored.value()) return responder.send(make_error("No API key configured"));
      std::string api_key = openai::trim_unicode_whitespace(*stored.value());
      auto history = db.get_messages(job.conversation_id);
      if (!history) return responder.send(history.error());
      auto question = question_of(history.value(), job.message_id);
      if (!question) return responder.send(question.error());
      // The question text is copied out because `history` ends with this lambda.
      std::string message = history.value()[question.value()].content;

      // The embedding request runs in a provider_calls step, not inside this locked lambda.
      job.state.provider_calls->run([job, stop, registration, responder, ticket, api_key = std::move(api_key),
                                     message = std::move(message)]() {
        auto query = embed_for_recall(openai::OpenAIClient(api_key), message);
        if (!query) return responder.send(query.error());

        // The question is looked up again here, so a reply that was deleted or is no longer the
        // newest is refused before anything is streamed.
        job.state.db->with_lock([job, stop, registration, responder, ticket, api_key,
                                 query = std::move(query).value()](db::Database& db) {
          // Read again: the conversation may have gone (or been cleared)
          // while the embedding was made.
          auto history = db.get_messages(job.conversation_id);
          if (!history) return responder.send(history.error());
          auto question = question_of(history.value(), job.message_id);
          if (!question) return responder.send(question.error());
          auto chosen = instructions::for_conversation(db, job.data_dir, job.conversation_id);
          if (!chosen) return responder.send(chosen.error());
          auto recall = recall_for_turn(db, job.conversation_id, query, chosen.value());
          if (!recall) return responder.send(recall.error());
          // The same window a streamed turn sends, ending with the question.
          const std::size_t count = question.value() + 1;
          // This is the same window a streamed turn sends. With a window of 20, for example, a
          // question at index 24 gives count 25 and first 5; a question at index 10 gives first 0.
          const std::size_t first = count > kStreamHistoryWindow ? count - kStreamHistoryWindow : 0;
          // The system prompt comes first, then the messages up to and including the question; the
          // old reply after it is never sent.
          openai::ChatMessages request{{"system", recall.value().system_prompt}};
          for (std::size_t i = first; i < count; ++i) {
            request.push_back({history.value()[i].role, history.value()[i].content});
          }
          // Held as a shared pointer to const, so the remaining steps share one recall without
          // copying it.
          auto recalled = std::make_shared<const TurnRecall>(std::move(recall).value());

          job.state.provider_calls->run([job, stop, registration, responder, ticket, api_key, recalled,
                                         request = std::move(request)]() {
            StreamedReply reply;
            // When Stop was pressed before this step, no provider request is made. The reply is
            // empty and stopped, so store_version keeps the existing reply unchanged.
            if (stop->load()) {
              reply.stopped = true;
            } else {
              openai::ClientOptions options;
              // The signal goes both to the client options and to stream_reply, so either can end
              // the exchange.
              options.stop = stop;
              const openai::OpenAIClient client(api_key, options);
              auto streamed = stream_reply(client, request, job.model, job.conversation_id, *job.events, stop.get());
              // A stream failure is answered with its error and nothing is stored; the signal is
              // still closed by send.
              if (!streamed) return responder.send(streamed.error());
              reply = std::move(streamed).value();
            }
            store_version(job, ticket, registration, recalled, std::move(reply), responder);
          });
        });
      });
    });
  });
}

}  // namespace

void register_reply_version_commands(app::Router& router) {
  router.add("regenerate_reply",
             {{{"conversationId", ArgType::String}, {"messageId", ArgType::String}, {"model", ArgType::String}},
              [](const CommandContext& context, const Arguments& args, Responder responder) {
                Regeneration job{context.state,          context.events,        context.data_dir,
                                 args.string("conversationId"), args.string("messageId"), args.string("model")};
                // Registered at once, like a streamed turn's, so Stop reaches
                // it while it waits; refused when a turn is under way.
                app::StopSignal stop = context.state.stops->open_if_idle(job.conversation_id);
                // When any turn of the conversation still holds an open signal, the request is
                // refused with kStillAnswering and nothing is queued.
                if (!stop) return responder.send(make_error(kStillAnswering));
                write_log_line("[STREAM] Asking again for the newest reply of conversation: " + job.conversation_id);
                regenerate(std::move(job), std::move(stop), std::move(responder));
              }});

  router.add("show_reply_version",
             {{{"messageId", ArgType::String}, {"version", ArgType::Integer}},
              [](const CommandContext& context, const Arguments& args, Responder responder) {
                const std::string message_id = args.string("messageId");
                const std::int64_t version = args.integer("version");
                // Its conversation's turns and memory runs are keyed by the
                // conversation, which is read first.
                context.state.db->with_lock([state = context.state, message_id, version,
                                             responder](db::Database& db) {
                  // The message's conversation is read in a first locked step, because the turn
                  // and memory turn are keyed by it.
                  auto owner = db.get_message_conversation(message_id);
                  if (!owner) return responder.send(owner.error());
                  if (!owner.value()) return responder.send(make_error("Message not found"));
                  const std::string conversation_id = *owner.value();
                  // The turn, then the memory turn, then the lock are taken in the same order a
                  // regeneration takes them.
                  state.turns->run(conversation_id, [state, conversation_id, message_id, version,
                                                     responder](Ticket ticket) {
                    state.memory_runs->run(conversation_id, [state, conversation_id, message_id, version, responder,
                                                             ticket](Ticket memory_ticket) {
                      state.db->with_lock([conversation_id, message_id, version, responder, ticket,
                                           memory_ticket](db::Database& db) {
                        // Later turns answered the version shown: switching
                        // under them would rewrite what they answered.
                        auto history = db.get_messages(conversation_id);
                        if (!history) return responder.send(history.error());
                        if (history.value().empty() || history.value().back().id != message_id) {
                          return responder.send(make_error(kOnlyNewestVersions));
                        }
                        // An empty value means the reply has no version with that number.
                        // Otherwise the value is the message as it is now shown.
                        auto shown = db.show_reply_version(message_id, version);
                        if (!shown) return responder.send(shown.error());
                        if (!shown.value()) return responder.send(make_error("This reply has no such version"));
                        auto versions = versions_of(db, conversation_id, message_id);
                        if (!versions) return responder.send(versions.error());
                        ordered_json answer = std::move(versions).value();
                        // The answer combines the version numbers with the message now shown.
                        answer["message"] = db::to_json(*shown.value());
                        responder.send(CommandOutcome(std::move(answer)));
                      });
                    });
                  });
                });
              }});

  router.add("get_reply_versions",
             {{{"conversationId", ArgType::String}},
              [](const CommandContext& context, const Arguments& args, Responder responder) {
                // Every entry the database has for the conversation is listed; the answer is an
                // empty array when there are none.
                context.state.db->with_lock([id = args.string("conversationId"), responder](db::Database& db) {
                  auto all = db.get_reply_versions(id);
                  if (!all) return responder.send(all.error());
                  ordered_json list = ordered_json::array();
                  for (const auto& entry : all.value()) {
                    list.push_back(versions_json(entry.message_id, entry.shown, entry.count));
                  }
                  responder.send(CommandOutcome(std::move(list)));
                });
              }});
}

}  // namespace quillo::chat
