/*
 * Turns a user message into a stored assistant reply in three ways: a single request, a streamed
 * request with recall, and a request carrying images. Each runs as one turn of its conversation's
 * sequencer, keyed by conversation id, and every later step carries that turn's ticket. Work
 * alternates between holding the database lock (key, user message, history, instructions) and a
 * provider slot (embedding or model request), then takes the lock again to check the conversation
 * still exists and store the reply. Each branch ends by sending one outcome to the responder.
 */
#include "chat/turns.h"

#include <optional>

#include "chat/recall.h"
#include "chat/streaming.h"
#include "chat/triggers.h"
#include "common/log.h"
#include "instructions/instruction_commands.h"
#include "memory/system_prompt.h"
#include "openai/openai_client.h"
#include "openai/text.h"

namespace quillo::chat {

namespace {

using app::Responder;
using Ticket = app::KeyedSequencer::Ticket;
using ordered_json = nlohmann::ordered_json;

// Names the stored API key looked up by all three turns and appears in the plain turn's log.
constexpr const char* kProvider = "openai";
// Only the plain turn's missing-key text points to Settings; the streamed and image turns answer
// with kNoKey.
constexpr const char* kNoKeyInSettings = "No API key configured. Please add your OpenAI API key in Settings.";
constexpr const char* kNoKey = "No API key configured";
constexpr const char* kConversationGone = "Conversation not found";
// Stands in for the key in the streamed turn's key line; holds none of it.
constexpr const char* kKeyMask = "********";

void append_history(openai::ChatMessages& request, const std::vector<db::Message>& messages, std::size_t from,
                    std::size_t to) {
  // Copies messages in [from, to) as role and content pairs; callers take both bounds from the
  // size of the same vector.
  for (std::size_t i = from; i < to; ++i) request.push_back({messages[i].role, messages[i].content});
}

// Whether the conversation is still there, asked in the same hold of the
// lock as the write that follows: a conversation deleted (or cleared with
// all data) while the provider answered gets no rows.
Result<bool> still_there(db::Database& db, const std::string& conversation_id) {
  auto exists = db.conversation_exists(conversation_id);
  // An error from the lookup is passed back unchanged and is not logged here; only a conversation
  // found missing is logged.
  if (exists && !exists.value()) {
    write_log_line("[DEBUG] Conversation " + conversation_id + " was deleted while its reply was made; reply dropped");
  }
  return exists;
}

// Closes a turn's Stop signal when the last step holding it lets go.
std::shared_ptr<void> stop_registration(const std::shared_ptr<app::StopSignals>& stops,
                                        const std::string& conversation_id, const app::StopSignal& signal) {
  // A shared_ptr that owns no object but still runs its deleter when its last copy goes, so the
  // Stop signal is closed once every step holding `registration` has been destroyed, whichever
  // branch ended the turn.
  return std::shared_ptr<void>(nullptr,
                               [stops, conversation_id, signal](void*) { stops->close(conversation_id, signal); });
}

}  // namespace

std::string text_with_image_marker(const std::string& message, std::size_t image_count) {
  // For "See this" and 2 images the stored text is "See this [📎 2 image(s) attached]"; with no
  // images the message is returned as it is.
  if (image_count == 0) return message;
  return message + " [📎 " + std::to_string(image_count) + " image(s) attached]";
}

void send_message(const TurnContext& context, TurnRequest turn, Responder responder) {
  // The id is copied first because the capture below moves `turn`, and the order in which the two
  // arguments are evaluated is unspecified.
  const std::string conversation_id = turn.conversation_id;
  context.state.turns->run(conversation_id, [context, turn = std::move(turn), responder](Ticket ticket) {
    context.state.db->with_lock([context, turn, responder, ticket](db::Database& db) {
      write_log_line(std::string("[DEBUG] Fetching API key for provider: ") + kProvider);
      auto stored = db.get_api_key(kProvider);
      if (!stored) {
        write_log_line("[ERROR] Failed to get API key: " + stored.message());
        return responder.send(stored.error());
      }
      if (!stored.value()) {
        write_log_line("[ERROR] No API key found in database");
        return responder.send(make_error(kNoKeyInSettings));
      }
      // The key is trimmed of Unicode white space before use; only its length reaches the log.
      std::string api_key = openai::trim_unicode_whitespace(*stored.value());
      write_log_line("[DEBUG] API key found (length: " + std::to_string(api_key.size()) + ")");

      write_log_line("[DEBUG] Saving user message...");
      // The user's message is stored before the provider is asked, so it stays even when the
      // request below fails.
      auto user_message = db.create_message(turn.conversation_id, "user", turn.message);
      if (!user_message) {
        write_log_line("[ERROR] Failed to save user message: " + user_message.message());
        return responder.send(user_message.error());
      }

      write_log_line("[DEBUG] Loading conversation history...");
      auto history = db.get_messages(turn.conversation_id);
      if (!history) {
        write_log_line("[ERROR] Failed to load messages: " + history.message());
        return responder.send(history.error());
      }
      write_log_line("[DEBUG] Loaded " + std::to_string(history.value().size()) + " messages from history");

      // The conversation's chosen instructions wrap the base system prompt; the plain turn then
      // sends the whole history, with no window.
      auto chosen = instructions::for_conversation(db, context.jobs.data_dir, turn.conversation_id);
      if (!chosen) return responder.send(chosen.error());
      openai::ChatMessages request{
          {"system", instructions::with_instructions(chosen.value().instructions, memory::kBaseSystemPrompt)}};
      append_history(request, history.value(), 0, history.value().size());

      // The key and request move into a provider slot; the model request runs outside this hold of
      // the lock.
      context.state.provider_calls->run([context, turn, responder, ticket, api_key = std::move(api_key),
                                         request = std::move(request)]() {
        write_log_line("[DEBUG] Calling OpenAI API with model: " + turn.model);
        openai::OpenAIClient client(api_key);
        auto reply = client.send_chat_completion(request, turn.model);
        if (!reply) {
          write_log_line("[ERROR] OpenAI API call failed: " + reply.message());
          // Failures reach the page as "OpenAI API error: " followed by the client's text.
          return responder.send(make_error("OpenAI API error: " + reply.message()));
        }
        write_log_line("[DEBUG] Received response from OpenAI (" + std::to_string(reply.value().size()) +
                       " chars)");

        context.state.db->with_lock([context, turn, responder, ticket, api_key,
                                     reply = std::move(reply).value()](db::Database& db) {
          write_log_line("[DEBUG] Saving assistant response...");
          // Checked in the same hold as the write: a conversation deleted meanwhile answers
          // "Conversation not found" and gets no reply row.
          auto there = still_there(db, turn.conversation_id);
          if (!there) return responder.send(there.error());
          if (!there.value()) return responder.send(make_error(kConversationGone));
          auto saved = db.create_message(turn.conversation_id, "assistant", reply);
          if (!saved) {
            write_log_line("[ERROR] Failed to save assistant response: " + saved.message());
            return responder.send(saved.error());
          }
          // The triggers run after the reply is stored, so after a first exchange they see two
          // messages and start the title job.
          auto triggered = apply_follow_up_triggers(db, context.jobs, FollowUp{api_key, turn.message,
                                                                               turn.conversation_id},
                                                    TurnKind::Plain);
          if (!triggered) return responder.send(triggered.error());
          write_log_line("[DEBUG] Message processing complete");
          // The plain turn answers with the reply text itself; the streamed turn answers null.
          responder.send(app::CommandOutcome(ordered_json(reply)));
        });
      });
    });
  });
}

void send_message_streaming(const TurnContext& context, TurnRequest turn, Responder responder) {
  const std::string conversation_id = turn.conversation_id;
  // Registered at once, so a Stop pressed while the turn still waits for
  // its conversation's earlier turn, or for the recall, is not missed.
  app::StopSignal stop = context.state.stops->open(conversation_id);
  // Every later step copies `registration`, which keeps the signal open until the turn's last step
  // has finished.
  auto registration = stop_registration(context.state.stops, conversation_id, stop);

  context.state.turns->run(conversation_id, [context, turn = std::move(turn), responder, stop,
                                             registration](Ticket ticket) {
    context.state.db->with_lock([context, turn, responder, stop, registration, ticket](db::Database& db) {
      auto stored = db.get_api_key(kProvider);
      if (!stored) return responder.send(stored.error());
      if (!stored.value()) return responder.send(make_error(kNoKey));
      std::string api_key = openai::trim_unicode_whitespace(*stored.value());
      // The key is shown in the log only as the mask and its length.
      write_log_line(std::string("[DEBUG] API Key loaded: ") + kKeyMask +
                     " (length: " + std::to_string(api_key.size()) + ")");

      // Only the user's message is stored in this hold; history is read after the recall
      // embedding.
      auto user_message = db.create_message(turn.conversation_id, "user", turn.message);
      if (!user_message) return responder.send(user_message.error());

      context.state.provider_calls->run([context, turn, responder, stop, registration, ticket,
                                         api_key = std::move(api_key)]() {
        // The user's message is embedded for recall outside the lock, with a client made only for
        // this call.
        auto query = embed_for_recall(openai::OpenAIClient(api_key), turn.message);
        if (!query) return responder.send(query.error());

        context.state.db->with_lock([context, turn, responder, stop, registration, ticket, api_key,
                                     query = std::move(query).value()](db::Database& db) {
          auto there = still_there(db, turn.conversation_id);
          if (!there) return responder.send(there.error());
          // A conversation deleted before the request still gets a "stream_end" with empty text so
          // the page can close its stream; the command answers null, not an error.
          if (!there.value()) {
            emit_stream_end(*context.events, turn.conversation_id, "", stop->load());
            return responder.send(app::CommandOutcome(ordered_json(nullptr)));
          }
          // Instructions, recall and history come from the same hold of the lock, so the prompt
          // and the history it is sent with match.
          auto chosen = instructions::for_conversation(db, context.jobs.data_dir, turn.conversation_id);
          if (!chosen) return responder.send(chosen.error());
          auto recall = recall_for_turn(db, turn.conversation_id, query, chosen.value());
          if (!recall) return responder.send(recall.error());

          auto history = db.get_messages(turn.conversation_id);
          if (!history) return responder.send(history.error());
          const std::size_t count = history.value().size();
          // Only the newest kStreamHistoryWindow messages are sent; a conversation of fewer
          // messages sends all of them, from index 0.
          const std::size_t first = count > kStreamHistoryWindow ? count - kStreamHistoryWindow : 0;
          openai::ChatMessages request{{"system", recall.value().system_prompt}};
          append_history(request, history.value(), first, count);
          // What the prompt was built from, stored with the reply: the
          // prompt itself is rebuilt from it on request.
          auto recalled = std::make_shared<const TurnRecall>(std::move(recall).value());

          context.state.provider_calls->run([context, turn, responder, stop, registration, ticket, api_key,
                                             recalled, request = std::move(request)]() {
            StreamedReply reply;
            // A Stop pressed before this point skips the request: the reply stays empty and is
            // marked stopped.
            if (stop->load()) {
              reply.stopped = true;
            } else {
              openai::ClientOptions options;
              // The client gets the Stop signal too, and stream_reply checks it between fragments
              // so a fragment read after Stop is neither shown nor kept.
              options.stop = stop;
              const openai::OpenAIClient client(api_key, options);
              auto streamed = stream_reply(client, request, turn.model, turn.conversation_id, *context.events,
                                           stop.get());
              // A failed stream stores nothing; the user's message stays. stream_reply has already
              // emitted "stream_error" unless the request could not be made at all.
              if (!streamed) return responder.send(streamed.error());
              reply = std::move(streamed).value();
            }
            if (reply.stopped) {
              write_log_line("[STREAM] Stopped by the user, partial response length: " +
                             std::to_string(reply.text.size()));
            } else {
              write_log_line("[STREAM] Stream complete, full response length: " + std::to_string(reply.text.size()));
            }

            context.state.db->with_lock([context, turn, responder, registration, ticket, api_key, recalled,
                                         reply = std::move(reply)](db::Database& db) {
              auto there = still_there(db, turn.conversation_id);
              if (!there) return responder.send(there.error());
              // Deleted while streaming: the page still gets "stream_end" with what arrived, and
              // nothing is stored.
              if (!there.value()) {
                emit_stream_end(*context.events, turn.conversation_id, reply.text, reply.stopped);
                return responder.send(app::CommandOutcome(ordered_json(nullptr)));
              }
              // A stopped reply is kept as far as it came; a Stop before the
              // first fragment leaves the question unanswered.
              if (!reply.stopped || !reply.text.empty()) {
                // The reply is stored together with what its prompt was built from: the base
                // prompt, the recalled items and the instructions as sent, plus the stopped mark.
                auto saved = db.create_reply_with_recalls(turn.conversation_id, reply.text, reply.stopped,
                                                          recalled->base_prompt, recalled->recalled,
                                                          instructions::as_sent(recalled->instructions));
                if (!saved) return responder.send(saved.error());
              }
              // "stream_end" goes out only after the reply is stored, and before the triggers run.
              emit_stream_end(*context.events, turn.conversation_id, reply.text, reply.stopped);
              // The triggers run even when a Stop before the first fragment stored nothing; then
              // the count holds only the new user message.
              auto triggered = apply_follow_up_triggers(
                  db, context.jobs, FollowUp{api_key, turn.message, turn.conversation_id}, TurnKind::Streamed);
              if (!triggered) return responder.send(triggered.error());
              // The streamed turn answers null: the page already has the text from its events.
              responder.send(app::CommandOutcome(ordered_json(nullptr)));
            });
          });
        });
      });
    });
  });
}

void send_message_with_images(const TurnContext& context, TurnRequest turn, std::vector<std::string> images,
                              Responder responder) {
  // Copied before the move, for the same reason as in send_message.
  const std::string conversation_id = turn.conversation_id;
  // Shared, not copied, by each step: the images can be megabytes of text.
  auto shared_images = std::make_shared<const std::vector<std::string>>(std::move(images));
  context.state.turns->run(conversation_id, [context, turn = std::move(turn), images = std::move(shared_images),
                                             responder](Ticket ticket) {
    context.state.db->with_lock([context, turn, images, responder, ticket](db::Database& db) {
      auto stored = db.get_api_key(kProvider);
      if (!stored) return responder.send(stored.error());
      if (!stored.value()) return responder.send(make_error(kNoKey));
      std::string api_key = openai::trim_unicode_whitespace(*stored.value());

      auto user_message =
          db.create_message(turn.conversation_id, "user", text_with_image_marker(turn.message, images->size()));
      if (!user_message) return responder.send(user_message.error());

      auto history = db.get_messages(turn.conversation_id);
      if (!history) return responder.send(history.error());
      // The last message is the one just stored; it goes out below as parts,
      // with its own text and without the marker.
      auto chosen = instructions::for_conversation(db, context.jobs.data_dir, turn.conversation_id);
      if (!chosen) return responder.send(chosen.error());
      openai::ChatMessages earlier{
          {"system", instructions::with_instructions(chosen.value().instructions, kVisionSystemPrompt)}};
      const std::size_t count = history.value().size();
      // The message just stored is left out here because it goes out with its images; the count ==
      // 0 guard keeps count - 1 from wrapping.
      append_history(earlier, history.value(), 0, count == 0 ? 0 : count - 1);

      context.state.provider_calls->run([context, turn, images, responder, ticket, api_key = std::move(api_key),
                                         earlier = std::move(earlier)]() {
        write_log_line("[DEBUG] Calling OpenAI Vision API with model: " + turn.model);
        openai::OpenAIClient client(api_key);
        // The request carries the plain message text, without the marker, together with the
        // images.
        auto reply = client.send_chat_completion_with_images(earlier, turn.message, *images, turn.model);
        if (!reply) {
          write_log_line("[ERROR] OpenAI Vision API call failed: " + reply.message());
          return responder.send(make_error("OpenAI API error: " + reply.message()));
        }
        write_log_line("[DEBUG] Received response from OpenAI Vision (" + std::to_string(reply.value().size()) +
                       " chars)");
        // Unlike the other two turns, this one applies no follow-up triggers after storing its
        // reply.
        context.state.db->with_lock([turn, responder, ticket, reply = std::move(reply).value()](db::Database& db) {
          auto there = still_there(db, turn.conversation_id);
          if (!there) return responder.send(there.error());
          if (!there.value()) return responder.send(make_error(kConversationGone));
          auto saved = db.create_message(turn.conversation_id, "assistant", reply);
          if (!saved) return responder.send(saved.error());
          write_log_line("[DEBUG] Message with images processing complete");
          // Answers with the reply text, like the plain turn.
          responder.send(app::CommandOutcome(ordered_json(reply)));
        });
      });
    });
  });
}

}  // namespace quillo::chat
