// Recall's search over a real database file: which memories are candidates,
// how they rank, and when the search fails.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "db/database.h"
#include "memory/embedding_blob.h"
#include "support/temp_dir.h"

namespace quillo::memory {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Opens a Database on a temporary file directly, without a core, and gives each test one default
// conversation.
class Search : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::Database::open((temp.path() / "quillo_default.db").string());
    ASSERT_TRUE(opened.ok()) << opened.message();
    db = std::move(opened).value();
    conversation = make_conversation();
  }

  std::string make_conversation() {
    auto made = db->create_conversation("Recall");
    EXPECT_TRUE(made.ok());
    // Returns an empty id on failure. The EXPECT has already flagged that failure.
    return made.ok() ? made.value().id : "";
  }

  // Stores a memory whose content is `name`.
  void add(const std::string& name, std::optional<Bytes> blob, bool active = true,
           const std::string* in_conversation = nullptr) {
    // Only content, blob and conversation vary. The last two arguments are the same for every
    // memory.
    auto made = db->create_memory(name, std::move(blob), in_conversation ? *in_conversation : conversation,
                                  std::nullopt, 1);
    ASSERT_TRUE(made.ok()) << made.message();
    // Switching off is a separate update after creation.
    if (!active) {
      ASSERT_TRUE(db->set_memory_active(made.value().id, false).ok());
    }
  }
  void add(const std::string& name, const std::vector<float>& embedding, bool active = true) {
    add(name, encode_embedding(embedding), active);
  }

  // Returns the contents in result order. A failed search is recorded by the EXPECT and yields an
  // empty list.
  std::vector<std::string> recall(const std::vector<float>& query, std::size_t limit = 3) {
    auto found = db->search_memories_in_conversation(conversation, query, limit);
    EXPECT_TRUE(found.ok()) << found.message();
    std::vector<std::string> names;
    if (found.ok()) {
      for (const auto& memory : found.value()) names.push_back(memory.content);
    }
    return names;
  }

  quillo::testing::TempDir temp;
  std::unique_ptr<db::Database> db;
  std::string conversation;
};

// Against (1,0), exact (2,0) scores 1 despite its length, close about 0.995, diagonal about 0.707,
// far 0 and opposite −1. This is the order checked below.
TEST_F(Search, ReturnsTheBestThreeActiveMemoriesOfTheConversationBestFirst) {
  add("far", {0.0f, 1.0f});
  add("close", {1.0f, 0.1f});
  add("opposite", {-1.0f, 0.0f});
  add("exact", {2.0f, 0.0f});
  add("diagonal", {1.0f, 1.0f});
  // Never candidates:
  add("switched off", {1.0f, 0.0f}, false);
  add("no embedding", std::nullopt);
  const std::string other = make_conversation();
  add("elsewhere", encode_embedding(std::vector<float>{1.0f, 0.0f}), true, &other);

  EXPECT_EQ(recall({1.0f, 0.0f}), (std::vector<std::string>{"exact", "close", "diagonal"}));
  EXPECT_EQ(recall({1.0f, 0.0f}, 10), (std::vector<std::string>{"exact", "close", "diagonal", "far", "opposite"}));
  EXPECT_EQ(recall({1.0f, 0.0f}, 1), (std::vector<std::string>{"exact"}));
  // A limit of 0 returns no memories.
  EXPECT_EQ(recall({1.0f, 0.0f}, 0), (std::vector<std::string>{}));
}

TEST_F(Search, EqualScoresKeepTheReadingOrder) {
  add("low", {0.0f, 1.0f});
  add("first tie", {2.0f, 2.0f});
  add("second tie", {1.0f, 1.0f});
  add("best", {1.0f, 0.2f});
  add("third tie", {0.5f, 0.5f});
  // The three ties all score about 0.707 and best about 0.98. Ties keep the order in which rows
  // were read.
  EXPECT_EQ(recall({1.0f, 0.0f}, 3), (std::vector<std::string>{"best", "first tie", "second tie"}));
  EXPECT_EQ(recall({1.0f, 0.0f}, 5),
            (std::vector<std::string>{"best", "first tie", "second tie", "third tie", "low"}));
}

TEST_F(Search, MismatchedLengthsZeroVectorsAndNonNumbersRankByTheirScore) {
  add("negative", {-1.0f, 0.2f});
  // A vector of the wrong length scores 0 like the zero vector, rather than failing.
  add("wrong length", {1.0f, 0.0f, 0.0f});
  add("all zero", {0.0f, 0.0f});
  add("empty", std::vector<float>{});
  add("positive", {1.0f, 1.0f});
  // Infinite components give a NaN score: ranked after every number.
  add("not a number", {std::numeric_limits<float>::infinity(), 1.0f});
  EXPECT_EQ(recall({1.0f, 0.0f}, 10),
            (std::vector<std::string>{"positive", "wrong length", "all zero", "empty", "negative", "not a number"}));
  // Against a zero query every number scores 0, so reading order decides. The NaN row still ranks
  // last and falls outside the limit.
  EXPECT_EQ(recall({0.0f, 0.0f}, 3), (std::vector<std::string>{"negative", "wrong length", "all zero"}))
      << "a zero query scores everything 0";
}

