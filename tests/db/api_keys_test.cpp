// The sealed API key store, from the Database operations to the commands,
// against a real SQLite file and a real Secret Service (gnome-keyring in the
// private session of scripts/with-session.sh). Each test uses its own
// credential-store entry, so tests running in parallel never share a key and
// a developer's own keyring is never touched.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "app/key_commands.h"
#include "app/storage_commands.h"
#include "common/utf8.h"
#include "app/router.h"
#include "app/runtime.h"
#include "common/ids.h"
#include "db/credential_store.h"
#include "db/database.h"
#include "db/key_sealing.h"
#include "test_support.h"

namespace quillo::db {
namespace {

using testing::RawDb;
using testing::TempDir;
using testing::read_bytes;
using json = nlohmann::ordered_json;

// The failure text shown when the tests run outside the private session.
const char* kNotInSession =
    "needs the private Secret Service of scripts/with-session.sh (run: scripts/with-session.sh ctest ...)";

// Only the variable's presence counts, not its value.
bool in_test_session() { return std::getenv("QUILLO_IN_TEST_SESSION") != nullptr; }

// A key like the ones providers issue, random so that its text cannot be in a
// file by chance.
std::string random_key() {
  // 62 characters, matching the distribution's range of 0 to 61.
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  std::uniform_int_distribution<int> pick(0, 61);
  std::string key = "sk-proj-";
  // 48 random characters after the 8-character prefix make a 56-character key.
  for (int i = 0; i < 48; ++i) key += alphabet[pick(device)];
  return key;
}

// Every `width`-byte piece of `secret` that occurs in `haystack`.
std::vector<std::string> pieces_found(const std::string& haystack, const std::string& secret, std::size_t width = 8) {
  std::vector<std::string> found;
  // Slides a window one byte at a time: a 56-byte key with width 8 gives 49 pieces to look for. A
  // secret shorter than the width gives none.
  for (std::size_t i = 0; i + width <= secret.size(); ++i) {
    std::string piece = secret.substr(i, width);
    if (haystack.find(piece) != std::string::npos) found.push_back(piece);
  }
  return found;
}

std::string file_text(const std::filesystem::path& path) {
  // A missing file counts as empty, so an absent journal or WAL file adds nothing.
  if (!std::filesystem::exists(path)) return {};
  auto bytes = read_bytes(path.string());
  return std::string(bytes.begin(), bytes.end());
}

// The database file and whatever journal SQLite left beside it.
std::string database_bytes(const std::string& file) {
  // The journal and WAL files may hold old page contents, so they are searched along with the
  // database.
  return file_text(file) + file_text(file + "-journal") + file_text(file + "-wal");
}

std::string unique_entry() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // Suite name, test name and process id together give each test its own keyring entry, even when
  // tests run in parallel processes.
  return std::string("test-") + info->test_suite_name() + "-" + info->name() + "-" + std::to_string(getpid());
}

// A credential store that is there but misbehaves in one chosen way.
class BrokenStore final : public CredentialStore {
 public:
  // NoAnswer fails the lookup itself. CannotKeep reports no key, so a save has to make a new one
  // and store it, and store always refuses. WrongSizeKey hands back 16 bytes, which the expected
  // message says is the wrong size.
  enum class Fault { NoAnswer, CannotKeep, WrongSizeKey };
  explicit BrokenStore(Fault fault) : fault_(fault) {}

  Result<StorageKeyLookup> load(Prompting) override {
    switch (fault_) {
      case Fault::NoAnswer: return make_error("the credential store did not give the storage key: no answer");
      case Fault::CannotKeep: return StorageKeyLookup::absent();
      case Fault::WrongSizeKey: return StorageKeyLookup::found(Bytes(16, 1));
    }
    // Reached only with a value outside the three enumerators.
    return make_error("unreachable");
  }
  Result<void> store(const Bytes&) override {
    return make_error("the credential store did not keep the storage key: refused");
  }

