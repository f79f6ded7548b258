#include "usage/usage.h"

#include <string>

#include "app/json_text.h"
#include "common/utf8.h"
#include "db/sqlite.h"

namespace quillo::usage {

namespace {

// UTF-16 code units of well-formed UTF-8: one per character, two for a
// character beyond the Basic Multilingual Plane (its lead byte is F0-F4).
std::size_t utf16_units(std::string_view valid) {
  std::size_t units = 0;
  for (unsigned char byte : valid) {
    if ((byte & 0xC0) != 0x80) ++units;
    if (byte >= 0xF0) ++units;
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

}  // namespace

std::size_t page_text_length(std::string_view text) {
  if (is_valid_utf8(text)) return utf16_units(text);
  // Rare: the reply's JSON carried U+FFFD for each malformed sequence. Going
  // through the same writer gives exactly the text the page held.
  const std::string written = app::dump_json(nlohmann::json(std::string(text)));
  return utf16_units(nlohmann::json::parse(written).get<std::string>());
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

  // The messages of the listed conversations, each read as get_messages
  // reads it.
  auto messages = connection.prepare(
      "SELECT id, conversation_id, role, content, timestamp FROM messages "
      "WHERE conversation_id IN (SELECT id FROM conversations)");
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

}  // namespace quillo::usage
