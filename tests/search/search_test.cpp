// Search over a real database file: what the typed text becomes, which rows
// are found and in what order, that the search tables follow every write,
// and the commands as the page calls them.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/core.h"
#include "db/database.h"
#include "db/migrations.h"
#include "search/history_search.h"
#include "search/query.h"
#include "support/page_recorder.h"
#include "support/temp_dir.h"

namespace quillo::search {
namespace {

using quillo::testing::PageRecorder;
using quillo::testing::TempDir;

// ---- The typed text as a query ----

TEST(ParseQuery, EveryWordIsQuotedAndOnlyTheWordBeingTypedIsAPrefix) {
  // The text as typed, and the word-index expression it must turn into.
  struct Case {
    std::string typed;
    std::string expression;
  };
  // A trailing space ends the last word, so it is no longer a prefix. A closed quote keeps a
  // phrase as one term, while an unclosed quote splits into words. Operators such as AND, OR, NOT
  // and NEAR become plain quoted words. Punctuation only separates words and is dropped. A last
  // word of one letter is never made a prefix. Input that leaves no words gives an empty
  // expression.
  const std::vector<Case> cases = {
      {"cafe", R"("cafe" *)"},
      {"cafe ", R"("cafe")"},
      {"Café au", R"("Café" "au" *)"},
      {R"("new york" pizza)", R"("new york" "pizza" *)"},
      {R"(pizza "new york")", R"("pizza" "new york")"},
      {R"("new york)", R"("new" "york" *)"},  // the quote is not closed yet
      {"a AND b", R"("a" "AND" "b")"},
      {"a AND bo", R"("a" "AND" "bo" *)"},
      {"x OR y NOT z", R"("x" "OR" "y" "NOT" "z")"},
      {"NEAR(a b, 3)", R"("NEAR" "a" "b" "3")"},
      {"(star)*", R"("star")"},
      {"col:value ^first -x +yz", R"("col" "value" "first" "x" "yz" *)"},
      {"don't", R"("don" "t")"},  // one letter: a word, not yet a prefix
      {"a", R"("a")"},
      {"ab", R"("ab" *)"},
      {"\"", ""},
      {"\"\"", ""},
      {"( ) * : ^ \" ' {} []", ""},
      {"\xF0\x9F\x98\x80 \xF0\x9F\x8D\x95", ""},  // emoji only
      {"", ""},
      {"   ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    // Each case is checked through both steps: parse_query, then word_match_expression.
    EXPECT_EQ(word_match_expression(parse_query(c.typed)), c.expression);
  }
}

// 2000 words are cut down to kMaxTerms terms.
TEST(ParseQuery, LongInputIsBoundedAndMalformedBytesSeparateWords) {
  std::string long_text;
  for (int i = 0; i < 2000; ++i) long_text += "word ";
  auto parsed = parse_query(long_text);
  EXPECT_EQ(parsed.terms.size(), kMaxTerms);

  // The invalid bytes 0xFF 0xFE split "abc" and "def" into two words. The last word, "def", is
  // still made a prefix.
  auto broken = parse_query("abc\xff\xfe" "def");
  ASSERT_EQ(parsed.terms.size(), kMaxTerms);
  EXPECT_EQ(word_match_expression(broken), R"("abc" "def" *)");
}

// 東京, with two letters, becomes a LIKE pattern. 新宿区, with three letters, goes to the substring
// index's MATCH together with the Latin word.
TEST(ParseQuery, CjkTermsGoToTheSubstringIndex) {
  auto parsed = parse_query("東京 tower 新宿区");
  EXPECT_TRUE(parsed.uses_cjk_index());
  auto substrings = substring_query(parsed);
  EXPECT_EQ(substrings.match, R"("tower" "新宿区")");
  EXPECT_EQ(substrings.like_patterns, (std::vector<std::string>{"%東京%"}));
  // A typed % or _ does not survive into the LIKE pattern, so only "50" is searched for as a
  // substring.
  EXPECT_EQ(substring_query(parse_query("50%_")).like_patterns, (std::vector<std::string>{"%50%"}));
  // Accented Latin letters do not count as Chinese, Japanese or Korean.
  EXPECT_FALSE(parse_query("Straße café").uses_cjk_index());
}

// ---- Search over a database file ----

class HistorySearch : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a new file in its own temp folder. Opening it builds the schema, search
    // tables included.
    auto opened = db::Database::open((temp.path() / "quillo_default.db").string());
    ASSERT_TRUE(opened.ok()) << opened.message();
    db = std::move(opened).value();
  }