 private:
  Fault fault_;
};

class ApiKeyStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_FAIL returns from SetUp, so store_ stays null and TearDown clears nothing.
    if (!in_test_session()) GTEST_FAIL() << kNotInSession;
    store_ = std::make_shared<SecretServiceStore>(unique_entry());
    db_ = open(store_);
  }
  void TearDown() override {
    if (store_) {
      // Removes this test's storage key from the keyring so no entry outlives the test.
      EXPECT_TRUE(store_->clear().ok());
    }
  }

  std::unique_ptr<Database> open(std::shared_ptr<CredentialStore> store) {
    auto db = Database::open(file(), {}, std::move(store));
    EXPECT_TRUE(db.ok()) << db.message();
    // On failure the EXPECT above has already failed the test, and a null pointer is returned.
    return db.ok() ? std::move(db).value() : nullptr;
  }

  std::string file() const { return dir_.file("quillo_default.db"); }

  // An error is returned as "<error>", so comparisons fail visibly instead of crashing; nullopt
  // means the provider has no row.
  std::optional<std::string> get(Database& db, const std::string& provider) {
    auto key = db.get_api_key(provider);
    EXPECT_TRUE(key.ok()) << key.message();
    return key.ok() ? key.value() : std::optional<std::string>("<error>");
  }

  TempDir dir_;
  std::shared_ptr<SecretServiceStore> store_;
  std::unique_ptr<Database> db_;
};

TEST_F(ApiKeyStoreTest, SavedKeyIsSealedAndReadBack) {
  const std::string key = random_key();
  ASSERT_TRUE(db_->save_api_key("openai", key).ok());
  EXPECT_EQ(get(*db_, "openai"), key);

  RawDb raw(file());
  const std::string stored = raw.scalar("SELECT encrypted_key FROM api_keys WHERE provider = 'openai'");
  // The stored value begins with kSealedKeyPrefix and does not contain the plain key.
  EXPECT_TRUE(stored.starts_with(kSealedKeyPrefix)) << "stored form is not sealed";
  EXPECT_EQ(stored.find(key), std::string::npos);

  // The storage key was made on this first save and lives in the Secret
  // Service: a fresh store object on the same entry (as after a restart)
  // reads the key back, and its bytes are nowhere in the database file.
  auto kept = store_->load(Prompting::Never);
  // Prompting::Never is enough here because the test session's keyring is unlocked; the key must
  // be exactly kStorageKeySize bytes.
  ASSERT_TRUE(kept.ok()) << kept.message();
  ASSERT_EQ(kept.value().state, StorageKeyLookup::State::Found);
  ASSERT_EQ(kept.value().key.size(), kStorageKeySize);
  const Bytes& storage_key = kept.value().key;
  const std::string file_bytes = database_bytes(file());
  // The storage key's bytes must appear neither in the database file nor in its journal or WAL.
  EXPECT_EQ(std::search(file_bytes.begin(), file_bytes.end(), storage_key.begin(), storage_key.end()),
            file_bytes.end());

  // The first Database is closed before the reopen. unique_entry gives the same name again within
  // this test, so the new store object finds the same key.
  db_.reset();
  auto reopened = open(std::make_shared<SecretServiceStore>(unique_entry()));
  EXPECT_EQ(get(*reopened, "openai"), key);
}

TEST_F(ApiKeyStoreTest, DatabaseFileHoldsNoPieceOfAnySavedKey) {
  const std::string first = random_key();
  const std::string second = random_key();
  ASSERT_TRUE(db_->save_api_key("openai", first).ok());
  ASSERT_TRUE(db_->save_api_key("openai", second).ok());
  // The same key saved under a second provider must not leave plain pieces either.
  ASSERT_TRUE(db_->save_api_key("other", first).ok());
  EXPECT_EQ(get(*db_, "openai"), second);
  // Closing the pooled connections lets SQLite finish writing before the bytes are read.
  db_.reset();  // close every pooled connection
  const std::string bytes = database_bytes(file());
  ASSERT_FALSE(bytes.empty());
  // No 8-byte piece of either key may be in the file, including the first key, which was later
  // replaced.
  EXPECT_EQ(pieces_found(bytes, first), std::vector<std::string>{});
  EXPECT_EQ(pieces_found(bytes, second), std::vector<std::string>{});
}

