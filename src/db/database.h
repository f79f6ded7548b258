// The records the core keeps, their JSON form, and `Database`, the one object
// through which the tables are read and written.
//
// `Database` is a stateless facade over the connection pool: each operation
// takes a pooled connection, runs one or two statements with bound
// parameters and maps the rows to records by column name. It has no lock of
// its own; callers serialise their use of it. Every operation returns its
// result or the database layer's error text (which includes SQLite's own
// message, e.g. "FOREIGN KEY constraint failed").
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "db/pool.h"

namespace quillo::db {

class CredentialStore;
struct StorageKeyLookup;

// Identifiers are version-4 UUID text; times are whole Unix seconds (UTC).

struct Conversation {
  std::string id;
  std::string title;
  std::int64_t created_at = 0;
  // Moves forward with every message and automatic title; a rename by hand
  // leaves it (and so the conversation's place in the list) alone.
  std::int64_t updated_at = 0;
};

struct Message {
  std::string id;
  std::string conversation_id;
  std::string role;  // "user", "assistant" or "system"
  std::string content;
  std::int64_t timestamp = 0;
  // A reply the user stopped while it streamed: what had arrived by then.
  bool stopped = false;
};

struct Memory {
  std::string id;
  std::string content;
  std::optional<std::vector<std::uint8_t>> embedding;  // the stored embedding blob, byte for byte
  std::optional<std::string> source_message_id;
  std::optional<std::string> conversation_id;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> last_message_index;
  bool is_active = true;
  // "Remember everywhere": recalled in every conversation, not only its own.
  bool is_pinned = false;
  // Proposed from an imported conversation and not yet kept or discarded
  // (such a memory is stored switched off).
  bool to_review = false;
};

// A memory found by recall, with its cosine similarity to the query.
struct ScoredMemory {
  Memory memory;
  float similarity = 0;
  bool from_elsewhere = false;  // a pinned memory of another conversation
};

// One memory a reply recalled, as it was sent, with the memory as it is now.
struct Recall {
  std::string message_id;
  std::int64_t rank = 0;  // 1 = first in the system prompt
  std::string memory_id;
  double similarity = 0;
  // The text as sent; none once the memory was deleted (forgotten).
  std::optional<std::string> content;
  bool from_elsewhere = false;
  // The memory today: gone, or its conversation and flags.
  bool memory_exists = false;
  bool memory_active = false;
  bool memory_pinned = false;
  std::optional<std::string> memory_conversation_id;
};

// The custom instructions a reply was sent with: both texts empty and no
// source when it had none (and for replies stored before they existed).
struct SentInstructions {
  std::string answer_style;
  std::string about_user;
  std::optional<std::string> source;  // "settings" or "conversation"

