#include "usage/usage.h"

#include <cstring>
#include <optional>
#include <string>

#include "common/json_text.h"
#include "common/utf8.h"
#include "db/sqlite.h"

namespace quillo::usage {

namespace {

// UTF-16 code units of `text` when it is well-formed UTF-8 (one per
// character, two beyond the Basic Multilingual Plane); nothing otherwise.
// Runs of ASCII are taken eight bytes at a time: nearly all text is ASCII.
std::optional<std::size_t> utf16_units_if_well_formed(std::string_view text) {
  std::size_t units = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at + 8 <= text.size()) {
      std::uint64_t eight;
      std::memcpy(&eight, text.data() + at, 8);
      if ((eight & 0x8080808080808080ULL) != 0) break;
      at += 8;
      units += 8;
    }
    if (at >= text.size()) break;
    auto character = decode_utf8_char(text, at);
    if (!character) return std::nullopt;
    units += character->code > 0xFFFF ? 2 : 1;
    at += character->length;
  }
  return units;
}

// Every row of `statement`, each read by `read(Row&)`; the first row that
// cannot be read fails the whole walk with the row's error.
template <class Read>
Result<void> for_each_row(db::Statement& statement, Read read) {
  for (;;) {
    auto more = statement.step();
    if (!more.ok()) return more.error();
    if (!more.value()) return {};
    db::Row row = statement.row();
    read(row);
    if (!row.ok()) return row.error();
  }
}

// What the SQL aggregate usage_sums(role, content, id, conversation_id,
// timestamp) adds up: the totals, and how many rows hold a value of a type
// get_messages could not read.
struct Tally {
  UsageTotals totals;
  std::int64_t unreadable = 0;
};

// One call per row, reading the stored text in place: the whole count is a
// single scan of the table.
void usage_sums_step(sqlite3_context* context, int, sqlite3_value** values) {
  auto* tally = static_cast<Tally*>(sqlite3_user_data(context));
  const bool readable = sqlite3_value_type(values[0]) == SQLITE_TEXT && sqlite3_value_type(values[1]) == SQLITE_TEXT &&
                        sqlite3_value_type(values[2]) == SQLITE_TEXT && sqlite3_value_type(values[3]) == SQLITE_TEXT &&
                        sqlite3_value_type(values[4]) == SQLITE_INTEGER;
  if (!readable) {
    ++tally->unreadable;
    return;
  }
  const auto text = [](sqlite3_value* value) {
    const auto* data = reinterpret_cast<const char*>(sqlite3_value_text(value));
    return std::string_view(data != nullptr ? data : "", static_cast<std::size_t>(sqlite3_value_bytes(value)));
  };
  const std::string_view role = text(values[0]);
  if (role == "user") {
    tally->totals.input_tokens += estimate_tokens(text(values[1]));
  } else if (role == "assistant") {
    tally->totals.output_tokens += estimate_tokens(text(values[1]));
    tally->totals.requests += 1;
  }
}

void usage_sums_final(sqlite3_context* context) { sqlite3_result_null(context); }

constexpr const char* kListedMessages = "FROM messages WHERE +conversation_id IN (SELECT id FROM conversations)";

// The same sums by reading each row as get_messages reads it: slower, but it
// fails with the very error the page's reading met. Used only when a row
// with a value of the wrong type is present.
Result<UsageTotals> count_row_by_row(db::Connection& connection) {
  auto messages =
      connection.prepare(std::string("SELECT id, conversation_id, role, content, timestamp ") + kListedMessages);
  if (!messages.ok()) return messages.error();
  UsageTotals totals;
  auto counted = for_each_row(messages.value(), [&totals](db::Row& row) {
    row.text("id");
    row.text("conversation_id");
    const std::string role = row.text("role");
    const std::string content = row.text("content");
    row.integer("timestamp");
    if (!row.ok()) return;
    if (role == "user") {
      totals.input_tokens += estimate_tokens(content);
    } else if (role == "assistant") {
      totals.output_tokens += estimate_tokens(content);
      totals.requests += 1;
    }
  });
  if (!counted.ok()) return counted.error();
  return totals;
}

}  // namespace

std::size_t page_text_length(std::string_view text) {
  if (auto units = utf16_units_if_well_formed(text)) return *units;
  // Rare: the reply's JSON carried U+FFFD for each malformed sequence. Going
  // through the same writer gives exactly the text the page held.
  const std::string written = quillo::dump_json(nlohmann::json(std::string(text)));
  return *utf16_units_if_well_formed(nlohmann::json::parse(written).get<std::string>());
}

std::int64_t estimate_tokens(std::string_view text) {
  return static_cast<std::int64_t>((page_text_length(text) + 3) / 4);
}

Result<UsageTotals> count_usage(db::Database& db) {
  auto acquired = db.acquire();
  if (!acquired.ok()) return acquired.error();
  db::Connection& connection = *acquired.value();
  // One snapshot for both reads; nothing is written, so it is never committed.
  auto transaction = db::Transaction::begin(connection);
  if (!transaction.ok()) return transaction.error();

  // The conversation list as get_conversations reads it: a row it cannot
  // read fails the estimate, as it failed the page's.
  auto conversations = connection.prepare("SELECT id, title, created_at, updated_at FROM conversations");
  if (!conversations.ok()) return conversations.error();
  auto listed = for_each_row(conversations.value(), [](db::Row& row) {
    row.text("id");
    row.text("title");
    row.integer("created_at");
    row.integer("updated_at");
  });
  if (!listed.ok()) return listed.error();

  // The messages of the listed conversations, summed in one scan by an
  // aggregate function of this connection. A row holding a value of the
  // wrong type (which get_messages could not read) is counted apart; if
  // there is one, the rows are read one by one instead, to fail with
  // get_messages' own error.
  Tally tally;
  const int registered =
      sqlite3_create_function(connection.handle(), "usage_sums", 5, SQLITE_UTF8, &tally, nullptr, &usage_sums_step,
                              &usage_sums_final);
  if (registered != SQLITE_OK) return db::sqlite_error(connection.handle(), registered);
  auto sums = connection.prepare(std::string("SELECT usage_sums(role, content, id, conversation_id, timestamp) ") +
                                 kListedMessages);
  Result<void> summed = sums.ok() ? sums.value().run() : Result<void>(sums.error());
  // The function points at `tally`, which ends here: it leaves the connection.
  sqlite3_create_function(connection.handle(), "usage_sums", 5, SQLITE_UTF8, nullptr, nullptr, nullptr, nullptr);
  if (!summed.ok()) return summed.error();
  if (tally.unreadable > 0) return count_row_by_row(connection);
  return tally.totals;
}

}  // namespace quillo::usage
