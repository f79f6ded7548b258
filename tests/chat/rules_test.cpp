// The pure rules of a turn: title cleaning, previews, the memory trigger,
// the rate-limit test and the image marker.
#include <gtest/gtest.h>

#include "chat/jobs.h"
#include "chat/streaming.h"
#include "chat/title.h"
#include "chat/triggers.h"
#include "chat/turns.h"

namespace quillo::chat {
namespace {

// Steps run in order: trim whitespace, strip double quotes from both ends (unequal counts too, as
// in Budget), then single quotes, then cut to 50 characters counted as code points. Sixty two-byte
// letters become fifty letters of 100 bytes.
TEST(CleanTitle, TrimsThenDoubleQuotesThenSingleQuotesThenCutsAt50Characters) {
  const std::string fifty_one_letters(51, 'a');
  const std::string e_acute = "\xC3\xA9";  // two bytes, one character
  std::string accented_60;
  for (int i = 0; i < 60; ++i) accented_60 += e_acute;
  std::string accented_50;
  for (int i = 0; i < 50; ++i) accented_50 += e_acute;

  struct Case {
    std::string answer;
    std::string title;
  } cases[] = {
      {"\"Trip to Rome\"", "Trip to Rome"},
      {"\"'Trip to Rome'\"", "Trip to Rome"},
      {"  \n\"Trip to Rome\"\t ", "Trip to Rome"},
      {"\"\"\"Budget\"\"", "Budget"},
      {"\" Trip to Rome \"", " Trip to Rome "},  // spaces inside the quotes stay
      {"'\"Mixed\"'", "\"Mixed\""},            // double quotes come off first, so these stay
      {"\"\"''\"\"", ""},                      // quotes only
      {"'\"'", "\""},
      {"It's Bob's", "It's Bob's"},
      {"", ""},
      {fifty_one_letters, std::string(50, 'a')},
      {accented_60, accented_50},
      {"\xC2\xA0" "Caf\xC3\xA9" "\xE3\x80\x80", "Caf\xC3\xA9"},  // Unicode spaces are trimmed too
  };
  for (const auto& c : cases) EXPECT_EQ(clean_title(c.answer), c.title) << c.answer;
}

// 49 letters plus one four-byte character make exactly 50 code points, so the cut falls after it
// (53 bytes) and never splits its bytes.
TEST(CleanTitle, CutsFiftyCodePointsNeverInsideACharacter) {
  std::string answer = std::string(49, 'x') + "\xF0\x9F\x98\x80" + "tail";  // 49 letters, an emoji, more
  EXPECT_EQ(clean_title(answer), std::string(49, 'x') + "\xF0\x9F\x98\x80");
}

// The count is messages minus the newest index minus one. With the index at 19, 40 messages give
// 20 and start a job, 39 give 19 and do not, and 10 give -10. With no memory the count is the
// message total; an index of INT64_MIN saturates at INT64_MAX instead of wrapping. A memory
// without an index gives no count and no start.
TEST(MemoryTrigger, FollowsTheNewestMemory) {
  auto memory_at = [](std::optional<std::int64_t> index) {
    db::Memory memory;
    memory.last_message_index = index;
    return std::optional<db::Memory>(memory);
  };
  struct Case {
    std::size_t messages;
    std::optional<db::Memory> newest;
    std::optional<std::int64_t> count;
    bool start;
  } cases[] = {
      {2, std::nullopt, 2, false},
      {19, std::nullopt, 19, false},
      {20, std::nullopt, 20, true},
      {22, std::nullopt, 22, true},  // every later turn until a memory exists
      {40, memory_at(19), 20, true},
      {39, memory_at(19), 19, false},
      {10, memory_at(19), -10, false},  // the conversation lost messages
      {500, memory_at(std::nullopt), std::nullopt, false},
      {25, memory_at(-1), 25, true},
      {3, memory_at(INT64_MIN), INT64_MAX, true},  // a damaged index does not wrap around
  };
  for (const auto& c : cases) {
    const MemoryTrigger trigger = decide_memory_trigger(c.messages, c.newest);
    EXPECT_EQ(trigger.count, c.count) << c.messages;
    EXPECT_EQ(trigger.start, c.start) << c.messages;
    EXPECT_EQ(trigger.no_previous_memory, !c.newest.has_value()) << c.messages;
  }
}

// Only a total of exactly two messages, a first exchange, starts a title job.
TEST(TitleTrigger, StartsOnlyAtExactlyTwoMessages) {
  EXPECT_FALSE(starts_title_job(1));
  EXPECT_TRUE(starts_title_job(2));
  EXPECT_FALSE(starts_title_job(3));
  EXPECT_FALSE(starts_title_job(4));
}

// Either "429" or "Too Many Requests" anywhere in the text counts; matching is case-sensitive, so
// the lowercase form does not.
TEST(RateLimit, IsRecognisedByExactCaseSensitiveSubstrings) {
  EXPECT_TRUE(is_rate_limit_failure("Stream error: Invalid status code: 429 Too Many Requests"));
  EXPECT_TRUE(is_rate_limit_failure("Stream error: code 429"));
  EXPECT_TRUE(is_rate_limit_failure("Stream error: Too Many Requests"));
  EXPECT_FALSE(is_rate_limit_failure("Stream error: too many requests"));
  EXPECT_FALSE(is_rate_limit_failure("Stream error: Invalid status code: 500 Internal Server Error"));
  EXPECT_EQ(rate_limit_text(),
            "\xE2\x9A\xA0\xEF\xB8\x8F OpenAI Rate Limit: Too many requests. Please wait 1-2 minutes and try again. "
            "Check your usage at platform.openai.com/usage");
}

// The marker goes after one space, so empty text yields a leading space; zero images leave the
// text unchanged.
TEST(ImageMarker, CountsTheImagesAfterTheText) {
  EXPECT_EQ(text_with_image_marker("Look", 3), "Look [\xF0\x9F\x93\x8E 3 image(s) attached]");
  EXPECT_EQ(text_with_image_marker("", 1), " [\xF0\x9F\x93\x8E 1 image(s) attached]");
  EXPECT_EQ(text_with_image_marker("Look", 0), "Look");
}

}  // namespace
}  // namespace quillo::chat
