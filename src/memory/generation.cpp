/*
 * Turns a conversation's not yet covered messages into one stored memory in three steps.
 * `plan_memory` reads the messages and the coverage left by the newest memory and by deleted ones.
 * `make_memory` asks the provider for a summary and then an embedding of that summary.
 * `store_memory` rechecks the conversation and the embedding's size before writing.
 * `run_memory_generation` chains the steps through the per-conversation sequencer, `with_lock` and
 * the provider-call runner, passing the `MemoryPlan` between them. The `Flavor` chosen from
 * `MemoryRunKind` sets the failure wording and whether `Progress` writes anything.
 */
#include "memory/generation.h"

#include <cstdint>
#include <optional>

#include "db/embedding_blob.h"
#include "memory/language.h"
#include "memory/validation.h"
#include "common/log.h"

namespace quillo::memory {

namespace {

// What tells the command and the automatic job apart.
struct Flavor {
  // True only in kCommand: it switches on the "[DEBUG]" lines written by Progress.
  bool progress_lines;
  // The texts of plan_memory's three precondition failures, in order: fewer than two messages in
  // all, nothing after the covered index, and fewer than two new messages.
  const char* not_enough_messages;
  const char* no_new_messages;
  const char* not_enough_new_messages;
};

constexpr Flavor kCommand{true, "Not enough messages to generate a memory", "No new messages since last memory",
                          "Not enough new messages to generate a memory"};
constexpr Flavor kJob{false, "Not enough messages", "No new messages", "Not enough new messages"};

// Bytes of the summary shown in the "Summary generated" line; log_preview may cut a few fewer to
// keep a character whole.
constexpr std::size_t kSummaryPreviewBytes = 100;

// Writes "[DEBUG] "-prefixed lines only when enabled; each call site still builds its string
// argument even when nothing is written.
class Progress {
 public:
  explicit Progress(bool enabled) : enabled_(enabled) {}
  void operator()(const std::string& line) const {
    if (enabled_) write_log_line("[DEBUG] " + line);
  }