TEST_F(ApiKeyStoreTest, SecondSaveKeepsIdAndCreatedAt) {
  ASSERT_TRUE(db_->save_api_key("openai", "sk-first").ok());
  RawDb raw(file());
  const std::string id = raw.scalar("SELECT id FROM api_keys");
  // Move the first save into the past so the second one's time is visible.
  raw.exec("UPDATE api_keys SET created_at = 1000, updated_at = 1000");

  const std::int64_t before = unix_seconds_now();
  ASSERT_TRUE(db_->save_api_key("openai", "sk-second").ok());
  const std::int64_t after = unix_seconds_now();

  auto rows = raw.query("SELECT id, provider, created_at, updated_at FROM api_keys");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], id);
  EXPECT_EQ(rows[0][1], "openai");
  EXPECT_EQ(rows[0][2], "1000");
  const std::int64_t updated = std::stoll(rows[0][3]);
  // updated_at must fall between the clock readings taken around the second save.
  EXPECT_GE(updated, before);
  EXPECT_LE(updated, after);
  EXPECT_EQ(get(*db_, "openai"), "sk-second");
}

TEST_F(ApiKeyStoreTest, PlainTextRowIsReadAsIsThenSealedByTheNextSave) {
  const std::string legacy = random_key();
  {
    RawDb raw(file());
    // The value is written without the sealed prefix, so the store must read it as plain text.
    raw.exec("INSERT INTO api_keys (id, provider, encrypted_key, created_at, updated_at) VALUES "
             "('2f1c7a8e-0b5d-4c1e-9a3f-6d2e8b7c4a10', 'openai', '" + legacy + "', 500, 600)");
  }
  // A value without the sealed prefix is answered as it is.
  EXPECT_EQ(get(*db_, "openai"), legacy);
  // A row of another provider in the same page: the replaced value's space
  // is then freed rather than written over.
  ASSERT_TRUE(db_->save_api_key("other", "sk-other").ok());

  // Saving the same key again, as a user re-entering it would.
  ASSERT_TRUE(db_->save_api_key("openai", legacy).ok());
  {
    RawDb raw(file());
    auto rows = raw.query("SELECT id, created_at, encrypted_key FROM api_keys WHERE provider = 'openai'");
    ASSERT_EQ(rows.size(), 1u);
    // The second save updates the row in place: id and created_at are kept, and the value is now
    // sealed.
    EXPECT_EQ(rows[0][0], "2f1c7a8e-0b5d-4c1e-9a3f-6d2e8b7c4a10");
    EXPECT_EQ(rows[0][1], "500");
    EXPECT_TRUE(rows[0][2].starts_with(kSealedKeyPrefix));
  }
  EXPECT_EQ(get(*db_, "openai"), legacy);
  // Closed so the bytes checked below are final.
  db_.reset();
  // The plain text it replaced is gone from the file, not left in freed space.
  EXPECT_EQ(pieces_found(database_bytes(file()), legacy), std::vector<std::string>{});
}

TEST_F(ApiKeyStoreTest, ProviderNamesAreCaseSensitive) {
  EXPECT_EQ(get(*db_, "openai"), std::nullopt);
  ASSERT_TRUE(db_->save_api_key("OpenAI", "sk-upper").ok());
  EXPECT_EQ(get(*db_, "openai"), std::nullopt);
  ASSERT_TRUE(db_->save_api_key("openai", "sk-lower").ok());
  EXPECT_EQ(get(*db_, "OpenAI"), "sk-upper");
  EXPECT_EQ(get(*db_, "openai"), "sk-lower");
  RawDb raw(file());
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM api_keys"), "2");
}

TEST_F(ApiKeyStoreTest, KeySealedUnderAnotherStorageKeyFailsToRead) {
  ASSERT_TRUE(db_->save_api_key("openai", "sk-under-the-old-key").ok());
  // A new storage key replaces the old one in the keyring, so the value sealed under the old key
  // can no longer be opened.
  auto replacement = make_storage_key();
  ASSERT_TRUE(replacement.ok());
  ASSERT_TRUE(store_->store(replacement.value()).ok());

  auto read = db_->get_api_key("openai");
  // The streamed text is built only when the assertion fails, that is when the read succeeded, so
  // value() is called only on a success.
  ASSERT_FALSE(read.ok()) << "read back: " << read.value().value_or("<none>");
  EXPECT_EQ(read.message(),
            "Failed to unseal the API key: the stored key is damaged or was sealed under another storage key");
}

TEST_F(ApiKeyStoreTest, SealedKeyWithoutItsStorageKeyFailsToRead) {
  ASSERT_TRUE(db_->save_api_key("openai", "sk-lost").ok());
  // Clearing the entry leaves a sealed value with no storage key to open it.
  ASSERT_TRUE(store_->clear().ok());
  auto read = db_->get_api_key("openai");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.message(), "Failed to unseal the API key: the credential store holds no storage key");
}

