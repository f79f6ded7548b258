// Recall over one large conversation, against reading the same blobs.
//
// One conversation holds 10,000 active memories with 1,536-component
// embeddings (unit-length vectors, as the embedding model returns them).
// `search_memories_in_conversation` (read, decode, score, keep the best 3) is
// measured against a baseline that runs the same candidate query and only
// fetches each embedding blob from SQLite, in interleaved rounds of the same
// run. Reported: the best round of each, and the median over rounds of the
// ratio of each round's pair (neighbours in time, so a busy machine slows
// both alike); the latter is the figure to compare with the 1.3 goal.
//
//   recall_bench [rounds]
#include <sqlite3.h>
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
#include "db/embedding_blob.h"

namespace {

// Each memory's embedding holds 1,536 four-byte floats, so the blobs of one conversation come to
// about 58.7 MiB.
constexpr int kMemories = 10000;
constexpr std::size_t kDimensions = 1536;

// Column 2 is the embedding blob that read_blobs reads, and parameter 1 is the conversation id.
constexpr const char* kCandidates =
    "SELECT id, content, embedding, conversation_id, source_message_id, created_at, last_message_index, is_active \n"
    "             FROM memories \n"
    "             WHERE conversation_id = ? AND embedding IS NOT NULL AND is_active = 1";

// Each timed result is stored here, and because the store is volatile the measured work cannot be
// dropped as unused.
volatile std::size_t sink;

// Draws each component from a standard normal distribution, then divides by the Euclidean norm so
// the vector has length 1, like the stored embeddings.
std::vector<float> unit_vector(std::mt19937& random) {
  std::normal_distribution<float> normal;
  std::vector<float> v(kDimensions);
  float norm = 0;
  for (float& x : v) {
    x = normal(random);
    norm += x * x;
  }
  norm = std::sqrt(norm);
  for (float& x : v) x /= norm;
  return v;
}

// Any setup or query error ends the run with status 1 and a message on stderr.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "recall_bench: %s\n", what.c_str());
  std::exit(1);
}

// IS NOT, unlike !=, also matches rows whose conversation_id is NULL, so pinned memories with no
// conversation count as being elsewhere. Column 2 is still the blob.
constexpr const char* kPinnedElsewhere =
    "SELECT id, content, embedding, conversation_id, source_message_id, created_at, last_message_index, is_active, "
    "is_pinned FROM memories "
    "WHERE is_pinned = 1 AND is_active = 1 AND embedding IS NOT NULL AND conversation_id IS NOT ?";

// All 10,000 rows are written in one transaction. The seed is part of each id, so a second fill
// with another seed does not collide with the first. last_message_index is i*20+19: row 0 gets 19
// and row 1 gets 39.
void fill(quillo::db::Database& db, const std::string& conversation, int pinned = 0, unsigned seed = 42) {
  auto conn = db.acquire();
  if (!conn) fail(conn.message());
  auto& c = *conn.value();
  auto tx = quillo::db::Transaction::begin(c);
  // If begin or an insert fails, fail exits before commit, so a partial fill is never committed.
  if (!tx) fail(tx.message());
  std::mt19937 random(seed);
  for (int i = 0; i < kMemories; ++i) {
    auto vector = unit_vector(random);
    auto inserted = c.execute(
        "INSERT INTO memories (id, content, embedding, conversation_id, created_at, last_message_index, is_active, "
        "is_pinned) VALUES (?, ?, ?, ?, ?, ?, 1, ?)",
        "memory-" + std::to_string(seed) + "-" + std::to_string(i),
        "The user decided on option " + std::to_string(i) + " after comparing prices and dates.",
        quillo::db::encode_embedding(vector), conversation, 1700000000 + i, i * 20 + 19, pinned);
    if (!inserted) fail(inserted.message());
  }
  auto committed = tx.value().commit();
  if (!committed) fail(committed.message());
}

// The least any recall must do: run the candidate query and fetch every blob.
std::size_t read_blobs(quillo::db::Database& db, const std::string& conversation, const char* sql = kCandidates) {
  // The connection stays held until the function returns, covering prepare, step and finalize.
  auto conn = db.acquire();
  if (!conn) fail(conn.message());
  sqlite3* handle = (*conn.value()).handle();
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(handle, sql, -1, &stmt, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(handle));
  // SQLITE_STATIC is enough here because the conversation string outlives the statement, which is
  // finalized before return.
  sqlite3_bind_text(stmt, 1, conversation.c_str(), -1, SQLITE_STATIC);
  std::size_t total = 0;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, 2));
    const int size = sqlite3_column_bytes(stmt, 2);
    // Adding the blob's last byte forces its contents to be read, not just its length.
    total += static_cast<std::size_t>(size) + (size > 0 ? bytes[size - 1] : 0);
  }
  sqlite3_finalize(stmt);
  return total;
}

// Fails unless exactly 3 memories come back. It returns the first one's content length only as a
// value to store in sink.
std::size_t recall(quillo::db::Database& db, const std::string& conversation, const std::vector<float>& query) {
  auto found = db.search_memories_in_conversation(conversation, query, 3);
  if (!found) fail(found.message());
  if (found.value().size() != 3) fail("expected 3 memories");
  return found.value().front().content.size();
}