 private:
  bool enabled_;
};

// Every kind other than Command takes the job's wording and stays silent.
const Flavor& flavor_of(MemoryRunKind kind) { return kind == MemoryRunKind::Command ? kCommand : kJob; }

}  // namespace

Result<MemoryPlan> plan_memory(db::Database& db, const std::string& conversation_id, MemoryRunKind kind,
                               const std::string& api_key, MemoryRunOptions options) {
  const Flavor& flavor = flavor_of(kind);
  const Progress progress(flavor.progress_lines);

  MemoryPlan plan;
  plan.conversation_id = conversation_id;
  plan.kind = kind;
  plan.proposed = options.proposed;
  // A command reads the stored "openai" key: a storage failure passes its own error through, and
  // an absent key fails. The job's key is used as given, unchecked.
  if (kind == MemoryRunKind::Command) {
    auto key = db.get_api_key("openai");
    if (!key) return key.error();
    if (!key.value()) return make_error("No API key configured");
    plan.api_key = *key.value();
  } else {
    plan.api_key = api_key;
  }

  auto loaded = db.get_messages(conversation_id);
  if (!loaded) return loaded.error();
  const std::vector<db::Message>& messages = loaded.value();
  const std::size_t n = messages.size();
  // With zero or one message no coverage is read at all.
  if (n < 2) return make_error(flavor.not_enough_messages);

  auto latest = db.get_last_memory_for_conversation(conversation_id);
  if (!latest) return latest.error();
  // What deleted memories covered stays covered: deleting a memory must not
  // bring its messages back to be condensed again.
  auto forgotten = db.get_forgotten_coverage(conversation_id);
  if (!forgotten) return forgotten.error();
  // The covered index is the larger of the newest memory's last_message_index and the forgotten
  // coverage. For example, newest memory 4 and forgotten 7 give 7, so condensing starts at message
  // 8.
  std::optional<std::int64_t> covered_index = latest.value() ? latest.value()->last_message_index : std::nullopt;
  if (forgotten.value() && (!covered_index || *forgotten.value() > *covered_index)) covered_index = forgotten.value();
  std::size_t start = 0;
  // Three cases. With no memory and no forgotten coverage, everything is read. With any covered
  // index, only what follows it is read. A memory without an index, and no forgotten coverage,
  // also reads everything.
  if (!latest.value() && !covered_index) {
    progress("Full mode: no previous memory, processing all " + std::to_string(n) + " messages");
  } else if (const std::optional<std::int64_t> covered = covered_index) {
    // Compared before adding one, so no stored value can overflow; a
    // negative index names no message and leaves the whole conversation to
    // cover.
    if (*covered >= static_cast<std::int64_t>(n) - 1) return make_error(flavor.no_new_messages);
    start = *covered < 0 ? 0 : static_cast<std::size_t>(*covered) + 1;
    progress("Incremental mode: processing messages from index " + std::to_string(start) + " to " +
             std::to_string(n - 1));
    // With ten messages, a covered index of 8 leaves only message 9 and fails here. An index of 7
    // leaves messages 8 and 9, which is enough.
    if (n - start < 2) return make_error(flavor.not_enough_new_messages);
  } else {
    progress("Full mode: old memory without index, processing all messages");
  }

  std::size_t length = n - start;
  // The bound keeps the oldest uncovered messages, so the next run starts where this one stopped.
  // For example, 50 new messages from index 20 with a bound of 20 cover indices 20 to 39.
  if (options.max_messages > 0 && length > options.max_messages) length = options.max_messages;
  const auto stretch = std::span<const db::Message>(messages).subspan(start, length);
  plan.transcript = build_transcript(stretch);
  // stretch is never empty, because at least two messages remain and a bound of 0 means none. The
  // subtraction therefore cannot wrap.
  plan.last_message_index = static_cast<std::int64_t>(start + stretch.size() - 1);
  progress("Processing " + std::to_string(stretch.size()) + " messages for memory generation");
  return plan;
}

// Both requests use one client built from the plan's key. A failed summary stops the run before
// any embedding is requested, and each failure gets its step's prefix.
Result<MadeMemory> make_memory(const MemoryPlan& plan) {
  const Progress progress(flavor_of(plan.kind).progress_lines);
  const openai::OpenAIClient client(plan.api_key);
  auto summary = generate_summary(client, plan.transcript);
  if (!summary) return make_error("Failed to generate summary: " + summary.message());
  progress("Summary generated: " + log_preview(summary.value(), kSummaryPreviewBytes));

  // The embedding is made from the summary text, not from the transcript.
  auto embedding = client.generate_embedding(summary.value());
  if (!embedding) return make_error("Failed to generate embedding: " + embedding.message());
  progress("Embedding generated (" + std::to_string(embedding.value().size()) + " dimensions)");
  return MadeMemory{std::move(summary).value(), std::move(embedding).value()};
}

Result<db::Memory> store_memory(db::Database& db, const MemoryPlan& plan, MadeMemory made) {
  const Progress progress(flavor_of(plan.kind).progress_lines);
  progress("Memory will cover up to message index: " + std::to_string(plan.last_message_index));
  // The memories table has no foreign key to its conversation: without this
  // check a run that outlived its conversation would leave an orphan.
  auto exists = db.conversation_exists(plan.conversation_id);
  if (!exists) return exists.error();
  if (!exists.value()) return make_error("Conversation not found");
  // Compared with the conversation's other memories as they are now, in the
  // same hold of the lock as the write.
  if (auto shape = check_new_memory_embedding(db, plan.conversation_id, made.embedding); !shape.ok()) {
    return shape.error();
  }

  // Encoding cannot fail (the count always fits in 64 bits), so "Failed to
  // serialize embedding: " has no path here.
  auto saved = db.create_memory(made.summary, db::encode_embedding(made.embedding), plan.conversation_id,
                                std::nullopt, plan.last_message_index, plan.proposed);
  // Only the write itself gets this prefix; the earlier checks return their own errors unchanged.
  if (!saved) return make_error("Failed to save memory: " + saved.message());
  progress("Memory saved with ID: " + saved.value().id + " (covers messages 0-" +
           std::to_string(plan.last_message_index) + ")");
  return saved;
}

// Each stage captures what it needs by value, so nothing refers to this call's arguments. A failed
// plan or provider step calls done with the error and schedules nothing further.
void run_memory_generation(const app::AppState& state, const std::string& conversation_id, MemoryRunKind kind,
                           std::string api_key, std::function<void(Result<db::Memory>)> done,
                           MemoryRunOptions options) {
  state.memory_runs->run(conversation_id, [state, conversation_id, kind, api_key = std::move(api_key),
                                           done = std::move(done), options](app::KeyedSequencer::Ticket ticket) {
    state.db->with_lock([state, conversation_id, kind, api_key, done, ticket, options](db::Database& db) {
      auto plan = plan_memory(db, conversation_id, kind, api_key, options);
      if (!plan) return done(plan.error());
      // Only the plan, done and the ticket cross into the provider step, not db. That step can
      // reach storage only by taking the lock again through state.db.
      state.provider_calls->run([state, plan = std::move(plan).value(), done, ticket]() {
        auto made = make_memory(plan);
        if (!made) return done(made.error());
        // mutable so that made can be moved into store_memory rather than copied.
        state.db->with_lock([plan, made = std::move(made).value(), done, ticket](db::Database& db) mutable {
          done(store_memory(db, plan, std::move(made)));
        });
      });
    });
  });
}

// Reserves room first: role, ": " and content, plus a line feed between messages. For user "hi"
// and assistant "hello" it reserves 26 bytes and builds the 25 bytes "user: hi\nassistant: hello".
std::string build_transcript(std::span<const db::Message> messages) {
  std::size_t size = 0;
  for (const auto& message : messages) size += message.role.size() + message.content.size() + 3;
  std::string transcript;
  transcript.reserve(size);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) transcript += '\n';
    transcript += messages[i].role;
    transcript += ": ";
    transcript += messages[i].content;
  }
  return transcript;
}

// The language is chosen from the transcript. The client's reply, or its error, is returned
// unaltered.
Result<std::string> generate_summary(const openai::OpenAIClient& client, std::string_view transcript) {
  const SummaryLanguage& language = choose_summary_language(transcript);
  return client.send_chat_completion(summary_request(language, transcript), openai::kUtilityModel);
}

// Text within max_bytes is kept whole, still followed by "...". With max_bytes 100 and a two-byte
// character at bytes 99 and 100, text[100] is a continuation byte, so cut falls back to 99.
std::string log_preview(std::string_view text, std::size_t max_bytes) {
  std::size_t cut = text.size();
  if (cut > max_bytes) {
    cut = max_bytes;
    // Back to the first byte of the character the cut falls in (UTF-8
    // continuation bytes are 10xxxxxx); at most three steps in valid text.
    for (int steps = 0; steps < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++steps) {
      --cut;
    }
  }
  std::string preview(text.substr(0, cut));
  preview += "...";
  return preview;
}

}  // namespace quillo::memory