TEST_F(ApiKeyStoreTest, BrokenCredentialStoreWritesNothing) {
  ASSERT_TRUE(db_->save_api_key("openai", "sk-sealed-before").ok());
  RawDb raw(file());
  // This snapshot of every row is compared after each failed save.
  const auto before = raw.query("SELECT * FROM api_keys");

  struct Case {
    BrokenStore::Fault fault;
    const char* message;
  };
  const std::vector<Case> cases = {
      {BrokenStore::Fault::NoAnswer,
       "Failed to seal the API key: the credential store did not give the storage key: no answer"},
      {BrokenStore::Fault::CannotKeep,
       "Failed to seal the API key: the credential store did not keep the storage key: refused"},
      {BrokenStore::Fault::WrongSizeKey, "Failed to seal the API key: the storage key has the wrong size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Each fault gets a fresh Database on the same file, next to the working one in db_.
    auto broken = open(std::make_shared<BrokenStore>(c.fault));
    // Both the update of an existing row and the insert of a new one must fail before anything is
    // written.
    for (const char* provider : {"openai", "new-provider"}) {
      auto saved = broken->save_api_key(provider, "sk-must-not-be-written");
      ASSERT_FALSE(saved.ok());
      EXPECT_EQ(saved.message(), c.message);
    }
    EXPECT_EQ(raw.query("SELECT * FROM api_keys"), before);

    // Reading the existing sealed row needs the storage key too, so it fails.
    auto read = broken->get_api_key("openai");
    ASSERT_FALSE(read.ok());
    EXPECT_TRUE(read.message().starts_with("Failed to unseal the API key: ")) << read.message();
    // Nothing to unseal: an absent key is still just absent.
    auto absent = broken->get_api_key("never-saved");
    ASSERT_TRUE(absent.ok()) << absent.message();
    EXPECT_EQ(absent.value(), std::nullopt);
  }
  // The working Database still reads the original key, so the failed attempts changed nothing.
  EXPECT_EQ(get(*db_, "openai"), "sk-sealed-before");
}

// ---- The commands ----

class KeyCommandsTest : public ApiKeyStoreTest {
 protected:
  void SetUp() override {
    ApiKeyStoreTest::SetUp();
    // A fatal failure in the base SetUp, such as running outside the session, skips starting the
    // commands.
    if (HasFatalFailure()) return;
    start(store_);
  }
  void TearDown() override {
    // The router goes first, since its context holds a raw pointer to the runtime; the keyring is
    // then cleared by the base TearDown.
    router_.reset();
    runtime_.reset();
    ApiKeyStoreTest::TearDown();
  }

  // Tears down any earlier router, runtime and Database, then rebuilds them around the given
  // store, so a test can swap in a broken store partway through.
  void start(std::shared_ptr<CredentialStore> store) {
    router_.reset();
    runtime_.reset();
    db_.reset();
    runtime_ = std::make_unique<app::Runtime>(2);
    app::CommandContext context;
    // The same store serves both the locked Database and the keyring access the commands use.
    context.state.db = app::DatabaseLock::make(open(store), *runtime_);
    context.state.keyring = app::KeyringAccess::make(std::move(store), *runtime_);
    context.runtime = runtime_.get();
    router_ = std::make_unique<app::Router>(std::move(context));
    app::register_key_commands(*router_);
    app::register_storage_commands(*router_);
  }

  // Invokes a command and blocks until its callback fulfils the promise, or until 30 seconds pass,
  // in which case the test fails with "no answer".
  app::CommandOutcome call(const std::string& command, const json& args) {
    std::promise<app::CommandOutcome> answer;
    auto future = answer.get_future();
    // Dumping and parsing converts the ordered JSON into the plain nlohmann::json the router
    // takes.
    router_->invoke(command, nlohmann::json::parse(args.dump()),
                    [&answer](app::CommandOutcome outcome) { answer.set_value(std::move(outcome)); });
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << command << " did not answer";
      return make_error("no answer");
    }
    return future.get();
  }

  // Runs `command` with stdout captured; returns what it wrote.
  std::string call_logged(const std::string& command, const json& args, app::CommandOutcome* outcome) {
    ::testing::internal::CaptureStdout();
    *outcome = call(command, args);
    // The command's log lines go to stdout, so capturing it shows exactly what was logged.
    return ::testing::internal::GetCapturedStdout();
  }

  std::unique_ptr<app::Runtime> runtime_;
  std::unique_ptr<app::Router> router_;
};

