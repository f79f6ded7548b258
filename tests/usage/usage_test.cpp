// The usage totals against a real SQLite file: the token estimate per text
// as the page measures it, the benchmark's history (1,000 conversations,
// 50,000 messages) to the token, and the failures the page's own reading of
// the history would have hit.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <future>
#include <string>
#include <vector>

#include "common/json_text.h"
#include "app/router.h"
#include "app/runtime.h"
#include "db/database.h"
#include "support/temp_dir.h"
#include "usage/usage.h"
#include "usage/usage_commands.h"

namespace quillo::usage {
namespace {

using json = nlohmann::ordered_json;

// What the page's `content.length` is, by another route: the reply's JSON
// text, parsed, then counted in UTF-16 code units character by character.
std::size_t reference_length(const std::string& bytes) {
  // The round trip through dump_json and parse yields the text as the page gets it; the count
  // below relies on that text being valid UTF-8, classifying sequences by their lead byte alone.
  const std::string text = nlohmann::json::parse(quillo::dump_json(nlohmann::json(bytes))).get<std::string>();
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    // Lead bytes below 0x80 start one-byte sequences, below 0xE0 two, below 0xF0 three, and the
    // rest four; the continuation bytes are skipped by adding length.
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // Only four-byte sequences lie above U+FFFF and take a surrogate pair; e.g. "\xF4\x8F\xBF\xBF"
    // (U+10FFFF) counts 2, and "\xEF\xBF\xBF" (U+FFFF) counts 1.
    units += length == 4 ? 2 : 1;
    i += length;
  }
  return units;
}

struct TextCase {
  const char* name;
  std::string bytes;
  std::size_t units;  // what the page's `content.length` was
};

// Each case is checked twice: against the reference route and against a count fixed by hand. For
// example, "caf\xE9 ol\xE9" is 8 bytes whose two lone \xE9 bytes count as one unit each, giving 8.
TEST(PageTextLength, CountsUtf16CodeUnitsOfTheTextThePageReceives) {
  // The NUL case builds its string with an explicit length of 5, since a string literal alone
  // would stop at the embedded \0.
  const std::vector<TextCase> cases = {
      {"empty", "", 0},
      {"ascii", "abcde", 5},
      {"nul and control characters travel escaped", std::string("a\0b\n\t", 5), 5},
      {"precomposed e-acute is one unit", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 4},
      {"decomposed e-acute is two", "e\xCC\x81", 2},
      {"CJK is one unit", "\xE4\xB8\xAD\xE6\x96\x87", 2},
      {"emoji are two units", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 4},
      {"highest code point", "\xF4\x8F\xBF\xBF", 2},
      {"U+FFFF", "\xEF\xBF\xBF", 1},
      {"a lone continuation byte becomes one U+FFFD", "a\x80z", 3},
      {"a cut sequence at the end", "ab\xE4\xB8", 3},
      {"an overlong form", "\xC0\xAF!", 3},
      {"an encoded surrogate", "\xED\xA0\x80x", 4},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", 4},
      {"Latin-1 text stored as bytes", "caf\xE9 ol\xE9", 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(page_text_length(c.bytes), reference_length(c.bytes));
    EXPECT_EQ(page_text_length(c.bytes), c.units);
  }
}

// The cases fit a rounded-up quarter of the UTF-16 length: "abcd" is 4 units giving 1, "abcde" 5
// giving 2, "012345678" 9 giving 3, and the three emoji are 12 bytes but 6 units, giving 2.
TEST(EstimateTokens, RoundsUpPerText) {
  for (const auto& [text, tokens] : std::vector<std::pair<std::string, std::int64_t>>{
           {"", 0}, {"a", 1}, {"abcd", 1}, {"abcde", 2}, {"012345678", 3}, {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 2}}) {
    EXPECT_EQ(estimate_tokens(text), tokens) << text;
  }
}

class UsageTotalsTest : public ::testing::Test {
 protected:
  // The file is opened through db::Database::open, which is where the conversations and messages
  // tables used by the raw inserts below come from.
  void SetUp() override {
    file_ = (temp_.path() / "quillo_default.db").string();
    auto opened = db::Database::open(file_);
    ASSERT_TRUE(opened.ok()) << opened.message();
    db_ = std::move(opened).value();
  }

  // Each call opens its own connection to the same file, runs every ;-separated statement through
  // sqlite3_exec, and closes it, so rows land in the file beside db_'s connections.
  void sql(const std::string& statement) {
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(file_.c_str(), &handle), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(handle, statement.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(handle);
  }

  // Rows bound as given, so that any bytes can be stored as text.
  void add_message(const std::string& id, const std::string& conversation, const std::string& role,
                   const std::string& content) {
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(file_.c_str(), &handle), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(handle,
                                 "INSERT INTO messages (id, conversation_id, role, content, timestamp) "
                                 "VALUES (?, ?, ?, ?, 1000)",
                                 -1, &statement, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(statement, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(statement, 2, conversation.data(), static_cast<int>(conversation.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(statement, 3, role.data(), static_cast<int>(role.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(statement, 4, content.data(), static_cast<int>(content.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE) << sqlite3_errmsg(handle);
    sqlite3_finalize(statement);
    sqlite3_close(handle);
  }

  void add_conversation(const std::string& id) {
    // The id is spliced into the SQL text, so it must be a plain id without quotes.
    sql("INSERT INTO conversations (id, title, created_at, updated_at) VALUES ('" + id + "', 'T', 1000, 1000)");
  }

  quillo::testing::TempDir temp_;
  std::string file_;
  std::unique_ptr<db::Database> db_;
};

// The benchmark's history (bench/usage_dialog.mjs): its generator runs in
// JavaScript numbers, so it is repeated here in doubles, step for step.
TEST_F(UsageTotalsTest, TheBenchmarksHistoryCountsToTheTokenAsThePageCountedIt) {
  // Each step is its own double operation so that products too large for a double's exact range
  // round just as they do in JavaScript; the seed stays in [0, 2147483648).
  double seed = 7;
  auto next = [&seed] {
    const double product = seed * 1103515245.0;
    const double sum = product + 12345.0;
    seed = std::fmod(sum, 2147483648.0);
    return seed;
  };
  std::string script = "BEGIN;";
  for (int c = 0; c < 1000; ++c) {
    const std::string id = "c" + std::to_string(c);
    script += "INSERT INTO conversations (id, title, created_at, updated_at) VALUES ('" + id + "', 'Conversation', 1000, 1000);";
    for (int m = 0; m < 50; ++m) {
      // fmod of the new seed by 381 gives 0..380, so each message holds 20 to 400 'w' characters.
      const int length = 20 + static_cast<int>(std::fmod(next(), 381.0));
      // Even m are user messages and odd m assistant messages, so each conversation has 25 of
      // each; 1000 conversations give the 25000 assistant rows expected as requests.
      script += "INSERT INTO messages (id, conversation_id, role, content, timestamp) VALUES ('" + id + "-" + std::to_string(m) + "', '" + id + "', '" +
                (m % 2 == 0 ? "user" : "assistant") + "', '" + std::string(static_cast<std::size_t>(length), 'w') +
                "', " + std::to_string(1000 + m) + ");";
    }
  }
  // The whole history is one transaction, so 51,000 inserts go to the file in a single commit.
  sql(script + "COMMIT;");

  auto totals = count_usage(*db_);
  ASSERT_TRUE(totals.ok()) << totals.message();
  // The page's loop over get_conversations and get_messages, run on this
  // history, summed to these; its dialog showed $10.59, 2,645,808 tokens
  // and 25000 requests.
  EXPECT_EQ(totals.value().input_tokens, 1320504);
  EXPECT_EQ(totals.value().output_tokens, 1325304);
  EXPECT_EQ(totals.value().requests, 25000);
}

TEST_F(UsageTotalsTest, CountsEveryRoleAsThePageDidAndTextsAsThePageReceivedThem) {
  add_conversation("a");
  add_conversation("b");
  // 10 units round up to 3; the assistant texts below count toward output and each assistant row
  // counts as one request.
  add_message("a1", "a", "user", "abcdefghij");                              // 3 input
  add_message("a2", "a", "assistant", "abcdefghi");                          // 3 output, a request
  add_message("a3", "a", "assistant", "");                                   // 0, still a request
  // A system message adds to neither total nor to requests.
  add_message("a4", "a", "system", std::string(400, 'x'));                   // nowhere
  // Three emoji are 12 bytes but 6 UTF-16 units, so 2 tokens.
  add_message("b1", "b", "user", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80");  // 6 units: 2
  // "caf\xE9 ol\xE9 ok" counts each lone \xE9 as one unit: 11 units, so 3 tokens.
  add_message("b2", "b", "assistant", "caf\xE9 ol\xE9 ok");                 // 11 units: 3
  auto totals = count_usage(*db_);
  ASSERT_TRUE(totals.ok()) << totals.message();
  EXPECT_EQ(totals.value().input_tokens, 3 + 2);
  EXPECT_EQ(totals.value().output_tokens, 3 + 0 + 3);
  EXPECT_EQ(totals.value().requests, 3);
}

TEST_F(UsageTotalsTest, AnEmptyHistoryIsZero) {
  auto totals = count_usage(*db_);
  ASSERT_TRUE(totals.ok()) << totals.message();
  EXPECT_EQ(totals.value().input_tokens, 0);
  EXPECT_EQ(totals.value().output_tokens, 0);
  EXPECT_EQ(totals.value().requests, 0);
}

// A row that get_conversations or get_messages could not read failed the
// page's estimate (it then showed zeros); the command fails the same way
// rather than counting around it.
TEST_F(UsageTotalsTest, FailsOnARowThePagesReadingFailedOn) {
  struct Damage {
    const char* name;
    const char* statement;
  };
  for (const auto& damage : std::vector<Damage>{
           {"content stored as a blob", "UPDATE messages SET content = x'6869' WHERE id = 'a1'"},
           {"a timestamp stored as text", "UPDATE messages SET timestamp = 'soon' WHERE id = 'a1'"},
           {"a conversation's time stored as text", "UPDATE conversations SET updated_at = 'later' WHERE id = 'a'"},
       }) {
    SCOPED_TRACE(damage.name);
    // Both tables are emptied first, so each kind of damage is tried alone on a history of one
    // healthy conversation.
    sql("DELETE FROM messages; DELETE FROM conversations;");
    add_conversation("a");
    add_message("a1", "a", "user", "hello");
    // The healthy history counts successfully first, so the failure below can only come from the
    // damage statement.
    ASSERT_TRUE(count_usage(*db_).ok());
    sql(damage.statement);
    auto totals = count_usage(*db_);
    ASSERT_FALSE(totals.ok());
    // The message text must carry the decoding failure of the damaged column.
    EXPECT_NE(totals.message().find("error occurred while decoding column"), std::string::npos) << totals.message();
  }
}

TEST_F(UsageTotalsTest, TheCommandAnswersTheSumsUnderItsName) {
  add_conversation("a");
  add_message("a1", "a", "user", "abcdefghij");
  add_message("a2", "a", "assistant", "abcdefghi");
  // A two-thread runtime; the database is moved into the lock, so db_ is empty from here on and
  // the rows must be added before this.
  app::Runtime runtime(2);
  app::CommandContext context;
  context.state.db = app::DatabaseLock::make(std::move(db_), runtime);
  context.runtime = &runtime;
  app::Router router(std::move(context));
  register_usage_commands(router);
  std::promise<app::CommandOutcome> answer;
  // The outcome arrives through the callback, possibly on another thread; the promise hands it to
  // the test thread, which waits at most 30 seconds.
  router.invoke("get_usage_totals", nlohmann::json::object(),
                [&answer](app::CommandOutcome outcome) { answer.set_value(std::move(outcome)); });
  auto future = answer.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto outcome = future.get();
  ASSERT_TRUE(outcome.ok()) << outcome.message();
  // The exact key order is part of what the command answers: input_tokens, output_tokens,
  // requests; 10 and 9 units both give 3 tokens, and one assistant row gives 1 request.
  EXPECT_EQ(outcome.value().dump(), R"({"input_tokens":3,"output_tokens":3,"requests":1})");
}

}  // namespace
}  // namespace quillo::usage