  std::string conversation(const std::string& title) {
    auto made = db->create_conversation(title);
    EXPECT_TRUE(made.ok()) << made.message();
    return made.ok() ? made.value().id : "";
  }

  // A nonzero timestamp overwrites the stored one with raw SQL, so tests can fix the order of
  // ties. 0 keeps what create_message wrote.
  std::string message(const std::string& conversation_id, const std::string& text, std::int64_t timestamp = 0) {
    auto made = db->create_message(conversation_id, "user", text);
    EXPECT_TRUE(made.ok()) << made.message();
    if (!made.ok()) return "";
    if (timestamp != 0) sql("UPDATE messages SET timestamp = " + std::to_string(timestamp) + " WHERE id = '" +
                            made.value().id + "'");
    return made.value().id;
  }

  std::string memory(const std::string& conversation_id, const std::string& text,
                     std::optional<std::int64_t> last_index = std::nullopt) {
    // Memories here carry no embedding, since search only looks at their text.
    auto made = db->create_memory(text, std::nullopt, conversation_id, std::nullopt, last_index);
    EXPECT_TRUE(made.ok()) << made.message();
    return made.ok() ? made.value().id : "";
  }

  // Runs raw SQL on a connection from the database, bypassing its write methods.
  void sql(const std::string& script) {
    auto conn = db->acquire();
    ASSERT_TRUE(conn.ok());
    auto done = conn.value()->execute_script(script);
    ASSERT_TRUE(done.ok()) << done.message();
  }

  // On failure it records the error with the typed text and returns empty hits, so the test goes
  // on.
  HistoryHits find(const std::string& typed, std::size_t limit = 20) {
    auto hits = find_in_history(*db, parse_query(typed), limit);
    EXPECT_TRUE(hits.ok()) << typed << ": " << hits.message();
    return hits.ok() ? std::move(hits).value() : HistoryHits{};
  }

  std::vector<std::string> message_ids(const std::string& typed) {
    std::vector<std::string> ids;
    for (const auto& hit : find(typed).messages) ids.push_back(hit.message_id);
    return ids;
  }
  std::vector<std::string> memory_ids(const std::string& typed) {
    std::vector<std::string> ids;
    for (const auto& hit : find(typed).memories) ids.push_back(hit.memory_id);
    return ids;
  }