TEST_F(KeyCommandsTest, SaveTrimsLogsLengthOnlyAndGetAnswersTheKey) {
  const std::string key = random_key();
  app::CommandOutcome saved = make_error("not run");
  const std::string log =
      call_logged("save_api_key", {{"provider", "openai"}, {"key", " " + key + "\n"}}, &saved);
  ASSERT_TRUE(saved.ok()) << saved.message();
  EXPECT_EQ(saved.value(), json(nullptr));
  // The log gives the provider and the trimmed length, never the key itself.
  EXPECT_EQ(log, "[DEBUG] Saving API key for provider: openai\n"
                 "[DEBUG] Key length: " + std::to_string(key.size()) + " chars (after trim)\n"
                 "[DEBUG] API key saved successfully\n");

  app::CommandOutcome read = make_error("not run");
  const std::string read_log = call_logged("get_api_key", {{"provider", "openai"}}, &read);
  ASSERT_TRUE(read.ok()) << read.message();
  EXPECT_EQ(read.value(), json(key));
  // A read logs nothing.
  EXPECT_EQ(read_log, "");

  // Provider names are matched with case, so "OpenAI" has no key and the answer is null.
  auto absent = call("get_api_key", {{"provider", "OpenAI"}});
  ASSERT_TRUE(absent.ok()) << absent.message();
  EXPECT_EQ(absent.value(), json(nullptr));
}

TEST_F(KeyCommandsTest, TrimsUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    const char* name;
    std::string sent;
    std::string kept;
  };
  const std::vector<Case> cases = {
      {"ASCII spaces, tabs and line breaks", " \t\r\n sk-a \v\f\n", "sk-a"},
      {"no-break space U+00A0", "\u00A0sk-b\u00A0", "sk-b"},
      {"ideographic space U+3000", "\u3000sk-c\u3000", "sk-c"},
      {"line and paragraph separators U+2028/U+2029", "\u2028sk-d\u2029", "sk-d"},
      {"next line U+0085, en quad U+2000, narrow no-break U+202F", "\u0085\u2000sk-e\u202F\u205F", "sk-e"},
      {"inner white space stays", "  sk f\u00A0g\u3000h  ", "sk f\u00A0g\u3000h"},
      {"zero-width space and BOM are not white space", "\u200Bsk-f\uFEFF", "\u200Bsk-f\uFEFF"},
      {"other letters at the ends stay", "\u00E9sk-g\u4E2D", "\u00E9sk-g\u4E2D"},
      {"only white space saves an empty key", " \u3000\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The trim function is checked on its own and then through save_api_key.
    EXPECT_EQ(quillo::trim_unicode_whitespace(c.sent), c.kept);
    app::CommandOutcome saved = make_error("not run");
    const std::string log = call_logged("save_api_key", {{"provider", "openai"}, {"key", c.sent}}, &saved);
    ASSERT_TRUE(saved.ok()) << saved.message();
    EXPECT_NE(log.find("[DEBUG] Key length: " + std::to_string(c.kept.size()) + " chars (after trim)\n"),
              std::string::npos)
        << log;
    auto read = call("get_api_key", {{"provider", "openai"}});
    ASSERT_TRUE(read.ok()) << read.message();
    // Each case overwrites the openai key; a key that was only white space is saved and read back
    // as an empty string.
    EXPECT_EQ(read.value(), json(c.kept));
  }
}

TEST_F(KeyCommandsTest, FailedSaveLogsTheErrorAndAnswersIt) {
  // Restarts the commands on a store that never gives a key, so every save fails.
  start(std::make_shared<BrokenStore>(BrokenStore::Fault::NoAnswer));
  const std::string key = random_key();
  app::CommandOutcome saved = make_error("not run");
  const std::string log = call_logged("save_api_key", {{"provider", "openai"}, {"key", key}}, &saved);
  ASSERT_FALSE(saved.ok());
  const std::string expected =
      "Failed to seal the API key: the credential store did not give the storage key: no answer";
  EXPECT_EQ(saved.message(), expected);
  // The error is logged with the same text the command answers.
  EXPECT_EQ(log, "[DEBUG] Saving API key for provider: openai\n"
                 "[DEBUG] Key length: " + std::to_string(key.size()) + " chars (after trim)\n"
                 "[ERROR] Failed to save API key: " + expected + "\n");
  // A 6-byte window, finer than the file checks use, shows that no part of the key reached the
  // log.
  EXPECT_EQ(pieces_found(log, key, 6), std::vector<std::string>{});
  RawDb raw(file());
  // A failed save leaves the table empty.
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM api_keys"), "0");
}

