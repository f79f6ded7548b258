// Saving a key on a session without any keyring service (run on a private
// bus of no_keyring_session.conf, which can start no service): the failure
// says what to do, and nothing is stored.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "db/credential_store.h"
#include "db/database.h"
#include "test_support.h"

namespace quillo::db {
namespace {

TEST(NoKeyringService, SavingAKeyFailsWithActionableWordsAndStoresNothing) {
  ASSERT_NE(std::getenv("QUILLO_NO_KEYRING_SESSION"), nullptr) << "run through ctest, on the private bus";
  testing::TempDir dir;
  auto db = Database::open(dir.file("quillo.db"), {}, std::make_shared<SecretServiceStore>("no-keyring-test"));
  ASSERT_TRUE(db.ok()) << db.message();

  auto saved = db.value()->save_api_key("openai", "sk-never-stored");
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.message(), "Failed to seal the API key: " + std::string(kNoKeyringService));

  auto read = db.value()->get_api_key("openai");
  ASSERT_TRUE(read.ok()) << read.message();
  EXPECT_FALSE(read.value().has_value()) << "nothing was stored";
  testing::RawDb raw(dir.file("quillo.db"));
  EXPECT_EQ(raw.query("SELECT COUNT(*) FROM api_keys"), (testing::Rows{{"0"}}));
}

}  // namespace
}  // namespace quillo::db