  TempDir temp;
  std::unique_ptr<db::Database> db;
};

using Ids = std::vector<std::string>;

TEST_F(HistorySearch, HostileTextIsAlwaysAValidQuery) {
  const auto c = conversation("Odd text");
  // One message holds nearly every character the word-index syntax treats specially.
  const auto odd = message(c, R"(He said "stop" (twice) AND then NEAR the *star* - col:value ^up)");
  const auto plain = message(c, "nothing special here");
  std::string ten_thousand(10000, 'x');
  std::string many_words;
  for (int i = 0; i < 2500; ++i) many_words += "ab ";
  struct Case {
    std::string typed;
    Ids expected;
  };
  // Quotes, brackets, stars, colons and carets are only separators, so "\"stop" and "*star*" still
  // find the odd message. "stop OR nothing" finds nothing: every word must match and OR is a word.
  // The injection text, the 10,000-letter word, the 2,500 words cut to kMaxTerms, the NUL byte and
  // the LIKE wildcards must all run without error.
  const std::vector<Case> cases = {
      {"\"", {}},
      {"\"stop", {odd}},
      {"\"stop\"", {odd}},
      {"(twice)", {odd}},
      {"*star*", {odd}},
      {"star*", {odd}},
      {"AND", {odd}},
      {"NEAR(the star)", {odd}},
      {"col:value", {odd}},
      {"^up", {odd}},
      {"- stop", {odd}},
      {"stop OR nothing", {}},  // every word must match; OR is a word
      {"'; DROP TABLE messages; --", {}},
      {"\xF0\x9F\x98\x80", {}},
      {"stop \xF0\x9F\x98\x80", {odd}},
      {ten_thousand, {}},
      {many_words, {}},
      {std::string("sta\0r", 5), {}},
      {"\\ % _", {}},
      {"special", {plain}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed.substr(0, 40));
    EXPECT_EQ(message_ids(c.typed), c.expected);
  }
  // Both tables are still intact after all of that.
  EXPECT_EQ(message_ids("nothing"), Ids{plain});
}

TEST_F(HistorySearch, IgnoresCaseAndAccents) {
  const auto c = conversation("Accents");
  const auto cafe = message(c, "We met at the Café de Flore");
  const auto resume = message(c, "Please send your RÉSUMÉ before Friday");
  const auto strasse = message(c, "Naïve façade on the Straße");
  // Lower or upper case, with or without accents, all find the same messages, ß and ç included.
  for (const auto& [typed, expected] : std::vector<std::pair<std::string, Ids>>{
           {"cafe", {cafe}}, {"CAFÉ", {cafe}}, {"café de", {cafe}}, {"resume", {resume}},
           {"résumé friday", {resume}}, {"naive facade", {strasse}}, {"FAÇADE", {strasse}}}) {
    SCOPED_TRACE(typed);
    EXPECT_EQ(message_ids(typed), expected);
  }
}

TEST_F(HistorySearch, FindsWordsInsideChineseJapaneseAndKoreanText) {
  const auto c = conversation("CJK");
  const auto chinese = message(c, "我住在东京都新宿区已经三年了");
  const auto japanese = message(c, "東京都に住んでいますがRamenが好き");
  const auto korean = message(c, "서울에서 만나요");
  const auto cjk_memory = memory(c, "用户喜欢喝乌龙茶");
  // Found ids are sorted before comparing, so order is not checked here.
  for (const auto& [typed, expected] : std::vector<std::pair<std::string, Ids>>{
           {"新宿区", {chinese}},          // three letters: through the trigram index
           {"东京", {chinese}},            // two letters inside a run
           {"住", {chinese, japanese}},    // one letter (same second: newest first)
           {"住んで 東京", {japanese}},    // every term must occur
           {"東京 ramen", {japanese}},     // mixed with a Latin word, any case
           {"서울", {korean}},
           {"大阪", {}}}) {
    SCOPED_TRACE(typed);
    auto found = message_ids(typed);
    std::sort(found.begin(), found.end());
    auto want = expected;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(found, want);
  }
  // Memories have their own substring index and are found the same way.
  EXPECT_EQ(memory_ids("乌龙"), Ids{cjk_memory});
  // The snippet marks the matched letters.
  auto hits = find("新宿");
  ASSERT_EQ(hits.messages.size(), 1u);
  // The excerpt comes from the message hit, and marked_by_index is passed from the hits.
  Snippet snippet = make_snippet(hits.messages[0].excerpt, hits.marked_by_index, parse_query("新宿"));
  std::string marked;
  for (const auto& piece : snippet) if (piece.marked) marked += piece.text;
  // Only the two letters searched for are marked, not the whole run they sit in.
  EXPECT_EQ(marked, "新宿");
}

// Only text with those letters enters the substring index, however long
// the plain text before them and whatever other letters it holds; an edit
// moves a row in or out.
TEST_F(HistorySearch, OnlyTextWithChineseJapaneseOrKoreanLettersEntersTheSubstringIndex) {
  // Counts the rows of a table through the raw SQLite calls on a pooled connection.
  auto indexed = [&](const char* table) {
    auto conn = db->acquire();
    EXPECT_TRUE(conn.ok());
    sqlite3_stmt* count = nullptr;
    const std::string query = std::string("SELECT count(*) FROM ") + table;
    EXPECT_EQ(sqlite3_prepare_v2(conn.value()->handle(), query.c_str(), -1, &count, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_step(count), SQLITE_ROW);
    const int rows = sqlite3_column_int(count, 0);
    sqlite3_finalize(count);
    return rows;
  };
  const auto c = conversation("Letters");
  const std::string long_plain(5000, 'x');
  // Accents, Greek, Cyrillic, 5,000 plain letters and an emoji are all written to both messages
  // and memories. None of them may enter the substring tables.
  for (const std::string& text : {std::string("plain ASCII only"), std::string("naïve café, Ærø, Ελλάδα, Москва"),
                                  long_plain, std::string("emoji only 🙂")}) {
    message(c, text);
    memory(c, text);
  }
  EXPECT_EQ(indexed("message_cjk"), 0);
  EXPECT_EQ(indexed("memory_cjk"), 0);

  // Letters of those scripts at the very end of 5,000 plain ones still put the row in the index.
  const auto after_plain = message(c, long_plain + " 東京");
  const auto after_accents = message(c, "naïve café 서울");
  const auto cjk_memory = memory(c, long_plain + " 乌龙茶");
  EXPECT_EQ(message_ids("東京"), Ids{after_plain});
  EXPECT_EQ(message_ids("서울"), Ids{after_accents});
  EXPECT_EQ(memory_ids("乌龙"), Ids{cjk_memory});
  EXPECT_EQ(indexed("message_cjk"), 2);
  EXPECT_EQ(indexed("memory_cjk"), 1);

  const auto edited = message(c, "plain at first");
  // The row is edited with raw SQL, not a write method, and the index still follows. So keeping it
  // up to date is done in the database file itself.
  sql("UPDATE messages SET content = 'now 大阪 too' WHERE id = '" + edited + "'");
  EXPECT_EQ(message_ids("大阪"), Ids{edited});
  sql("UPDATE messages SET content = 'plain again' WHERE id = '" + edited + "'");
  EXPECT_EQ(message_ids("大阪"), Ids{});
  const auto edited_memory = memory(c, "plain memory");
  ASSERT_TRUE(db->update_memory_with_embedding(edited_memory, "now 橙色", {1, 2, 3, 4}).ok());
  EXPECT_EQ(memory_ids("橙色"), Ids{edited_memory});
  ASSERT_TRUE(db->update_memory_with_embedding(edited_memory, "plain memory again", {1, 2, 3, 4}).ok());
  EXPECT_EQ(memory_ids("橙色"), Ids{});
  // The edited message and memory have left the substring index again, so the counts are back to 2
  // and 1.
  EXPECT_EQ(indexed("message_cjk"), 2);
  EXPECT_EQ(indexed("memory_cjk"), 1);
}

// "apple apple apple" outranks the longer text that has the word once. The two identical "pear
// tart" texts tie on match, so the newer one, with timestamp 2000, comes first.
TEST_F(HistorySearch, RanksByBestMatchThenNewest) {
  const auto c = conversation("Ranking");
  const auto weak = message(c, "an apple among many other words about fruit and trees and weather", 1000);
  const auto strong = message(c, "apple apple apple", 1000);
  const auto old_twin = message(c, "pear tart", 1000);
  const auto new_twin = message(c, "pear tart", 2000);
  EXPECT_EQ(message_ids("apple"), (Ids{strong, weak}));
  EXPECT_EQ(message_ids("pear tart"), (Ids{new_twin, old_twin}));
  // The limit holds per group.
  EXPECT_EQ(find("pear", 1).messages.size(), 1u);
}

TEST_F(HistorySearch, AnswersConversationDateAndAMarkedSnippetWithoutMarkup) {
  const auto c = conversation("Trip to Lisbon");
  const auto id = message(c, "<b>Book</b> the tram & the ferry to Cacilhas on Sunday", 1700000000);
  const auto m = memory(c, "The user loves ferries");
  auto query = parse_query("ferry");
  auto hits = find_in_history(*db, query, 5);
  ASSERT_TRUE(hits.ok());
  // history_hits_json builds what the page receives. The parsed query is passed again so the
  // snippet can mark the matched words.
  auto json = history_hits_json(hits.value(), query);
  ASSERT_EQ(json["messages"].size(), 1u);
  const auto& hit = json["messages"][0];
  EXPECT_EQ(hit["messageId"], id);
  EXPECT_EQ(hit["conversationId"], c);
  EXPECT_EQ(hit["conversationTitle"], "Trip to Lisbon");
  EXPECT_EQ(hit["timestamp"], 1700000000);
  std::string all;
  std::string marked;
  // The snippet is a list of pieces. Joined together, they give back the message text.
  for (const auto& piece : hit["snippet"]) {
    all += piece["text"].get<std::string>();
    if (piece["marked"].get<bool>()) marked += piece["text"].get<std::string>();
  }
  EXPECT_EQ(marked, "ferry");
  // The text as written: markup is text, never turned into or mixed with tags.
  EXPECT_EQ(all, "<b>Book</b> the tram & the ferry to Cacilhas on Sunday");
  // "ferries" is another word: prefix matching only extends what is typed.
  EXPECT_TRUE(json["memories"].empty());
  // "ferr" is a prefix of both "ferry" and "ferries", so now the message and the memory are both
  // found.
  auto prefix = parse_query("ferr");
  auto both = history_hits_json(find_in_history(*db, prefix, 5).value(), prefix);
  ASSERT_EQ(both["memories"].size(), 1u);
  EXPECT_EQ(both["memories"][0]["memoryId"], m);
  EXPECT_EQ(both["memories"][0]["conversationTitle"], "Trip to Lisbon");
  EXPECT_EQ(both["messages"].size(), 1u);
}

TEST_F(HistorySearch, DeletesClearingAndEditsKeepTheIndexRight) {
  const auto kept = conversation("Kept");
  const auto gone = conversation("Gone");
  const auto kept_message = message(kept, "zebra crossing 东京塔");
  message(gone, "zebra stripes 东京塔");
  const auto gone_memory = memory(gone, "likes zebras and 东京塔");
  const auto edited = memory(kept, "favourite colour is teal");

  EXPECT_EQ(message_ids("zebra").size(), 2u);
  // Deleting a conversation removes its messages and memories from the word and substring indexes
  // alike.
  ASSERT_TRUE(db->delete_conversation(gone).ok());
  EXPECT_EQ(message_ids("zebra"), Ids{kept_message});
  EXPECT_EQ(message_ids("东京"), Ids{kept_message});
  EXPECT_EQ(message_ids("stripes"), Ids{});
  EXPECT_EQ(memory_ids("zebras"), Ids{});
  EXPECT_EQ(memory_ids("东京塔"), Ids{});
  (void)gone_memory;

  // An edit replaces the indexed words: the old "teal" is gone, and the new Latin and Chinese
  // words are found.
  ASSERT_TRUE(db->update_memory_with_embedding(edited, "favourite colour is orange 橙色", {1, 2, 3, 4}).ok());
  EXPECT_EQ(memory_ids("teal"), Ids{});
  EXPECT_EQ(memory_ids("orange"), Ids{edited});
  EXPECT_EQ(memory_ids("橙色"), Ids{edited});
  ASSERT_TRUE(db->delete_memory(edited).ok());
  EXPECT_EQ(memory_ids("orange"), Ids{});

  memory(kept, "another zebra memory");
  // Clearing every conversation leaves no hits, including for the memory added just before.
  ASSERT_TRUE(db->delete_all_conversations().ok());
  auto hits = find("zebra");
  EXPECT_TRUE(hits.messages.empty());
  EXPECT_TRUE(hits.memories.empty());
  EXPECT_TRUE(find("东京").messages.empty());
  // The word index agrees with its content table (FTS5's own check).
  sql("INSERT INTO message_words(message_words) VALUES ('integrity-check');"
      "INSERT INTO memory_words(memory_words) VALUES ('integrity-check');");
  // And new rows are found again.
  const auto fresh = message(conversation("Fresh"), "zebra again");
  EXPECT_EQ(message_ids("zebra"), Ids{fresh});
}

// first stretches from message 0 to its index 3, and second from 4, right after first's last
// index, to 7. An index past the last message, a missing index or an unknown id gives an empty
// result, not an error.
TEST_F(HistorySearch, MemorySourceRunsFromThePreviousMemoryToItsOwnLastMessage) {
  const auto c = conversation("Long talk");
  std::vector<std::string> ids;
  for (int i = 0; i < 10; ++i) ids.push_back(message(c, "message " + std::to_string(i), 1000 + i));
  const auto first = memory(c, "first stretch", 3);
  const auto second = memory(c, "second stretch", 7);
  const auto beyond = memory(c, "index past the end", 40);
  const auto without = memory(c, "no index");

  auto first_source = find_memory_source(*db, first);
  ASSERT_TRUE(first_source.ok() && first_source.value());
  EXPECT_EQ(first_source.value()->first_index, 0);
  EXPECT_EQ(first_source.value()->last_message_id, ids[3]);
  auto second_source = find_memory_source(*db, second);
  ASSERT_TRUE(second_source.ok() && second_source.value());
  EXPECT_EQ(second_source.value()->first_index, 4);
  EXPECT_EQ(second_source.value()->last_index, 7);
  EXPECT_EQ(second_source.value()->first_message_id, ids[4]);
  EXPECT_EQ(second_source.value()->last_message_id, ids[7]);
  EXPECT_EQ(second_source.value()->conversation_id, c);
  for (const auto& none : {beyond, without, std::string("unknown")}) {
    auto source = find_memory_source(*db, none);
    ASSERT_TRUE(source.ok());
    EXPECT_FALSE(source.value().has_value()) << none;
  }
}

// A database made before search existed gets its index built by the
// migration, rows included.
TEST(SearchMigration, BuildsTheIndexForAnExistingDatabase) {
  TempDir temp;
  const std::string path = (temp.path() / "old.db").string();
  const auto& all = db::builtin_migrations();
  // The search migration is found by its description. Every migration before it is then run alone,
  // so the file looks as it did before search existed.
  auto search_migration = std::find_if(all.begin(), all.end(), [](const db::Migration& m) {
    return m.description == "add full-text search";
  });
  ASSERT_NE(search_migration, all.end());
  std::vector<db::Migration> before;
  for (const auto& m : all) {
    if (m.version < search_migration->version) before.push_back(m);
  }
  {
    auto conn = db::Connection::open(path);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(db::run_migrations(conn.value(), before).ok());
    // Rows are written with raw SQL before any search table exists: accented Latin text, a Chinese
    // message and a memory.
    auto filled = conn.value().execute_script(
        "INSERT INTO conversations (id, title, created_at, updated_at) VALUES ('c1', 'Old talk', 1, 1);"
        "INSERT INTO messages (id, conversation_id, role, content, timestamp) VALUES "
        "('m1', 'c1', 'user', 'An old Crème brûlée recipe', 1),"
        "('m2', 'c1', 'assistant', '北京烤鸭很好吃', 2);"
        "INSERT INTO memories (id, content, created_at, conversation_id) VALUES "
        "('k1', 'Prefers dark chocolate', 3, 'c1');");
    ASSERT_TRUE(filled.ok()) << filled.message();
    // Confirms that the word index does not exist yet.
    auto none = conn.value().prepare("SELECT name FROM sqlite_master WHERE name = 'message_words'");
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none.value().step().value());
  }
  // Opening through Database runs the remaining migrations, which must index the rows already
  // there.
  auto opened = db::Database::open(path);
  ASSERT_TRUE(opened.ok()) << opened.message();
  auto& database = *opened.value();
  auto find = [&](const std::string& typed) {
    auto hits = find_in_history(database, parse_query(typed), 10);
    EXPECT_TRUE(hits.ok());
    return hits.ok() ? std::move(hits).value() : HistoryHits{};
  };
  // Accent folding also applies to rows that were indexed by the migration.
  auto creme = find("creme brulee");
  ASSERT_EQ(creme.messages.size(), 1u);
  EXPECT_EQ(creme.messages[0].message_id, "m1");
  EXPECT_EQ(creme.messages[0].conversation_title, "Old talk");
  ASSERT_EQ(find("烤鸭").messages.size(), 1u);
  ASSERT_EQ(find("chocolate").memories.size(), 1u);
  EXPECT_EQ(find("chocolate").memories[0].memory_id, "k1");
  // Rows written after the migration are followed too.
  ASSERT_TRUE(database.create_message("c1", "user", "a new brûlée").ok());
  EXPECT_EQ(find("brulee").messages.size(), 2u);
}

// ---- The commands as the page calls them ----

class SearchCommands : public ::testing::Test {
 protected:
  // Seeds the file before the core opens it (the page has no command that
  // writes a message without a provider).
  void start_with(const std::function<void(db::Database&)>& seed) {
    {
      // The seeding Database is closed at the end of this block, before Core::start opens the same
      // file.
      auto opened = db::Database::open((temp.path() / core::kDatabaseFileName).string());
      ASSERT_TRUE(opened.ok()) << opened.message();
      seed(*opened.value());
    }
    std::ostringstream log;
    auto started = core::Core::start(temp.path(), page.sink(), log);
    ASSERT_TRUE(started.ok()) << started.message();
    core = std::move(started).value();
  }
  TempDir temp;
  PageRecorder page;
  std::unique_ptr<core::Core> core;
};

TEST_F(SearchCommands, SearchHistoryAnswersGroupsAndRefusesABadLimit) {
  start_with([](db::Database& database) {
    auto conversation = database.create_conversation("Garden");
    ASSERT_TRUE(conversation.ok());
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(database.create_message(conversation.value().id, "user", "tomato plants " + std::to_string(i)).ok());
    }
  });
  ASSERT_TRUE(core);
  // "tomat" is a prefix of "tomato", and the limit of 2 cuts the three matching messages to two.
  auto reply = page.call(*core, "search_history", {{"query", "tomat"}, {"limit", 2}});
  ASSERT_TRUE(reply["ok"].get<bool>()) << reply.dump();
  EXPECT_EQ(reply["value"]["messages"].size(), 2u);
  EXPECT_EQ(reply["value"]["messages"][0]["conversationTitle"], "Garden");
  EXPECT_TRUE(reply["value"]["memories"].is_array());

  // Hostile queries are answered with ok, never an error.
  for (const auto& query : {"\"", "((", "AND", "NEAR(", "\xF0\x9F\x8C\xB1"}) {
    auto hostile = page.call(*core, "search_history", {{"query", query}, {"limit", 10}});
    EXPECT_TRUE(hostile["ok"].get<bool>()) << query << " " << hostile.dump();
  }
  // A limit that is a string or a fraction is refused.
  auto bad = page.call(*core, "search_history", {{"query", "tomato"}, {"limit", "ten"}});
  EXPECT_FALSE(bad["ok"].get<bool>());
  auto fraction = page.call(*core, "search_history", {{"query", "tomato"}, {"limit", 2.5}});
  EXPECT_FALSE(fraction["ok"].get<bool>());
  // An unknown memory id gives ok with a null value, not an error.
  auto none = page.call(*core, "get_memory_source", {{"memoryId", "missing"}});
  ASSERT_TRUE(none["ok"].get<bool>());
  EXPECT_TRUE(none["value"].is_null());
}

}  // namespace
}  // namespace quillo::search