// Expects 6 results, 3 from the conversation and 3 pinned from elsewhere, per the limits of 3 and
// 3 passed below.
std::size_t recall_with_pinned(quillo::db::Database& db, const std::string& conversation,
                               const std::vector<float>& query) {
  // A floor of -1 lets every pinned memory compete, the most work the rule can cost.
  auto found = db.recall_memories(conversation, query, 3, 3, -1.0f);
  if (!found) fail(found.message());
  if (found.value().size() != 6) fail("expected 6 memories");
  return found.value().back().memory.content.size();
}

// Times one call of work and stores its result in sink, so the call is kept.
template <class Work>
double seconds_of(Work work) {
  auto start = std::chrono::steady_clock::now();
  sink = work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  // A missing or non-numeric argument makes atoi give 0, and max raises that to 1 round.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  std::string folder = (std::filesystem::temp_directory_path() / "quillo-recall-bench-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in folder's own buffer, so folder names the folder it actually
  // created.
  if (mkdtemp(folder.data()) == nullptr) fail("cannot create a temporary folder");

  {
    // The database lives inside this block, so it is destroyed before remove_all deletes its
    // folder.
    auto opened = quillo::db::Database::open((std::filesystem::path(folder) / "bench.db").string());
    if (!opened) fail(opened.message());
    auto& db = *opened.value();
    auto conversation = db.create_conversation("Recall benchmark");
    if (!conversation) fail(conversation.message());
    const std::string id = conversation.value().id;
    fill(db, id);
    // Seed 7 differs from fill's seed 42, so the query is not one of the stored vectors.
    std::mt19937 random(7);
    const auto query = unit_vector(random);

    // One unmeasured pass each, so both start from the same warm caches.
    sink = read_blobs(db, id);
    // The result count is checked here too, so a bad setup fails before any timing.
    sink = recall(db, id, query);
    double best_read = 1e9, best_recall = 1e9;
    std::vector<double> paired;
    for (int round = 0; round < rounds; ++round) {
      const double read = seconds_of([&] { return read_blobs(db, id); });
      const double searched = seconds_of([&] { return recall(db, id, query); });
      best_read = std::min(best_read, read);
      best_recall = std::min(best_recall, searched);
      // Each ratio compares a search with the read right before it, so a machine slowdown during a
      // round affects both sides alike.
      paired.push_back(searched / read);
    }
    std::sort(paired.begin(), paired.end());
    // With 15 rounds the median is element 7. With 4 rounds it is the mean of elements 1 and 2.
    const double median = paired.size() % 2 == 1 ? paired[paired.size() / 2]
                                                 : (paired[paired.size() / 2 - 1] + paired[paired.size() / 2]) / 2;

    // Counts 8 bytes per blob beyond the 4-byte floats: 10,000 × 6,152 bytes ≈ 58.7 MiB.
    const double megabytes = kMemories * (8.0 + 4.0 * kDimensions) / (1024.0 * 1024.0);
    std::printf("one conversation: %d active memories x %zu dimensions (%.1f MiB of blobs); best of %d rounds\n",
                kMemories, kDimensions, megabytes, rounds);
    std::printf("%-44s %9.3f ms\n", "read the blobs (baseline)", best_read * 1e3);
    std::printf("%-44s %9.3f ms\n", "search_memories_in_conversation (limit 3)", best_recall * 1e3);
    std::printf("ratio search / read, best rounds: %.2f\n", best_recall / best_read);
    std::printf("ratio search / read, median of paired rounds: %.2f\n", median);

    // The same conversation, and 10,000 pinned memories in another one.
    auto elsewhere = db.create_conversation("Pinned elsewhere");
    if (!elsewhere) fail(elsewhere.message());
    // Pinned set to 1 and seed 43 give 10,000 pinned memories whose ids and vectors differ from
    // the first set.
    fill(db, elsewhere.value().id, 1, 43);
    // The baseline for a full recall is the own candidates read plus the pinned-elsewhere read,
    // each on its own acquired connection.
    auto read_both = [&] { return read_blobs(db, id) + read_blobs(db, id, kPinnedElsewhere); };
    sink = read_both();
    // One untimed pass of each second-phase workload warms caches before the timed rounds.
    sink = recall_with_pinned(db, id, query);
    double best_both = 1e9, best_turn = 1e9;
    std::vector<double> turn_pairs;
    for (int round = 0; round < rounds; ++round) {
      const double read = seconds_of(read_both);
      const double recalled = seconds_of([&] { return recall_with_pinned(db, id, query); });
      best_both = std::min(best_both, read);
      best_turn = std::min(best_turn, recalled);
      turn_pairs.push_back(recalled / read);
    }
    std::sort(turn_pairs.begin(), turn_pairs.end());
    // Same median rule as above, applied to the second phase's ratios.
    const double turn_median = turn_pairs.size() % 2 == 1
                                   ? turn_pairs[turn_pairs.size() / 2]
                                   : (turn_pairs[turn_pairs.size() / 2 - 1] + turn_pairs[turn_pairs.size() / 2]) / 2;
    std::printf("\nplus %d pinned memories in another conversation\n", kMemories);
    std::printf("%-44s %9.3f ms\n", "read both sets of blobs (baseline)", best_both * 1e3);
    std::printf("%-44s %9.3f ms\n", "recall_memories (own 3 + pinned 3)", best_turn * 1e3);
    std::printf("ratio recall / read, best rounds: %.2f\n", best_turn / best_both);
    std::printf("ratio recall / read, median of paired rounds: %.2f\n", turn_median);
  }
  // The error_code overload keeps a failed cleanup from throwing, so the run still ends with 0.
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return 0;
}
