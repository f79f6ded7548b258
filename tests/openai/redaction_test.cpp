#include "openai/redaction.h"

#include <gtest/gtest.h>

#include <string>


namespace quillo::openai {
namespace {

constexpr const char* kKey = "sk-proj-Zq8vX3LmN4pR7tY2wB6cD9fH1jK5";

// The first run of SecretMask::kFragmentLength bytes of `key` found in
// `text`, or "" when there is none.
std::string leaked_run(const std::string& text, const std::string& key) {
  for (std::size_t i = 0; i + SecretMask::kFragmentLength <= key.size(); ++i) {
    std::string run = key.substr(i, SecretMask::kFragmentLength);
    if (text.find(run) != std::string::npos) return run;
  }
  return "";
}

TEST(SecretMask, HidesTheKeyItsPiecesBearerCredentialsAndSkTokens) {
  const std::string key = kKey;
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"Incorrect API key provided: " + key + ".", "Incorrect API key provided: ***."},
      // OpenAI's own shortened form: the first characters, stars, the last four.
      {"Incorrect API key provided: sk-proj-****jK5. You can find your API key at https://platform.openai.com/account/api-keys.",
       "Incorrect API key provided: ***. You can find your API key at https://platform.openai.com/account/api-keys."},
      {"Incorrect API key provided: sk-ab****\xE2\x80\xA6wxyz.", "Incorrect API key provided: ***."},
      // Another credential a gateway echoes, in any letter case.
      {"authorization: bearer other-token-123\nnext line", "authorization: bearer ***\nnext line"},
      {"{\"Authorization\":\"Bearer abc.def/ghi=\"}", "{\"Authorization\":\"Bearer ***\"}"},
      // A piece of the key without its prefix, and pieces cut out of it.
      {"key ends in ...vX3LmN4pR7", "key ends in ...***"},
      {"first Zq8vX3 then tY2wB6cD", "first *** then ***"},
      // Not credentials: words containing "sk-", short runs, the word bearer.
      {"a task-based plan, risk-free", "a task-based plan, risk-free"},
      {"pR7 and jK5 are too short", "pR7 and jK5 are too short"},
      {"Bearer", "Bearer"},
      {"the bearer of bad news", "the bearer *** bad news"},
      {"", ""},
  };
  SecretMask mask(key);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string masked = mask.apply(c.text);
    EXPECT_EQ(masked, c.expected);
    EXPECT_EQ(leaked_run(masked, key), "");
  }
}

TEST(SecretMask, NeverCutsACharacterInTwo) {
  // A key with multi-byte characters (the page sends any text to the key
  // test): the hidden stretch takes whole characters only.
  const std::string key = "\xC3\xA9t\xC3\xA9-key-\xE2\x82\xAC\xE2\x82\xAC";
  SecretMask mask(key);
  std::string masked = mask.apply("x\xC3\xA9" "t\xC3\xA9-key-\xE2\x82\xAC" "y");
  EXPECT_EQ(masked, "x***y");
  // A run that begins inside a character of the text.
  SecretMask tail_mask("\xA9-key-z");
  EXPECT_EQ(tail_mask.apply("ab\xC3\xA9-key-zz"), "ab***z");
}

TEST(SecretMask, AShortKeyIsHiddenWhole) {
  SecretMask mask("k3y");
  EXPECT_EQ(mask.apply("bad key k3y given"), "bad key *** given");
  SecretMask none("");
  EXPECT_EQ(none.apply("nothing to hide"), "nothing to hide");
}

TEST(SecretMask, IsLinearOnLargeText) {
  // A megabyte of key-like text: every byte is looked at a bounded number
  // of times, so this finishes at once rather than quadratically.
  std::string text;
  while (text.size() < (1u << 20)) text += std::string(kKey) + " sk-" + std::string(64, 'a') + " Bearer x ";
  std::string masked = SecretMask(kKey).apply(text);
  EXPECT_EQ(leaked_run(masked, kKey), "");
  EXPECT_EQ(masked.find("sk-a"), std::string::npos);
}

}  // namespace
}  // namespace quillo::openai
