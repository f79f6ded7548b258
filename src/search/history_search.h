// The lookup behind `search_history` and `get_memory_source`.
//
// `find_in_history` only reads the search tables and answers plain rows; it
// runs under the database lock and costs one indexed query per group.
// `history_hits_json` (snippet marking, JSON) runs after the lock is
// released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "db/database.h"
#include "search/query.h"

namespace quillo::search {

inline constexpr std::size_t kMaxResultsPerGroup = 50;

// A stretch of text around the matches with the matched words marked: the
// page draws each piece as text, marked pieces highlighted.
struct SnippetPiece {
  std::string text;
  bool marked = false;
};
using Snippet = std::vector<SnippetPiece>;

struct MessageHit {
  std::string message_id;
  std::string conversation_id;
  std::string conversation_title;
  std::string role;
  std::int64_t timestamp = 0;
  std::string excerpt;  // FTS5 snippet with private-use markers, or the text itself (trigram hits)
};

struct MemoryHit {
  std::string memory_id;
  std::optional<std::string> conversation_id;
  std::optional<std::string> conversation_title;
  std::int64_t created_at = 0;
  std::string excerpt;
};

struct HistoryHits {
  bool marked_by_index = true;  // word index: excerpts carry markers; trigram: the caller marks
  std::vector<MessageHit> messages;
  std::vector<MemoryHit> memories;
};

// Best match first (bm25; on the trigram path without an indexed term, the
// newest first), recency breaking ties. At most `limit` per group (1 to
// kMaxResultsPerGroup). An empty query answers nothing.
Result<HistoryHits> find_in_history(db::Database& db, const ParsedQuery& query, std::size_t limit);

// The snippet of an excerpt: markers turned into marked pieces, or (for
// trigram hits) a window around the first occurrence of a term with every
// occurrence of every term marked, ignoring ASCII case.
Snippet make_snippet(const std::string& excerpt, bool marked_by_index, const ParsedQuery& query);

// {"messages":[{messageId, conversationId, conversationTitle, role,
// timestamp, snippet:[{text, marked}]}], "memories":[{memoryId,
// conversationId, conversationTitle, createdAt, snippet}]}
nlohmann::ordered_json history_hits_json(const HistoryHits& hits, const ParsedQuery& query);

// The messages a memory was made from: from the one after the previous
// memory's last message (by `last_message_index`) to its own last message,
// as indexes into the conversation's messages (oldest first) with their ids.
// None when the memory is unknown, has no conversation or no index, or the
// conversation holds no such message.
struct MemorySource {
  std::string conversation_id;
  std::int64_t first_index = 0;
  std::int64_t last_index = 0;
  std::string first_message_id;
  std::string last_message_id;
};
Result<std::optional<MemorySource>> find_memory_source(db::Database& db, const std::string& memory_id);

}  // namespace quillo::search