TEST_F(KeyCommandsTest, ArgumentsAreRequiredStrings) {
  // A missing key argument and a numeric provider are both refused before anything is stored.
  auto missing = call("save_api_key", {{"provider", "openai"}});
  EXPECT_FALSE(missing.ok());
  auto wrong_type = call("get_api_key", {{"provider", 5}});
  EXPECT_FALSE(wrong_type.ok());
  RawDb raw(file());
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM api_keys"), "0");
}

// ---- A keyring that is locked, prompting, or dismissed ----

// Stands in for the Secret Service's unlock prompt: a lookup that may prompt
// waits until the test answers it (Cancel or Unlock); one that may not prompt
// reports the entry as locked at once, as the real store does.
class PromptingStore final : public CredentialStore {
 public:
  // Always hands out the one key it was made with; locking only changes whether and how load
  // answers.
  explicit PromptingStore(Bytes key) : key_(std::move(key)) {}

  Result<StorageKeyLookup> load(Prompting prompting) override {
    // One mutex guards all the state; both condition variables wait on it.
    std::unique_lock guard(mutex_);
    ++loads_;
    // While unlocked, every lookup answers the key at once.
    if (!locked_) return StorageKeyLookup::found(key_);
    // A lookup that may not prompt reports the entry locked at once, without counting a prompt.
    if (prompting == Prompting::Never) return StorageKeyLookup::locked();
    ++prompts_;
    prompt_shown_.notify_all();
    // Waiting releases the mutex, so answer() can run from the test thread.
    answered_.wait(guard, [this] { return answer_.has_value(); });
    const bool unlock = *answer_;
    // The answer is used up, so the next prompt waits for a new one.
    answer_.reset();
    // Cancel leaves the store locked, so the next lookup that may prompt prompts again.
    if (!unlock) return StorageKeyLookup::locked();
    // Unlock stays in effect for later lookups.
    locked_ = false;
    return StorageKeyLookup::found(key_);
  }
  // Only counts the call; the key handed out does not change.
  Result<void> store(const Bytes&) override {
    std::lock_guard guard(mutex_);
    ++stores_;
    return {};
  }

  // prompts_ only grows, so callers pass the running total, 1, 2, 3, and get false if it is not
  // reached within 10 seconds.
  bool wait_for_prompt(int count) {
    std::unique_lock guard(mutex_);
    return prompt_shown_.wait_for(guard, std::chrono::seconds(10), [&] { return prompts_ >= count; });
  }
  void answer(bool unlock) {
    std::lock_guard guard(mutex_);
    answer_ = unlock;
    answered_.notify_all();
  }
  void lock() {
    std::lock_guard guard(mutex_);
    locked_ = true;
  }
  int prompts() {
    std::lock_guard guard(mutex_);
    return prompts_;
  }
  int stores() {
    std::lock_guard guard(mutex_);
    return stores_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable prompt_shown_;
  std::condition_variable answered_;
  Bytes key_;
  bool locked_ = false;
  std::optional<bool> answer_;
  int loads_ = 0;
  int prompts_ = 0;
  int stores_ = 0;
};

class LockedKeyringTest : public KeyCommandsTest {
 protected:
  void SetUp() override {
    // Calls ApiKeyStoreTest::SetUp directly, skipping KeyCommandsTest::SetUp, so the commands
    // start on the prompting store rather than the Secret Service one.
    ApiKeyStoreTest::SetUp();
    if (HasFatalFailure()) return;
    auto key = make_storage_key();
    ASSERT_TRUE(key.ok());
    prompting_ = std::make_shared<PromptingStore>(key.value());
    start(prompting_);
    // This save happens while the store is unlocked. The store already holds a key, so store()
    // must not be called; the store is locked only afterwards.
    auto saved = call("save_api_key", {{"provider", "openai"}, {"key", stored_key_}});
    ASSERT_TRUE(saved.ok()) << saved.message();
    ASSERT_EQ(prompting_->stores(), 0) << "the store already held a storage key";
    prompting_->lock();
  }

