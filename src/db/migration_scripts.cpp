// The application's schema, as the migrations listed at the end.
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

constexpr const char* kStoppedReplies = R"sql(ALTER TABLE messages ADD COLUMN stopped INTEGER NOT NULL DEFAULT 0;
)sql";

// Full-text search. Words: unicode61 without case or accents, external
// content (the index only, the text stays in its table), with prefix indexes
// for the two- and three-letter beginnings a user is typing. Text with Chinese,
// Japanese or Korean letters is also copied into a trigram table, so a word
// inside a run without spaces is found. The GLOB class here must stay the
// one in src/search/query.cpp.
//
// A row is indexed only when its foreign key holds (a failed insert then
// never reaches FTS5, whose reader would otherwise keep the file locked after
// the rollback), and removed from the external-content index only when it is
// there (so a row written with foreign keys off cannot unbalance it).
constexpr const char* kFullTextSearch = R"sql(CREATE VIRTUAL TABLE message_words USING fts5(content, content='messages', content_rowid='rowid', tokenize='unicode61 remove_diacritics 2', prefix='2 3');
CREATE VIRTUAL TABLE message_cjk USING fts5(content, tokenize='trigram');
CREATE VIRTUAL TABLE memory_words USING fts5(content, content='memories', content_rowid='rowid', tokenize='unicode61 remove_diacritics 2', prefix='2 3');
CREATE VIRTUAL TABLE memory_cjk USING fts5(content, tokenize='trigram');

CREATE TRIGGER message_search_insert AFTER INSERT ON messages
WHEN EXISTS (SELECT 1 FROM conversations WHERE id = new.conversation_id) BEGIN
    INSERT INTO message_words(rowid, content) VALUES (new.rowid, new.content);
    INSERT INTO message_cjk(rowid, content) SELECT new.rowid, new.content WHERE new.content GLOB '*[ぁ-ヿ㐀-䶿一-鿿가-힣豈-﫿ｦ-ﾟ𠀀-𯿽]*';
END;
CREATE TRIGGER message_search_delete AFTER DELETE ON messages BEGIN
    INSERT INTO message_words(message_words, rowid, content)
        SELECT 'delete', old.rowid, old.content WHERE EXISTS (SELECT 1 FROM message_words_docsize WHERE id = old.rowid);
    DELETE FROM message_cjk WHERE rowid = old.rowid;
END;
CREATE TRIGGER message_search_update AFTER UPDATE OF content ON messages BEGIN
    INSERT INTO message_words(message_words, rowid, content)
        SELECT 'delete', old.rowid, old.content WHERE EXISTS (SELECT 1 FROM message_words_docsize WHERE id = old.rowid);
    DELETE FROM message_cjk WHERE rowid = old.rowid;
    INSERT INTO message_words(rowid, content)
        SELECT new.rowid, new.content WHERE EXISTS (SELECT 1 FROM conversations WHERE id = new.conversation_id);
    INSERT INTO message_cjk(rowid, content) SELECT new.rowid, new.content
        WHERE new.content GLOB '*[ぁ-ヿ㐀-䶿一-鿿가-힣豈-﫿ｦ-ﾟ𠀀-𯿽]*' AND EXISTS (SELECT 1 FROM conversations WHERE id = new.conversation_id);
END;

CREATE TRIGGER memory_search_insert AFTER INSERT ON memories
WHEN new.source_message_id IS NULL OR EXISTS (SELECT 1 FROM messages WHERE id = new.source_message_id) BEGIN
    INSERT INTO memory_words(rowid, content) VALUES (new.rowid, new.content);
    INSERT INTO memory_cjk(rowid, content) SELECT new.rowid, new.content WHERE new.content GLOB '*[ぁ-ヿ㐀-䶿一-鿿가-힣豈-﫿ｦ-ﾟ𠀀-𯿽]*';
END;
CREATE TRIGGER memory_search_delete AFTER DELETE ON memories BEGIN
    INSERT INTO memory_words(memory_words, rowid, content)
        SELECT 'delete', old.rowid, old.content WHERE EXISTS (SELECT 1 FROM memory_words_docsize WHERE id = old.rowid);
    DELETE FROM memory_cjk WHERE rowid = old.rowid;
END;
CREATE TRIGGER memory_search_update AFTER UPDATE OF content ON memories BEGIN
    INSERT INTO memory_words(memory_words, rowid, content)
        SELECT 'delete', old.rowid, old.content WHERE EXISTS (SELECT 1 FROM memory_words_docsize WHERE id = old.rowid);
    DELETE FROM memory_cjk WHERE rowid = old.rowid;
    INSERT INTO memory_words(rowid, content) VALUES (new.rowid, new.content);
    INSERT INTO memory_cjk(rowid, content) SELECT new.rowid, new.content WHERE new.content GLOB '*[ぁ-ヿ㐀-䶿一-鿿가-힣豈-﫿ｦ-ﾟ𠀀-𯿽]*';
END;

