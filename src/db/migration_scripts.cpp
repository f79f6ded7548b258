// The application's schema, as migrations 1 to 5.
//
// Every database file records the SHA-384 digest of each script it has run
// and refuses to start if a script's text no longer matches. Never edit a
// released script, not even its whitespace: change the schema with a new
// migration instead.
#include "db/migrations.h"

namespace quillo::db {

namespace {

constexpr const char* kInitialSchema = R"sql(CREATE TABLE IF NOT EXISTS conversations (
    id TEXT PRIMARY KEY NOT NULL,
    title TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS messages (
    id TEXT PRIMARY KEY NOT NULL,
    conversation_id TEXT NOT NULL,
    role TEXT NOT NULL CHECK (role IN ('user', 'assistant', 'system')),
    content TEXT NOT NULL,
    timestamp INTEGER NOT NULL,
    FOREIGN KEY (conversation_id) REFERENCES conversations(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS memories (
    id TEXT PRIMARY KEY NOT NULL,
    content TEXT NOT NULL,
    embedding BLOB,
    source_message_id TEXT,
    created_at INTEGER NOT NULL,
    FOREIGN KEY (source_message_id) REFERENCES messages(id) ON DELETE SET NULL
);

CREATE TABLE IF NOT EXISTS api_keys (
    id TEXT PRIMARY KEY NOT NULL,
    provider TEXT NOT NULL UNIQUE,
    encrypted_key TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_messages_conversation ON messages(conversation_id);
CREATE INDEX IF NOT EXISTS idx_messages_timestamp ON messages(timestamp);
CREATE INDEX IF NOT EXISTS idx_memories_created ON memories(created_at);
)sql";

constexpr const char* kConversationOfMemories = R"sql(ALTER TABLE memories ADD COLUMN conversation_id TEXT;
CREATE INDEX IF NOT EXISTS idx_memories_conversation ON memories(conversation_id);
)sql";

constexpr const char* kMessageAttachments = R"sql(CREATE TABLE IF NOT EXISTS message_attachments (
    id TEXT PRIMARY KEY,
    message_id TEXT NOT NULL,
    file_path TEXT NOT NULL,
    file_name TEXT NOT NULL,
    mime_type TEXT NOT NULL,
    file_size INTEGER NOT NULL,
    thumbnail_data TEXT,
    created_at INTEGER NOT NULL,
    FOREIGN KEY (message_id) REFERENCES messages(id) ON DELETE CASCADE
);

CREATE INDEX IF NOT EXISTS idx_attachments_message ON message_attachments(message_id);
)sql";

constexpr const char* kLastMessageIndex = R"sql(ALTER TABLE memories ADD COLUMN last_message_index INTEGER;
)sql";

constexpr const char* kMemoryActiveFlag = R"sql(ALTER TABLE memories ADD COLUMN is_active INTEGER NOT NULL DEFAULT 1;
CREATE INDEX IF NOT EXISTS idx_memories_active ON memories(is_active);
)sql";

constexpr const char* kImportedConversations = R"sql(CREATE TABLE IF NOT EXISTS imported_conversations (
    source_id TEXT PRIMARY KEY NOT NULL,
    conversation_id TEXT NOT NULL,
    source_updated_ms INTEGER NOT NULL,
    last_node_id TEXT NOT NULL,
    imported_at INTEGER NOT NULL,
    FOREIGN KEY (conversation_id) REFERENCES conversations(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_imported_conversation ON imported_conversations(conversation_id);
)sql";

}  // namespace

const std::vector<Migration>& builtin_migrations() {
  static const std::vector<Migration> migrations = {
      make_migration(1, "initial schema", kInitialSchema),
      make_migration(2, "add conversation to memories", kConversationOfMemories),
      make_migration(3, "add message attachments", kMessageAttachments),
      make_migration(4, "add last message index to memories", kLastMessageIndex),
      make_migration(5, "add is active to memories", kMemoryActiveFlag),
      make_migration(8, "add imported conversations", kImportedConversations),
  };
  return migrations;
}

}  // namespace quillo::db
