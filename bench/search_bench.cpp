// Search over a large history: the query time in the core, the search
// migration's index build, and the database size before and after.
//
// A generated history of 2,000 conversations with 50 messages each (100,000
// messages: user turns of about 25 words, replies of about 180; one in fifty
// in Chinese) and 10,000 memories, with words drawn from a Zipf law over a
// 30,000-word vocabulary, is written by the schema before search; then the
// search migration runs on it (timed). Queries of 1 to 3 words (common,
// middling and rare words; half of them with the last word cut short, as
// while typing) go through the search command's own path (parse, indexed
// lookup, snippets and JSON); reported as median, p95 and worst, next to a
// baseline measured in the same run: reading one conversation's messages
// (what opening a conversation costs).
//
//   search_bench [database-folder]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "db/database.h"
#include "db/migrations.h"
#include "search/history_search.h"
#include "search/query.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace db = quillo::db;
namespace search = quillo::search;

// 2,000 conversations of 50 messages each give 100,000 messages.
constexpr int kConversations = 2000;
constexpr int kMessagesPerConversation = 50;
constexpr int kMemories = 10000;
constexpr int kVocabulary = 30000;
constexpr int kQueries = 300;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "search_bench: %s\n", what.c_str());
  std::exit(1);
}

// The result is taken by value and its value is moved out. Any error exits through fail, labelled
// with what.
template <class T>
T must(quillo::Result<T> result, const char* what) {
  if (!result.ok()) fail(std::string(what) + ": " + result.message());
  return std::move(result).value();
}
void must(quillo::Result<void> result, const char* what) {
  if (!result.ok()) fail(std::string(what) + ": " + result.message());
}

// Each word is 1 to 4 syllables picked uniformly from 36. Words are not deduplicated, so two ranks
// can hold the same word. "ée" is two UTF-8 characters in three bytes, so some words are not plain
// ASCII.
std::vector<std::string> make_vocabulary(std::mt19937& random) {
  static const char* const kSyllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo", "ze", "bra", "cho", "dre",
                                           "fi", "gu", "ho", "ja", "ke", "lu", "ma", "no", "pe", "qui", "ro", "st",
                                           "tra", "ul", "ve", "wa", "xi", "yo", "an", "er", "in", "on", "us", "ée"};
  std::uniform_int_distribution<int> syllable(0, std::size(kSyllables) - 1);
  std::uniform_int_distribution<int> length(1, 4);
  std::vector<std::string> words;
  words.reserve(kVocabulary);
  while (words.size() < static_cast<std::size_t>(kVocabulary)) {
    std::string word;
    for (int i = length(random); i > 0; --i) word += kSyllables[syllable(random)];
    words.push_back(word);
  }
  return words;
}

// Zipf-distributed word ranks (s = 1.07), by inverting the cumulative sum.
class Zipf {
 public:
  // cumulative_[i] is the sum of k^-1.07 for k from 1 to i+1. For example, cumulative_[0] is 1 and
  // cumulative_[1] ≈ 1 + 0.476 = 1.476.
  explicit Zipf(int n) : cumulative_(n) {
    double sum = 0;
    for (int i = 0; i < n; ++i) cumulative_[i] = sum += 1.0 / std::pow(i + 1, 1.07);
  }
  // u is uniform in [0, total), and lower_bound finds the first prefix sum that reaches u. Rank 0
  // is chosen when u ≤ 1, and the result always stays within 0..n-1.
  int operator()(std::mt19937& random) const {
    std::uniform_real_distribution<double> u(0, cumulative_.back());
    return static_cast<int>(std::lower_bound(cumulative_.begin(), cumulative_.end(), u(random)) - cumulative_.begin());
  }

 private:
  std::vector<double> cumulative_;
};

// Every twelfth word, including the first, starts a sentence. It is preceded by ". " (except word
// 0) and capitalized by subtracting 32 when its first byte is ASCII a–z. The text always ends with
// ".".
std::string sentence(std::mt19937& random, const std::vector<std::string>& words, const Zipf& zipf, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += (i % 12 == 0) ? ". " : " ";
    std::string word = words[zipf(random)];
    if (i % 12 == 0 && !word.empty() && word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 32);
    text += word;
  }
  return text + ".";
}

// Code points from U+4E00 to U+4E00+2500 all need three UTF-8 bytes, so they are encoded directly.
// For example, U+4E00 becomes E4 B8 80. An ideographic full stop follows every twentieth letter.
std::string chinese(std::mt19937& random, int count) {
  std::uniform_int_distribution<int> letter(0x4E00, 0x4E00 + 2500);
  std::string text;
  for (int i = 0; i < count; ++i) {
    int code = letter(random);
    text += static_cast<char>(0xE0 | (code >> 12));
    text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (code & 0x3F));
    if (i % 20 == 19) text += "。";
  }
  return text;
}