TEST_F(Search, ReadsTheCandidatesWithTheirOwnQueryText) {
  std::vector<std::string> traced;
  {
    // The pool hands this (then idle) connection to the search.
    auto conn = db->acquire();
    ASSERT_TRUE(conn.ok());
    // The trace callback records the SQL text of each statement run on this connection. The
    // connection is released at block end, so the search reuses it.
    sqlite3_trace_v2(
        (*conn.value()).handle(), SQLITE_TRACE_STMT,
        [](unsigned, void* context, void* statement, void*) {
          if (const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement))) {
            static_cast<std::vector<std::string>*>(context)->emplace_back(sql);
          }
          return 0;
        },
        &traced);
  }
  recall({1.0f});
  // The candidates are filtered in SQL: by conversation, non-null embedding and active flag. The
  // expected text includes the query's own line breaks and indentation.
  const std::string expected =
      "SELECT id, content, embedding, conversation_id, source_message_id, created_at, last_message_index, is_active \n"
      "             FROM memories \n"
      "             WHERE conversation_id = ? AND embedding IS NOT NULL AND is_active = 1";
  EXPECT_NE(std::find(traced.begin(), traced.end(), expected), traced.end()) << ::testing::PrintToString(traced);
}

TEST_F(Search, ReturnsWholeRecordsAndAcceptsBytesAfterTheFloats) {
  Bytes longer = encode_embedding(std::vector<float>{1.0f, 0.0f});
  // A byte after the floats is tolerated, and the returned record keeps it.
  longer.push_back(0x7F);
  add("with trailing byte", longer);
  auto found = db->search_memories_in_conversation(conversation, std::vector<float>{1.0f, 0.0f}, 3);
  ASSERT_TRUE(found.ok()) << found.message();
  ASSERT_EQ(found.value().size(), 1u);
  auto stored = db->get_memories(conversation);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(db::to_json(found.value()[0]), db::to_json(stored.value()[0]));
  EXPECT_EQ(found.value()[0].embedding, longer);
}

TEST_F(Search, OneUndecodableCandidateFailsTheWholeSearch) {
  add("fine", {1.0f, 0.0f});
  // This blob cannot be decoded. That fails the search even with limit 0 and even though the other
  // two rows decode.
  add("cut short", Bytes{0x02, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x80, 0x3F});
  add("also fine", {0.0f, 1.0f});
  for (std::size_t limit : {0u, 3u}) {
    auto found = db->search_memories_in_conversation(conversation, std::vector<float>{1.0f, 0.0f}, limit);
    ASSERT_FALSE(found.ok()) << limit;
    // rfind(…, 0) == 0 checks the prefix. The message must also carry detail after it.
    EXPECT_EQ(found.message().rfind("Failed to deserialize embedding: ", 0), 0u) << found.message();
    EXPECT_GT(found.message().size(), std::string("Failed to deserialize embedding: ").size());
  }
}

TEST_F(Search, AnEmbeddingStoredAsTextFailsTheSearchLikeAnyUnreadableRow) {
  add("fine", {1.0f, 0.0f});
  auto conn = db->acquire();
  ASSERT_TRUE(conn.ok());
  // The embedding is stored as TEXT. It passes the NOT NULL filter, so it fails like any
  // unreadable candidate.
  ASSERT_TRUE((*conn.value())
                  .execute("INSERT INTO memories (id, content, embedding, conversation_id, created_at) "
                           "VALUES ('t', 'text', 'not bytes', ?, 1)",
                           conversation)
                  .ok());
  auto found = db->search_memories_in_conversation(conversation, std::vector<float>{1.0f, 0.0f}, 3);
  ASSERT_FALSE(found.ok());
  EXPECT_NE(found.message().find("embedding"), std::string::npos) << found.message();
}

TEST_F(Search, BrokenBlobsOutsideTheCandidatesDoNotMatter) {
  add("fine", {1.0f, 0.0f});
  // Broken blobs excluded by the SQL filter are never decoded, so they cannot fail the search.
  add("switched off and broken", Bytes{1, 2, 3}, false);
  const std::string other = make_conversation();
  add("elsewhere and broken", Bytes{1, 2, 3}, true, &other);
  EXPECT_EQ(recall({1.0f, 0.0f}), (std::vector<std::string>{"fine"}));
}

TEST_F(Search, AConversationWithoutMemoriesRecallsNothing) {
  EXPECT_EQ(recall({1.0f, 0.0f}), (std::vector<std::string>{}));
  // An empty query with no candidates also succeeds, with an empty list.
  EXPECT_EQ(recall({}), (std::vector<std::string>{}));
}

}  // namespace
}  // namespace quillo::memory