INSERT INTO message_words(message_words) VALUES ('rebuild');
INSERT INTO message_cjk(rowid, content) SELECT rowid, content FROM messages WHERE content GLOB '*[ぁ-ヿ㐀-䶿一-鿿가-힣豈-﫿ｦ-ﾟ𠀀-𯿽]*';
INSERT INTO memory_words(memory_words) VALUES ('rebuild');
INSERT INTO memory_cjk(rowid, content) SELECT rowid, content FROM memories WHERE content GLOB '*[ぁ-ヿ㐀-䶿一-鿿가-힣豈-﫿ｦ-ﾟ𠀀-𯿽]*';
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

// A title the user chose; automatic titles never replace it.
constexpr const char* kTitleSetByHand =
    "ALTER TABLE conversations ADD COLUMN title_set_by_hand INTEGER NOT NULL DEFAULT 0;";
// What each reply recalled, the text of each memory as it was sent (NULL
// once that memory is deleted: forgetting reaches the history too), and the
// base prompt the reply's system prompt was built on, so that prompt can be
// rebuilt exactly. Pinned memories are recalled in every conversation. A
// conversation's coverage keeps the stretch a deleted memory had condensed
// covered, so it is never condensed again.
constexpr const char* kReplyRecalls = R"sql(CREATE TABLE IF NOT EXISTS reply_prompts (
    message_id TEXT PRIMARY KEY NOT NULL,
    base_prompt TEXT NOT NULL,
    FOREIGN KEY (message_id) REFERENCES messages(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS reply_recalls (
    message_id TEXT NOT NULL,
    rank INTEGER NOT NULL,
    memory_id TEXT NOT NULL,
    similarity REAL NOT NULL,
    content TEXT,
    from_elsewhere INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (message_id, rank),
    FOREIGN KEY (message_id) REFERENCES reply_prompts(message_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_reply_recalls_memory ON reply_recalls(memory_id);
ALTER TABLE memories ADD COLUMN is_pinned INTEGER NOT NULL DEFAULT 0;
CREATE INDEX IF NOT EXISTS idx_memories_pinned ON memories(is_pinned);
CREATE TABLE IF NOT EXISTS memory_coverage (
    conversation_id TEXT PRIMARY KEY NOT NULL,
    last_message_index INTEGER NOT NULL,
    FOREIGN KEY (conversation_id) REFERENCES conversations(id) ON DELETE CASCADE
);
)sql";

// Memories proposed from imported conversations: each is stored switched off
// and marked to review until the user keeps or discards it. The queue holds
// one row per imported conversation that proposals were asked for, so a run
// stopped by quitting goes on where it was at the next start; `batch` tells
// the latest request's rows (the progress counts) from older ones.
constexpr const char* kMemoryProposals = R"sql(ALTER TABLE memories ADD COLUMN to_review INTEGER NOT NULL DEFAULT 0;
CREATE INDEX IF NOT EXISTS idx_memories_to_review ON memories(to_review);
CREATE TABLE IF NOT EXISTS memory_proposals (
    conversation_id TEXT PRIMARY KEY NOT NULL,
    batch INTEGER NOT NULL,
    state TEXT NOT NULL CHECK (state IN ('pending', 'done', 'failed', 'cancelled')),
    proposed INTEGER NOT NULL DEFAULT 0,
    error TEXT,
    FOREIGN KEY (conversation_id) REFERENCES conversations(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_memory_proposals_batch ON memory_proposals(batch, state);
)sql";

// The substring index takes only text with Chinese, Japanese or Korean
// letters. Matching that character class scans the whole text against every
// range at every position, a third of a long import's time. Text whose
// length in bytes equals its length in characters is plain ASCII and cannot
// match, so it skips the scan.
constexpr const char* kPlainTextSkipsLetterScan = R"sql(DROP TRIGGER message_search_insert;
DROP TRIGGER message_search_update;
DROP TRIGGER memory_search_insert;
DROP TRIGGER memory_search_update;

CREATE TRIGGER message_search_insert AFTER INSERT ON messages
WHEN EXISTS (SELECT 1 FROM conversations WHERE id = new.conversation_id) BEGIN
    INSERT INTO message_words(rowid, content) VALUES (new.rowid, new.content);
    INSERT INTO message_cjk(rowid, content) SELECT new.rowid, new.content
        WHERE length(CAST(new.content AS BLOB)) <> length(new.content) AND new.content GLOB '*[ぁ-ヿ㐀-䶿一-鿿가-힣豈-﫿ｦ-ﾟ𠀀-𯿽]*';
END;
CREATE TRIGGER message_search_update AFTER UPDATE OF content ON messages BEGIN
    INSERT INTO message_words(message_words, rowid, content)
        SELECT 'delete', old.rowid, old.content WHERE EXISTS (SELECT 1 FROM message_words_docsize WHERE id = old.rowid);
    DELETE FROM message_cjk WHERE rowid = old.rowid;
    INSERT INTO message_words(rowid, content)
        SELECT new.rowid, new.content WHERE EXISTS (SELECT 1 FROM conversations WHERE id = new.conversation_id);
    INSERT INTO message_cjk(rowid, content) SELECT new.rowid, new.content
        WHERE length(CAST(new.content AS BLOB)) <> length(new.content) AND new.content GLOB '*[ぁ-ヿ㐀-䶿一-鿿가-힣豈-﫿ｦ-ﾟ𠀀-𯿽]*'
          AND EXISTS (SELECT 1 FROM conversations WHERE id = new.conversation_id);
END;
CREATE TRIGGER memory_search_insert AFTER INSERT ON memories
WHEN new.source_message_id IS NULL OR EXISTS (SELECT 1 FROM messages WHERE id = new.source_message_id) BEGIN
    INSERT INTO memory_words(rowid, content) VALUES (new.rowid, new.content);
    INSERT INTO memory_cjk(rowid, content) SELECT new.rowid, new.content
        WHERE length(CAST(new.content AS BLOB)) <> length(new.content) AND new.content GLOB '*[ぁ-ヿ㐀-䶿一-鿿가-힣豈-﫿ｦ-ﾟ𠀀-𯿽]*';
END;
CREATE TRIGGER memory_search_update AFTER UPDATE OF content ON memories BEGIN
    INSERT INTO memory_words(memory_words, rowid, content)
        SELECT 'delete', old.rowid, old.content WHERE EXISTS (SELECT 1 FROM memory_words_docsize WHERE id = old.rowid);
    DELETE FROM memory_cjk WHERE rowid = old.rowid;
    INSERT INTO memory_words(rowid, content) VALUES (new.rowid, new.content);
    INSERT INTO memory_cjk(rowid, content) SELECT new.rowid, new.content
        WHERE length(CAST(new.content AS BLOB)) <> length(new.content) AND new.content GLOB '*[ぁ-ヿ㐀-䶿一-鿿가-힣豈-﫿ｦ-ﾟ𠀀-𯿽]*';
END;
)sql";

// Custom instructions and versions of a reply. A conversation's own
// instructions override the settings' (a row with both texts empty: none
// in this conversation). A reply's prompt record keeps the instructions it
// was sent with. A reply asked again keeps its earlier answers: the
// messages row always holds the version shown (its number in `version`),
// `message_versions` the others, each with the prompt it was sent with and
// what it recalled, so that showing another version swaps them whole.
constexpr const char* kReplyVersions = R"sql(CREATE TABLE IF NOT EXISTS conversation_instructions (
    conversation_id TEXT PRIMARY KEY NOT NULL,
    answer_style TEXT NOT NULL,
    about_user TEXT NOT NULL,
    FOREIGN KEY (conversation_id) REFERENCES conversations(id) ON DELETE CASCADE
);
ALTER TABLE reply_prompts ADD COLUMN answer_style TEXT NOT NULL DEFAULT '';
ALTER TABLE reply_prompts ADD COLUMN about_user TEXT NOT NULL DEFAULT '';
ALTER TABLE reply_prompts ADD COLUMN instructions_source TEXT;
ALTER TABLE messages ADD COLUMN version INTEGER NOT NULL DEFAULT 1;
CREATE TABLE IF NOT EXISTS message_versions (
    message_id TEXT NOT NULL,
    version INTEGER NOT NULL,
    content TEXT NOT NULL,
    stopped INTEGER NOT NULL DEFAULT 0,
    base_prompt TEXT,
    answer_style TEXT NOT NULL DEFAULT '',
    about_user TEXT NOT NULL DEFAULT '',
    instructions_source TEXT,
    PRIMARY KEY (message_id, version),
    FOREIGN KEY (message_id) REFERENCES messages(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS version_recalls (
    message_id TEXT NOT NULL,
    version INTEGER NOT NULL,
    rank INTEGER NOT NULL,
    memory_id TEXT NOT NULL,
    similarity REAL NOT NULL,
    content TEXT,
    from_elsewhere INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (message_id, version, rank),
    FOREIGN KEY (message_id, version) REFERENCES message_versions(message_id, version) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_version_recalls_memory ON version_recalls(memory_id);
)sql";

}  // namespace

const std::vector<Migration>& builtin_migrations() {
  static const std::vector<Migration> migrations = {
      make_migration(1, "initial schema", kInitialSchema),
      make_migration(2, "add conversation to memories", kConversationOfMemories),
      make_migration(3, "add message attachments", kMessageAttachments),
      make_migration(4, "add last message index to memories", kLastMessageIndex),
      make_migration(5, "add is active to memories", kMemoryActiveFlag),
      make_migration(6, "add stopped to messages", kStoppedReplies),
      make_migration(7, "add full-text search", kFullTextSearch),
      make_migration(8, "add imported conversations", kImportedConversations),
      make_migration(9, "add title set by hand to conversations", kTitleSetByHand),
      make_migration(10, "add reply recalls, pinned memories and memory coverage", kReplyRecalls),
      make_migration(11, "add memory proposals", kMemoryProposals),
      make_migration(12, "skip the letter scan of the substring index for plain text", kPlainTextSkipsLetterScan),
      make_migration(13, "add custom instructions and reply versions", kReplyVersions),
  };
  return migrations;
}

}  // namespace quillo::db