// The file's size in bytes, taken as the page count times the page size.
std::int64_t file_size(db::Connection& conn) {
  auto statement = must(conn.prepare("SELECT page_count * page_size AS size FROM pragma_page_count, pragma_page_size"),
                        "size");
  must(statement.step(), "size");
  auto row = statement.row();
  return row.integer("size");
}

// Nearest-rank percentile: index = ceil(p·n) − 1, capped at n − 1. With 300 values, p 0.95 picks
// index 284, p 0.5 picks 149 and p 1.0 picks 299.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const std::size_t index = std::min(values.size() - 1, static_cast<std::size_t>(std::ceil(p * values.size())) - 1);
  return values[index];
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void report(const char* name, const std::vector<double>& times) {
  std::printf("%-44s median %7.2f ms   p95 %7.2f ms   worst %7.2f ms   (%zu)\n", name, percentile(times, 0.5),
              percentile(times, 0.95), percentile(times, 1.0), times.size());
}

}  // namespace

int main(int argc, char** argv) {
  // The folder, whether given or the default, is removed at start and again at exit, so it must
  // hold nothing worth keeping.
  const std::filesystem::path folder =
      argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::temp_directory_path() / "quillo-search-bench";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const std::string path = (folder / "history.db").string();

  // A fixed seed makes the vocabulary, history and queries the same on every run.
  std::mt19937 random(20261216);
  const auto words = make_vocabulary(random);
  const Zipf zipf(kVocabulary);

  // The schema before search, and the history written into it.
  const auto& all = db::builtin_migrations();
  // The search migration is found by its description, and every migration with a lower version
  // forms the schema the history is written into.
  const auto search_migration = std::find_if(all.begin(), all.end(), [](const db::Migration& m) {
    return m.description == "add full-text search";
  });
  if (search_migration == all.end()) fail("no search migration");
  std::vector<db::Migration> before;
  for (const auto& m : all) {
    if (m.version < search_migration->version) before.push_back(m);
  }
  std::vector<std::string> conversation_ids;
  std::int64_t size_before = 0;
  {
    auto conn = must(db::Connection::open(path), "open");
    must(db::run_migrations(conn, before), "schema");
    auto started = Clock::now();
    // One explicit transaction around all inserts means a single commit for the whole history.
    must(conn.execute_script("BEGIN"), "begin");
    constexpr const char* kAddConversation =
        "INSERT INTO conversations (id, title, created_at, updated_at) VALUES (?, ?, ?, ?)";
    constexpr const char* kAddMessage =
        "INSERT INTO messages (id, conversation_id, role, content, timestamp) VALUES (?, ?, ?, ?, ?)";
    constexpr const char* kAddMemory =
        "INSERT INTO memories (id, content, created_at, conversation_id, last_message_index) VALUES (?, ?, ?, ?, ?)";
    std::uniform_int_distribution<int> user_words(8, 45);
    std::uniform_int_distribution<int> reply_words(60, 320);
    // Each conversation starts 3,600 s after the previous one, and its messages are 60 s apart.
    // The last one, at +2,940 s, stays before updated_at at +3,000 s.
    std::int64_t time = 1'600'000'000;
    std::int64_t message_number = 0;
    for (int c = 0; c < kConversations; ++c) {
      const std::string id = "conversation-" + std::to_string(c);
      conversation_ids.push_back(id);
      must(conn.execute(kAddConversation, id, sentence(random, words, zipf, 4), time, time + 3000), "conversation");
      for (int m = 0; m < kMessagesPerConversation; ++m, ++message_number) {
        const bool user = m % 2 == 0;
        // Because there are 50 messages per conversation, message_number % 50 equals m. This
        // always picks each conversation's eighth message, an assistant reply, so it gets 200
        // letters.
        std::string text = message_number % 50 == 7 ? chinese(random, user ? 30 : 200)
                                                     : sentence(random, words, zipf, user ? user_words(random)
                                                                                          : reply_words(random));
        must(conn.execute(kAddMessage, "message-" + std::to_string(message_number), id, user ? "user" : "assistant",
                          text, time + m * 60),
             "message");
      }
      time += 3600;
    }
    for (int k = 0; k < kMemories; ++k) {
      // Memory k belongs to conversation k % 2000. Its last_message_index is 9 for k up to 1999,
      // 19 for the next 2,000, and so on up to 49.
      must(conn.execute(kAddMemory, "memory-" + std::to_string(k), sentence(random, words, zipf, 30),
                        1'600'000'000 + k * 700, conversation_ids[k % kConversations],
                        (k / kConversations + 1) * 10 - 1),
           "memory");
    }
    must(conn.execute_script("COMMIT"), "commit");
    // Measured after the commit, so the size includes every row written above.
    size_before = file_size(conn);
    std::printf("history written: %d conversations, %d messages, %d memories in %.1f s\n", kConversations,
                kConversations * kMessagesPerConversation, kMemories, ms_since(started) / 1000);
  }

  // The search migration over it.
  std::int64_t size_after = 0;
  {
    // A fresh connection runs the full list against a database already at the pre-search version,
    // and only that call is timed as the index build.
    auto conn = must(db::Connection::open(path), "open");
    auto started = Clock::now();
    must(db::run_migrations(conn, all), "search migration");
    const double build = ms_since(started);
    size_after = file_size(conn);
    std::printf("search migration (index build): %.1f s\n", build / 1000);
    std::printf("database size: %.1f MB before, %.1f MB after (x%.2f)\n", size_before / 1e6, size_after / 1e6,
                static_cast<double>(size_after) / size_before);
  }

  // The core database is opened only after the migration, on the migrated file.
  auto database = must(db::Database::open(path), "database");

  // Queries: 1 to 3 words from three frequency bands; half typed halfway.
  std::uniform_int_distribution<int> word_count(1, 3);
  std::uniform_int_distribution<int> band(0, 2);
  auto word_of_band = [&](int b) {
    // Ranks 0–199 are common words, 200–2999 middling and 3000–29999 rare, under the Zipf draw
    // used to write the history.
    const int low[] = {0, 200, 3000};
    const int high[] = {199, 2999, kVocabulary - 1};
    std::uniform_int_distribution<int> rank(low[b], high[b]);
    return words[rank(random)];
  };
  std::vector<std::string> queries;
  for (int q = 0; q < kQueries; ++q) {
    std::string text;
    const int n = word_count(random);
    for (int w = 0; w < n; ++w) {
      std::string word = word_of_band(band(random));
      // On odd queries the last word loses two bytes if it is longer than three bytes, imitating a
      // word still being typed.
      if (w == n - 1 && q % 2 == 1 && word.size() > 3) word.resize(word.size() - 2);
      text += (w ? " " : "") + word;
    }
    // The trailing space marks even queries as complete, and the loop below sorts them by it. An
    // odd query whose last word was too short to cut has no space and still counts as typing.
    if (q % 2 == 0) text += " ";
    queries.push_back(text);
  }
  std::vector<std::string> cjk_queries;
  // Sixty queries of 2, 3 or 4 letters in turn, built with the same letter range as the Chinese
  // messages.
  for (int q = 0; q < 60; ++q) cjk_queries.push_back(chinese(random, 2 + q % 3));

  // One query through parsing, indexed lookup limited to 20 hits, and JSON building. The hit count
  // goes into found so the work is used.
  auto run = [&](const std::string& text, std::size_t& found) {
    auto parsed = search::parse_query(text);
    auto hits = must(search::find_in_history(*database, parsed, 20), "search");
    auto json = search::history_hits_json(hits, parsed);
    found += json["messages"].size() + json["memories"].size();
  };

  std::size_t found = 0;
  // These 20 queries run again in the timed loop, so here they only warm caches.
  for (int i = 0; i < 20; ++i) run(queries[i], found);  // warm the page cache

  std::vector<double> query_times;
  std::vector<double> typing_times;    // the last word cut short
  std::vector<double> complete_times;  // every word complete
  std::vector<double> baseline_times;
  std::uniform_int_distribution<int> pick(0, kConversations - 1);
  // Each search is followed by one baseline read, so both sides of the p95 ratio see the same
  // machine conditions.
  for (const auto& text : queries) {
    auto started = Clock::now();
    run(text, found);
    query_times.push_back(ms_since(started));
    (text.back() == ' ' ? complete_times : typing_times).push_back(query_times.back());
    // Baseline, interleaved: opening one conversation.
    started = Clock::now();
    // A random conversation each time, so the baseline does not keep rereading the same cached
    // rows.
    auto messages = must(database->get_messages(conversation_ids[pick(random)]), "messages");
    baseline_times.push_back(ms_since(started));
    // Adding whether the list was empty keeps the fetched messages used.
    found += messages.empty();
  }
  std::vector<double> cjk_times;
  for (const auto& text : cjk_queries) {
    auto started = Clock::now();
    run(text, found);
    cjk_times.push_back(ms_since(started));
  }
  std::printf("\n");
  report("search_history, 1-3 words (goal p95 <= 20 ms)", query_times);
  report("  of which words complete", complete_times);
  report("  of which the last word typed halfway", typing_times);
  report("search_history, Chinese 2-4 letters", cjk_times);
  report("baseline: get_messages of one conversation", baseline_times);
  // Compares p95 with p95, so one slow outlier on either side does not decide the ratio.
  std::printf("p95 ratio search / baseline: %.2f\n", percentile(query_times, 0.95) / percentile(baseline_times, 0.95));
  std::printf("(%zu results in all)\n", found);
  std::filesystem::remove_all(folder);
  return 0;
}