  bool operator==(const SentInstructions&) const = default;
};

// What a reply's system prompt was built from: the instructions, the base
// prompt it began with and the recalled texts in order. Replies stored
// before recalls were kept have none.
struct ReplyPrompt {
  std::string message_id;
  std::string base_prompt;
  std::vector<Recall> recalls;
  SentInstructions instructions;
};

// A conversation's own custom instructions (the two texts as stored).
struct InstructionTexts {
  std::string answer_style;
  std::string about_user;
};

// A reply that has been asked again: the version shown and how many there are.
struct ReplyVersions {
  std::string message_id;
  std::int64_t shown = 1;
  std::int64_t count = 1;
};

// A new answer to the question of a stored reply, with what its prompt was
// built from.
struct ReplyVersionDraft {
  std::string content;
  bool stopped = false;
  std::string base_prompt;
  std::vector<ScoredMemory> recalled;
  SentInstructions instructions;
};

// A memory with its conversation's title, for the list of every memory.
struct MemoryWithTitle {
  Memory memory;
  std::optional<std::string> conversation_title;
};

struct Attachment {
  std::string id;
  std::string message_id;
  std::string file_path;
  std::string file_name;
  std::string mime_type;
  std::int64_t file_size = 0;
  std::optional<std::string> thumbnail_data;
  std::int64_t created_at = 0;
};

// What a full export reads: every record, each list oldest first (the
// conversations in list order). Memories have no embedding; attachments no
// thumbnail.
struct ExportSnapshot {
  std::vector<Conversation> conversations;
  std::vector<Message> messages;
  std::vector<Memory> memories;
  std::vector<Attachment> attachments;
  std::vector<ReplyPrompt> reply_prompts;  // in reading order
};

// JSON forms at the command boundary: members named like the columns, in
// the order of the record's fields; absent optionals are null; a memory's
// embedding is an array of byte values (0 to 255). A message carries
// "stopped": true only when it was stopped; other messages have no such
// member, so their form is the one every earlier release wrote.
nlohmann::ordered_json to_json(const Conversation& conversation);
nlohmann::ordered_json to_json(const Message& message);
nlohmann::ordered_json to_json(const Memory& memory);
nlohmann::ordered_json to_json(const Attachment& attachment);

// The same, in the form nlohmann's conversions look up, so that records and
// vectors of records convert implicitly: `nlohmann::ordered_json j = list;`.
void to_json(nlohmann::ordered_json& json, const Conversation& conversation);
void to_json(nlohmann::ordered_json& json, const Message& message);
void to_json(nlohmann::ordered_json& json, const Memory& memory);
void to_json(nlohmann::ordered_json& json, const Attachment& attachment);

// "sqlite://" + path + "?mode=rwc": how the database is named in diagnostics.
// The file itself is always opened by its plain path.
std::string connection_address(const std::string& path);

class Database {
 public:
  // Opens (creating if missing) the database file at `path`, brings its
  // schema up to date with the built-in migrations and returns the
  // Database, or the first error met. `credentials` keeps the storage key
  // that seals API keys; null means the operating system's Secret Service.
  // Nothing is asked of it until a key is saved or read.
  static Result<std::unique_ptr<Database>> open(const std::string& path, PoolSettings settings = {},
                                                std::shared_ptr<CredentialStore> credentials = nullptr);

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::string& address() const { return address_; }

  // A connection for statements this class does not cover; it goes back to
  // the pool when the handle is destroyed.
  Result<PooledConnection> acquire() { return pool_.acquire(); }

  ConnectionPool& pool() { return pool_; }

  // ---- Conversations and messages ----
  Result<Conversation> create_conversation(const std::string& title);
  // Most recently updated first; equal times in insertion order.
  Result<std::vector<Conversation>> get_conversations();
  // Deletes the conversation and its memories together; the database then
  // deletes its messages and their attachment rows, and clears references to
  // those messages from other memories. An unknown id is not an error.
  Result<void> delete_conversation(const std::string& id);
  // The same, answering the `file_path` of each attachment row that went
  // with the conversation and that no remaining row still names (read in the
  // deleting transaction). The files themselves are the caller's to remove,
  // after this has returned (i.e. after the commit).
  Result<std::vector<std::string>> delete_conversation_returning_files(const std::string& id);
  // Deletes every conversation, message, memory and attachment row in one
  // transaction (the API keys and the schema ledger stay) and answers the
  // distinct `file_path`s of the attachment rows it deleted.
  Result<std::vector<std::string>> delete_all_conversations();
  // Everything a full export holds, read in one transaction: conversations
  // in list order, and the messages, memories (of a conversation; without
  // their embeddings) and attachment rows (without thumbnails) of them all,
  // oldest first. Grouping by conversation and message is the caller's.
  Result<ExportSnapshot> read_export_snapshot();
  Result<void> update_conversation_title(const std::string& id, const std::string& title);
  // The user's own name for a conversation: stored with the mark "set by
  // hand", so that no automatic title replaces it afterwards. Answers the
  // conversation as stored, or none when no conversation has this id.
  Result<std::optional<Conversation>> rename_conversation(const std::string& id, const std::string& title);
  // An automatic title, stored only while the title was never set by hand
  // (checked in the same statement). Answers whether it was stored.
  Result<bool> set_automatic_title(const std::string& id, const std::string& title);
  // Whether the user has named this conversation (false for an unknown id).
  Result<bool> title_set_by_hand(const std::string& id);
  // Stores the message, then moves the conversation's `updated_at`. These are
  // separate statements: if the second fails, the message stays stored and
  // the error is still returned.
  Result<Message> create_message(const std::string& conversation_id, const std::string& role,
                                 const std::string& content, bool stopped = false);
  // Whether a conversation with this id is stored. Work that wrote nothing
  // while a provider answered asks this (under the lock, in the same hold
  // as its write) so that a conversation deleted meanwhile gets no rows.
  Result<bool> conversation_exists(const std::string& id);
  // Oldest first; equal times in insertion order.
  Result<std::vector<Message>> get_messages(const std::string& conversation_id);

