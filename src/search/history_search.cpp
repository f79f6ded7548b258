/*
 * Searches message and memory history through FTS5 tables. For each query it uses either a word
 * index ranked by bm25 or a CJK index filtered with MATCH and LIKE. find_in_history builds the
 * same ranked subquery for both groups on one connection, joins it to the row tables and orders
 * the rows by rank, then by recency. make_snippet turns each stored excerpt into marked pieces:
 * from index markers for word hits, or by finding the query terms in the raw text for CJK hits.
 * find_memory_source maps a memory back to the range of messages it covers.
 */
#include "search/history_search.h"

#include <algorithm>

#include "common/utf8.h"

namespace quillo::search {

namespace {

// Private-use characters around matched words in FTS5 snippets. They are
// turned into marked pieces before anything reaches the page.
constexpr std::string_view kMarkOpen = "\xEE\x80\x80";   // U+E000
constexpr std::string_view kMarkClose = "\xEE\x80\x81";  // U+E001
// Tokens of context in a word-index snippet.
constexpr int kSnippetTokens = 16;
// Trigram hits: how much text is read and shown.
constexpr int kExcerptCharacters = 20000;
// Example: a first match at byte 100 gives a window starting at byte 40 and ending at most at byte
// 280.
constexpr std::size_t kWindowBefore = 60;   // bytes before the first match
constexpr std::size_t kWindowLength = 240;  // bytes shown
// Rows fetched beyond the limit so recency can order equal scores at the cut.
constexpr std::size_t kTieMargin = 20;
// The word index ranks the newest this many matches: bm25 costs a lookup per
// matching row, and a common word matches most of a long history.
constexpr std::size_t kRankedWindow = 400;

// Selects which pair of FTS tables a search reads.
enum class Group { Messages, Memories };

struct GroupTables {
  const char* words;
  const char* cjk;
};

// Each group has a word table and a CJK table; the table names are spliced into SQL, never bound.
GroupTables tables_of(Group group) {
  return group == Group::Messages ? GroupTables{"message_words", "message_cjk"}
                                  : GroupTables{"memory_words", "memory_cjk"};
}

// The innermost part: ranked rowids with their excerpt.
struct RankedSql {
  std::string sql;
  std::vector<std::string> parameters;  // bound in order after nothing else
};

// Builds the ranked subquery for one group. fetch is the caller's limit plus kTieMargin, so the
// outer ORDER BY can break equal ranks by recency before it cuts to the limit.
RankedSql ranked_rows(Group group, const ParsedQuery& query, std::size_t fetch) {
  const GroupTables tables = tables_of(group);
  RankedSql out;
  const std::string fetch_text = std::to_string(fetch);
  // Word-index path: the excerpt stays empty here because word_snippet fetches it later, only for
  // the rows that are kept.
  if (!query.uses_cjk_index()) {
    // Newest matches first (FTS5 walks the doclist backwards and stops),
    // scored by bm25; the snippet is made for the final rows only.
    out.sql = std::string("SELECT rowid, bm25(") + tables.words + ") AS rank, '' AS excerpt FROM " + tables.words +
              " WHERE " + tables.words + " MATCH ? ORDER BY rowid DESC LIMIT " +
              std::to_string(std::max(fetch, kRankedWindow));
    // This is the only parameter on the word path, which is why callers read
    // ranked.parameters.front() as the match expression.
    out.parameters.push_back(word_match_expression(query));
    return out;
  }
  // CJK path: the excerpt is the raw content, cut to kExcerptCharacters, and from_substrings marks
  // it later.
  SubstringQuery substrings = substring_query(query);
  // With no MATCH expression from substring_query, only the LIKE patterns filter, so every rank is
  // 0 and the outer order falls back to recency.
  const bool indexed = !substrings.match.empty();
  out.sql = std::string("SELECT rowid, ") + (indexed ? "rank" : "0") + " AS rank, substr(content, 1, " +
            std::to_string(kExcerptCharacters) + ") AS excerpt FROM " + tables.cjk + " WHERE 1";
  if (indexed) {
    out.sql += std::string(" AND ") + tables.cjk + " MATCH ?";
    out.parameters.push_back(substrings.match);
  }
  for (auto& pattern : substrings.like_patterns) {
    out.sql += " AND content LIKE ? ESCAPE '\\'";
    out.parameters.push_back(std::move(pattern));
  }
  // With the index, FTS5 rank orders the rows; without it, the newest rowids come first.
  out.sql += indexed ? " ORDER BY rank" : " ORDER BY rowid DESC";
  out.sql += " LIMIT " + fetch_text;
  return out;
}

// Prepares sql and binds params as 1-based positional strings, in order.
Result<db::Statement> prepared(db::Connection& conn, const std::string& sql, const std::vector<std::string>& params) {
  auto statement = conn.prepare(sql);
  if (!statement.ok()) return statement.error();
  int index = 0;
  for (const auto& parameter : params) statement.value().bind(++index, parameter);
  return statement;
}

// The word index's snippet of one row, with private-use markers.
Result<std::string> word_snippet(db::Connection& conn, Group group, const std::string& match, std::int64_t rowid) {
  const char* table = tables_of(group).words;
  // Matched words come back wrapped in the private-use markers that from_markers splits on, with
  // at most kSnippetTokens tokens of context.
  auto statement = conn.prepare(std::string("SELECT snippet(") + table + ", 0, char(57344), char(57345), '…', " +
                                std::to_string(kSnippetTokens) + ") AS excerpt FROM " + table + " WHERE " + table +
                                " MATCH ? AND rowid = ?");
  if (!statement.ok()) return statement.error();
  statement.value().bind(1, match).bind(2, rowid);
  auto found = statement.value().step();
  if (!found.ok()) return found.error();
  // No row matched the rowid, so the hit keeps an empty snippet instead of failing the search.
  if (!found.value()) return std::string();
  db::Row row = statement.value().row();
  std::string excerpt = row.text("excerpt");
  if (!row.ok()) return row.error();
  return excerpt;
}

Result<std::vector<MessageHit>> find_messages(db::Connection& conn, const ParsedQuery& query, std::size_t limit) {
  // MATERIALIZED runs the ranked subquery once, and the joins and recency tie-break apply only to
  // its rows.
  RankedSql ranked = ranked_rows(Group::Messages, query, limit + kTieMargin);
  // The inner JOIN to conversations drops a message hit whose conversation row is missing.
  const std::string sql =
      "WITH hit AS MATERIALIZED (" + ranked.sql +
      ") SELECT m.id AS message_id, m.conversation_id AS conversation_id, c.title AS title, m.role AS role, "
      "m.timestamp AS timestamp, hit.excerpt AS excerpt, hit.rowid AS hit_rowid FROM hit JOIN messages m ON m.rowid = hit.rowid "
      "JOIN conversations c ON c.id = m.conversation_id ORDER BY hit.rank, m.timestamp DESC, m.rowid DESC LIMIT " +
      std::to_string(limit);
  auto statement = prepared(conn, sql, ranked.parameters);
  if (!statement.ok()) return statement.error();
  std::vector<MessageHit> hits;
  for (;;) {
    auto more = statement.value().step();
    if (!more.ok()) return more.error();
    if (!more.value()) break;
    db::Row row = statement.value().row();
    MessageHit hit{row.text("message_id"), row.text("conversation_id"), row.text("title"), row.text("role"),
                   row.integer("timestamp"), row.text("excerpt")};
    const std::int64_t rowid = row.integer("hit_rowid");
    if (!row.ok()) return row.error();
    // Word hits replace the empty excerpt with one snippet query per kept row, so the number of
    // extra queries is at most limit.
    if (!query.uses_cjk_index()) {
      auto excerpt = word_snippet(conn, Group::Messages, ranked.parameters.front(), rowid);
      if (!excerpt.ok()) return excerpt.error();
      hit.excerpt = std::move(excerpt).value();
    }
    hits.push_back(std::move(hit));
  }
  return hits;
}

Result<std::vector<MemoryHit>> find_memories(db::Connection& conn, const ParsedQuery& query, std::size_t limit) {
  RankedSql ranked = ranked_rows(Group::Memories, query, limit + kTieMargin);
  // Memories use a LEFT JOIN because a memory may have no conversation; conversation_id and title
  // are then null.
  const std::string sql =
      "WITH hit AS MATERIALIZED (" + ranked.sql +
      ") SELECT m.id AS memory_id, m.conversation_id AS conversation_id, c.title AS title, "
      "m.created_at AS created_at, hit.excerpt AS excerpt, hit.rowid AS hit_rowid FROM hit JOIN memories m ON m.rowid = hit.rowid "
      "LEFT JOIN conversations c ON c.id = m.conversation_id "
      "ORDER BY hit.rank, m.created_at DESC, m.rowid DESC LIMIT " +
      std::to_string(limit);
  auto statement = prepared(conn, sql, ranked.parameters);
  if (!statement.ok()) return statement.error();
  std::vector<MemoryHit> hits;
  for (;;) {
    auto more = statement.value().step();
    if (!more.ok()) return more.error();
    if (!more.value()) break;
    db::Row row = statement.value().row();
    MemoryHit hit{row.text("memory_id"), row.optional_text("conversation_id"), row.optional_text("title"),
                  row.integer("created_at"), row.text("excerpt")};
    const std::int64_t rowid = row.integer("hit_rowid");
    if (!row.ok()) return row.error();
    if (!query.uses_cjk_index()) {
      auto excerpt = word_snippet(conn, Group::Memories, ranked.parameters.front(), rowid);
      if (!excerpt.ok()) return excerpt.error();
      hit.excerpt = std::move(excerpt).value();
    }
    hits.push_back(std::move(hit));
  }
  return hits;
}

// Merges neighbouring pieces of the same kind, so the marked and unmarked pieces always alternate,
// and drops empty text.
void append_piece(Snippet& snippet, std::string_view text, bool marked) {
  if (text.empty()) return;
  if (!snippet.empty() && snippet.back().marked == marked) {
    snippet.back().text.append(text);
  } else {
    snippet.push_back({std::string(text), marked});
  }
}

// Walks the excerpt from marker to marker, switching marked on at an open marker and off at a
// close marker.
Snippet from_markers(std::string_view excerpt) {
  Snippet snippet;
  bool marked = false;
  std::size_t at = 0;
  while (at < excerpt.size()) {
    const std::size_t open = excerpt.find(kMarkOpen, at);
    const std::size_t close = excerpt.find(kMarkClose, at);
    // npos is the largest size_t, so min picks whichever marker comes first, or npos when neither
    // is left.
    const std::size_t next = std::min(open, close);
    if (next == std::string_view::npos) {
      append_piece(snippet, excerpt.substr(at), marked);
      break;
    }
    append_piece(snippet, excerpt.substr(at, next - at), marked);
    marked = next == open;
    // Both markers are the same length, so stepping by kMarkOpen.size() skips either one.
    at = next + kMarkOpen.size();
  }
  return snippet;
}

// Folds ASCII letters only, leaving every other byte alone, so byte offsets in the folded copy
// match the original excerpt.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Moves `at` back to the start of the character it is inside.
std::size_t character_start(std::string_view text, std::size_t at) {
  while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  // The result is only moved back past UTF-8 continuation bytes, so a window never starts or ends
  // inside a character.
  return at;
}

// Builds a snippet for a CJK hit: a window of about kWindowLength bytes around the earliest match
// of any term, with each occurrence of each term marked.
Snippet from_substrings(std::string_view excerpt, const ParsedQuery& query) {
  const std::string folded = ascii_lower(excerpt);
  std::vector<std::string> needles;
  for (const Term& term : query.terms) needles.push_back(ascii_lower(term_text(term)));
  std::size_t first = std::string::npos;
  // An empty needle is found at 0 and pulls the window to the start of the excerpt.
  for (const auto& needle : needles) first = std::min(first, folded.find(needle));
  // A row that LIKE matched but whose folded text shows no term, such as a match past the
  // excerpt's cut, is shown from its beginning.
  if (first == std::string::npos) first = 0;
  const std::size_t start = character_start(excerpt, first > kWindowBefore ? first - kWindowBefore : 0);
  std::size_t end = std::min(excerpt.size(), start + kWindowLength);
  // The end is moved back to a character start only when it falls inside the text; at the very end
  // it is already a boundary.
  end = end == excerpt.size() ? end : character_start(excerpt, end);
  // Marked byte ranges inside the window.
  std::vector<bool> marked(end - start, false);
  for (const auto& needle : needles) {
    if (needle.empty()) continue;
    // Every occurrence inside the window is marked, including overlapping ones, because the search
    // restarts one byte after each find.
    for (std::size_t found = folded.find(needle, start); found != std::string::npos && found < end;
         found = folded.find(needle, found + 1)) {
      for (std::size_t i = found; i < std::min(end, found + needle.size()); ++i) marked[i - start] = true;
    }
  }
  Snippet snippet;
  // An ellipsis marks text cut off before the window; the one after the loop marks text cut off
  // after it.
  if (start > 0) append_piece(snippet, "…", false);
  std::size_t piece = start;
  // Runs to end inclusive, so the last run is always flushed. The piece < end check keeps marked
  // from being read past its size when the window is empty.
  for (std::size_t i = start; i <= end; ++i) {
    if (i == end || marked[i - start] != marked[piece - start]) {
      append_piece(snippet, excerpt.substr(piece, i - piece), piece < end && marked[piece - start]);
      piece = i;
    }
  }
  if (end < excerpt.size()) append_piece(snippet, "…", false);
  return snippet;
}

nlohmann::ordered_json snippet_json(const Snippet& snippet) {
  nlohmann::ordered_json pieces = nlohmann::ordered_json::array();
  for (const auto& piece : snippet) pieces.push_back({{"text", piece.text}, {"marked", piece.marked}});
  return pieces;
}

nlohmann::ordered_json optional_json(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// Searches both groups with the same query and limit, so each group can answer up to limit hits.
Result<HistoryHits> find_in_history(db::Database& db, const ParsedQuery& query, std::size_t limit) {
  HistoryHits hits;
  // Set even for an empty query, so the caller always knows which snippet form the excerpts use.
  hits.marked_by_index = !query.uses_cjk_index();
  if (query.empty()) return hits;
  // A limit of 0 becomes 1, and anything above kMaxResultsPerGroup is capped.
  limit = std::clamp<std::size_t>(limit, 1, kMaxResultsPerGroup);
  auto conn = db.acquire();
  if (!conn.ok()) return conn.error();
  auto messages = find_messages(*conn.value(), query, limit);
  if (!messages.ok()) return messages.error();
  auto memories = find_memories(*conn.value(), query, limit);
  if (!memories.ok()) return memories.error();
  hits.messages = std::move(messages).value();
  hits.memories = std::move(memories).value();
  return hits;
}

// The flag must be the one from the same find_in_history call, because a word excerpt carries
// markers and a CJK excerpt is raw text.
Snippet make_snippet(const std::string& excerpt, bool marked_by_index, const ParsedQuery& query) {
  return marked_by_index ? from_markers(excerpt) : from_substrings(excerpt, query);
}

// Shapes the hits for the page with camelCase keys. The snippet for each hit is built here from
// its stored excerpt.
nlohmann::ordered_json history_hits_json(const HistoryHits& hits, const ParsedQuery& query) {
  nlohmann::ordered_json messages = nlohmann::ordered_json::array();
  for (const auto& hit : hits.messages) {
    messages.push_back({{"messageId", hit.message_id},
                        {"conversationId", hit.conversation_id},
                        {"conversationTitle", hit.conversation_title},
                        {"role", hit.role},
                        {"timestamp", hit.timestamp},
                        {"snippet", snippet_json(make_snippet(hit.excerpt, hits.marked_by_index, query))}});
  }
  nlohmann::ordered_json memories = nlohmann::ordered_json::array();
  for (const auto& hit : hits.memories) {
    memories.push_back({{"memoryId", hit.memory_id},
                        {"conversationId", optional_json(hit.conversation_id)},
                        {"conversationTitle", optional_json(hit.conversation_title)},
                        {"createdAt", hit.created_at},
                        {"snippet", snippet_json(make_snippet(hit.excerpt, hits.marked_by_index, query))}});
  }
  return {{"messages", std::move(messages)}, {"memories", std::move(memories)}};
}

// Finds the message range a memory covers. Its first message is the one after the previous
// memory's last message in the same conversation. Example: the previous memory ended at 9 and this
// one at 19, so the range is 10 to 19. With no earlier memory, coalesce gives -1 and the range
// starts at 0.
Result<std::optional<MemorySource>> find_memory_source(db::Database& db, const std::string& memory_id) {
  auto conn = db.acquire();
  if (!conn.ok()) return conn.error();
  auto memory = conn.value()->prepare("SELECT conversation_id, last_message_index FROM memories WHERE id = ?");
  if (!memory.ok()) return memory.error();
  memory.value().bind(1, memory_id);
  auto found = memory.value().step();
  if (!found.ok()) return found.error();
  if (!found.value()) return std::optional<MemorySource>();
  db::Row row = memory.value().row();
  auto conversation_id = row.optional_text("conversation_id");
  auto last_index = row.optional_integer("last_message_index");
  if (!row.ok()) return row.error();
  // A memory with no conversation or a negative index has no source; the answer is empty, not an
  // error.
  if (!conversation_id || !last_index || *last_index < 0) return std::optional<MemorySource>();

  auto previous = conn.value()->prepare(
      "SELECT coalesce(max(last_message_index), -1) AS previous FROM memories "
      "WHERE conversation_id = ? AND last_message_index < ?");
  if (!previous.ok()) return previous.error();
  previous.value().bind(1, *conversation_id).bind(2, *last_index);
  auto stepped = previous.value().step();
  if (!stepped.ok()) return stepped.error();
  db::Row previous_row = previous.value().row();
  // The aggregate always returns one row, so this reads it without checking the step result.
  const std::int64_t first_index = previous_row.integer("previous") + 1;
  if (!previous_row.ok()) return previous_row.error();

  // Indexes are positions in the conversation ordered by timestamp and then rowid, read with
  // OFFSET.
  auto message_at = [&](std::int64_t index) -> Result<std::optional<std::string>> {
    auto statement = conn.value()->prepare(
        "SELECT id FROM messages WHERE conversation_id = ? ORDER BY timestamp, rowid LIMIT 1 OFFSET ?");
    if (!statement.ok()) return statement.error();
    statement.value().bind(1, *conversation_id).bind(2, index);
    auto step = statement.value().step();
    if (!step.ok()) return step.error();
    if (!step.value()) return std::optional<std::string>();
    db::Row id_row = statement.value().row();
    std::string id = id_row.text("id");
    if (!id_row.ok()) return id_row.error();
    return std::optional<std::string>(std::move(id));
  };
  auto first = message_at(first_index);
  if (!first.ok()) return first.error();
  auto last = message_at(*last_index);
  if (!last.ok()) return last.error();
  // If either end no longer exists, for example because messages were deleted, the range is not
  // reported.
  if (!first.value() || !last.value()) return std::optional<MemorySource>();
  return std::optional<MemorySource>(
      MemorySource{*conversation_id, first_index, *last_index, *first.value(), *last.value()});
}

}  // namespace quillo::search