  // Starts `command` without waiting for its answer.
  std::future<app::CommandOutcome> start_call(const std::string& command, const json& args) {
    // The promise lives in a shared pointer owned by the callback, so it outlives this function
    // until the command answers.
    auto answer = std::make_shared<std::promise<app::CommandOutcome>>();
    auto future = answer->get_future();
    router_->invoke(command, nlohmann::json::parse(args.dump()),
                    [answer](app::CommandOutcome outcome) { answer->set_value(std::move(outcome)); });
    return future;
  }

  // Set when the fixture is built, before SetUp saves it.
  const std::string stored_key_ = random_key();
  std::shared_ptr<PromptingStore> prompting_;
};

TEST_F(LockedKeyringTest, OtherCommandsAnswerWhileThePromptIsUpAndCancelChangesNothing) {
  RawDb raw(file());
  const auto rows_before = raw.query("SELECT * FROM api_keys");

  auto read = start_call("get_api_key", {{"provider", "openai"}});
  // The first read is now blocked in the prompt.
  ASSERT_TRUE(prompting_->wait_for_prompt(1));
  // The prompt is up: the database is free for everything else.
  auto created = call("create_conversation", {{"title", "while prompting"}});
  ASSERT_TRUE(created.ok()) << created.message();
  auto listed = call("get_conversations", json::object());
  ASSERT_TRUE(listed.ok()) << listed.message();
  EXPECT_EQ(listed.value().size(), 1u);
  // A second read joins the lookup under way instead of a second prompt.
  auto second_read = start_call("get_api_key", {{"provider", "openai"}});
  // The second read is still waiting after 300 ms, and the prompt count stays at 1.
  EXPECT_EQ(second_read.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(prompting_->prompts(), 1);

  // Both reads waiting on the one lookup get the same locked answer.
  prompting_->answer(false);  // Cancel
  for (auto* pending : {&read, &second_read}) {
    ASSERT_EQ(pending->wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto outcome = pending->get();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.message(), "The keyring is locked");
  }

  // A save after a dismissed lookup fails the same way and never makes a
  // new storage key (which would orphan the sealed key).
  app::CommandOutcome saved = make_error("not run");
  std::string log;
  {
    // The save runs on its own thread because call blocks until the command answers, and this
    // thread has to answer the prompt.
    auto save = std::async(std::launch::async, [&] {
      return call_logged("save_api_key", {{"provider", "openai"}, {"key", random_key()}}, &saved);
    });
    ASSERT_TRUE(prompting_->wait_for_prompt(2));
    prompting_->answer(false);
    log = save.get();
  }
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.message(), "The keyring is locked");
  EXPECT_NE(log.find("[ERROR] Failed to save API key: The keyring is locked\n"), std::string::npos) << log;
  // No store() call means no new storage key was made, and the rows are unchanged.
  EXPECT_EQ(prompting_->stores(), 0);
  EXPECT_EQ(raw.query("SELECT * FROM api_keys"), rows_before);

  // Unlocking at the next prompt gives the key that was stored all along.
  auto unlocked = start_call("get_api_key", {{"provider", "openai"}});
  // The third prompt is answered Unlock, and the read gives the key saved in SetUp.
  ASSERT_TRUE(prompting_->wait_for_prompt(3));
  prompting_->answer(true);
  ASSERT_EQ(unlocked.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto outcome = unlocked.get();
  ASSERT_TRUE(outcome.ok()) << outcome.message();
  EXPECT_EQ(outcome.value(), json(stored_key_));
}

TEST_F(LockedKeyringTest, ReadsUnderTheLockNeverPromptAndSayTheKeyringIsLocked) {
  // The operation the provider-calling commands use under the database lock.
  auto db = open(prompting_);
  auto read = db->get_api_key("openai");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.message(), "The keyring is locked");
  auto saved = db->save_api_key("openai", "sk-new");
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.message(), "The keyring is locked");
  // No prompt was shown and nothing was stored.
  EXPECT_EQ(prompting_->prompts(), 0);
  EXPECT_EQ(prompting_->stores(), 0);
  // Nothing sealed to open: a provider without a row is simply absent.
  auto absent = db->get_api_key("never-saved");
  ASSERT_TRUE(absent.ok()) << absent.message();
  EXPECT_EQ(absent.value(), std::nullopt);
}

}  // namespace
}  // namespace quillo::db