  // ---- Memories ----
  // Stored active, or, when `proposed`, switched off and to review.
  Result<Memory> create_memory(const std::string& content, std::optional<std::vector<std::uint8_t>> embedding,
                               std::optional<std::string> conversation_id,
                               std::optional<std::string> source_message_id,
                               std::optional<std::int64_t> last_message_index, bool proposed = false);
  // Active and inactive, oldest first; equal times in insertion order.
  Result<std::vector<Memory>> get_memories(const std::string& conversation_id);
  // The newest memory of the conversation (among equal times, the one
  // inserted last), or none.
  Result<std::optional<Memory>> get_last_memory_for_conversation(const std::string& conversation_id);
  // All memory rows of the file, active or not.
  Result<std::int64_t> get_memory_count();
  Result<void> update_memory_with_embedding(const std::string& id, const std::string& content,
                                            const std::vector<std::uint8_t>& embedding);
  Result<void> delete_memory(const std::string& id);
  // Also clears the memory's "to review" mark.
  Result<void> set_memory_active(const std::string& id, bool active);
  // Switches "Remember everywhere" on or off; an unknown id is an error.
  Result<void> set_memory_pinned(const std::string& id, bool pinned);
  // Every memory of every conversation, newest first (ties: last inserted
  // first), with its conversation's title; without embeddings.
  Result<std::vector<MemoryWithTitle>> get_all_memories(bool pinned_only);
  // Forgets a memory for good: its row (text and embedding) is deleted with
  // SQLite's secure_delete on, the full-text indexes are rebuilt without it,
  // the texts replies recalled from it are cleared, and the write-ahead log
  // is checkpointed, so the text is no longer in the database files. The
  // stretch of conversation it covered stays covered (memory_coverage), so
  // it is not condensed again. An unknown id is an error.
  Result<void> forget_memory(const std::string& id);
  // How far the conversation's messages are covered by memories, deleted
  // ones included: the highest last_message_index a forgotten memory had,
  // or none.
  Result<std::optional<std::int64_t>> get_forgotten_coverage(const std::string& conversation_id);
  // Recall for a streamed turn: the conversation's own best `own_limit`
  // active memories, then up to `pinned_limit` active pinned memories of
  // other conversations whose similarity is at least `pinned_floor`, each
  // group best first.
  Result<std::vector<ScoredMemory>> recall_memories(const std::string& conversation_id, std::span<const float> query,
                                                    std::size_t own_limit, std::size_t pinned_limit,
                                                    float pinned_floor);
  // Stores a reply together with what its system prompt was built from, in
  // one transaction. Recalled memories deleted meanwhile are stored without
  // their text; a memory edited meanwhile keeps the text that was sent.
  Result<Message> create_reply_with_recalls(const std::string& conversation_id, const std::string& content,
                                            bool stopped, const std::string& base_prompt,
                                            const std::vector<ScoredMemory>& recalled,
                                            const SentInstructions& instructions = {});
  // The recalls of every reply of the conversation that kept them.
  Result<std::vector<ReplyPrompt>> get_reply_prompts(const std::string& conversation_id);
  // One reply's, or none (a reply from before, an unknown id).
  Result<std::optional<ReplyPrompt>> get_reply_prompt(const std::string& message_id);
  // Recall: the conversation's active memories that have an embedding,
  // ordered by cosine similarity to `query` (highest first, reading order
  // among equal scores), at most `limit` of them. Every candidate's blob must
  // decode, otherwise the whole search fails with "Failed to deserialize
  // embedding: " and the decoder's text (memory_search.cpp).
  Result<std::vector<Memory>> search_memories_in_conversation(const std::string& conversation_id,
                                                              std::span<const float> query, std::size_t limit);

  // ---- Custom instructions of a conversation ----
  // None when the conversation follows the settings.
  Result<std::optional<InstructionTexts>> get_conversation_instructions(const std::string& conversation_id);
  // Answers false (and stores nothing) when no conversation has this id.
  Result<bool> set_conversation_instructions(const std::string& conversation_id, const InstructionTexts& texts);
  // Back to the settings' instructions; an unknown id is not an error.
  Result<void> clear_conversation_instructions(const std::string& conversation_id);

  // ---- Versions of a reply ----
  // The messages row holds the version shown; the others are kept aside with
  // the prompt each was sent with, so every reader of messages (history,
  // memories, titles, search, export) sees the version shown and nothing
  // else. Both writes below run in one transaction and also keep memory
  // coverage honest: a memory (or forgotten coverage) whose stretch ended at
  // or after the reply now ends just before it, since the text it was made
  // from is no longer the one shown; the reply shown is then condensed by
  // the next memory.
  //
  // The conversation a message belongs to, or none for an unknown id.
  Result<std::optional<std::string>> get_message_conversation(const std::string& message_id);
  // The replies of the conversation that have more than one version.
  Result<std::vector<ReplyVersions>> get_reply_versions(const std::string& conversation_id);
  // Keeps the reply's text as a version and shows `draft` as the newest
  // version. None when no message has this id.
  Result<std::optional<Message>> add_reply_version(const std::string& message_id, const ReplyVersionDraft& draft);
  // Shows version `version` (1-based) of the reply, keeping the one shown
  // until now as a version. None when the message or the version is unknown.
  Result<std::optional<Message>> show_reply_version(const std::string& message_id, std::int64_t version);

  // ---- Attachments ----
  Result<void> save_attachment(const Attachment& attachment);
  // Oldest first; equal times in insertion order.
  Result<std::vector<Attachment>> get_attachments(const std::string& message_id);

  // ---- API keys (one row per provider; names are case-sensitive) ----
  // The credential store asked for the storage key. Lookups that may prompt
  // ("Unlock keyring") go through it directly, before the database lock is
  // taken; the results are then handed to the overloads below.
  const std::shared_ptr<CredentialStore>& credential_store() const { return credentials_; }

  // Seals `key` (already trimmed) and stores it. Later saves keep the row's
  // `id` and `created_at`. If sealing fails nothing is written; a locked
  // keyring fails with kKeyringLocked. This form asks the credential store
  // itself without prompting (creating the storage key when the store holds
  // no entry); the other uses a lookup made beforehand with
  // CredentialStore::load_or_create.
  Result<void> save_api_key(const std::string& provider, const std::string& key);
  Result<void> save_api_key(const std::string& provider, const std::string& key,
                            const Result<StorageKeyLookup>& storage_key);
  // The key in plain text, or none when the provider has no row. A row
  // without the sealed marker is returned as stored. The credential store is
  // consulted only for a sealed row; this form never prompts (a locked
  // keyring fails with kKeyringLocked at once), the other uses a lookup made
  // beforehand with CredentialStore::load.
  Result<std::optional<std::string>> get_api_key(const std::string& provider);
  Result<std::optional<std::string>> get_api_key(const std::string& provider,
                                                 const Result<StorageKeyLookup>& storage_key);

 private:
  Database(std::string path, PoolSettings settings);

  Result<std::optional<std::string>> read_api_key(
      const std::string& provider, const std::function<Result<StorageKeyLookup>()>& storage_key_lookup);

  std::string address_;
  ConnectionPool pool_;
  std::shared_ptr<CredentialStore> credentials_;
};

}  // namespace quillo::db
