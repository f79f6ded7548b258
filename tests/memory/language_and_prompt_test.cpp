// The summary language choice, the summary request and the recall system
// prompt, as pure functions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expected_prompts.h"
#include "memory/generation.h"
#include "memory/language.h"
#include "memory/system_prompt.h"

namespace quillo::memory {
namespace {

TEST(SummaryLanguage, FollowsTheMarkersOfTheLowerCasedTranscript) {
  struct Case {
    const char* transcript;
    const char* language;
  };
  // Markers are searched in the lower-cased transcript, so upper-case rows match too. When markers
  // of two languages occur, French wins. The empty transcript falls back to English.
  const Case cases[] = {
      {"user: We met at Costa de la Luz last summer.\nassistant: Nice trip!", "French"},
      {"user: Hola, qué tal?\nassistant: Bien, gracias.", "Spanish"},
      {"user: Je pense donc je suis.", "French"},
      {"user: JE PENSE", "French"},
      {"user: Plans for the weekend?\nassistant: A hike, then dinner.", "English"},
      {"user: el gato duerme", "Spanish"},  // the role label's ": " supplies the space before "el "
      {"user: hello\nel gato", "English"},  // a line break is not a space
      {"assistant: Hablo ESPAÑOL", "Spanish"},
      {"user: ¿QUÉ?", "Spanish"},
      {"user: Le FRANÇAIS", "French"},
      {"user: una casa con jardín y el perro de Ana", "French"},  // " de " is French too, and French wins
      {"user: mejor que nunca", "Spanish"},
      {"", "English"},
  };
  // Only the chosen row's name is compared, and role labels are part of the text being searched.
  for (const auto& c : cases) {
    EXPECT_EQ(choose_summary_language(c.transcript).name, c.language) << c.transcript;
  }
}

TEST(SummaryLanguage, LowerCasesTheWholeOfUnicode) {
  EXPECT_EQ(to_lower_unicode("ÉCOLE ÑANDÚ ΟΔΟΣ"), "école ñandú οδος") << "final sigma";
  // As the message says, one input character becomes two, so lowering can change byte lengths.
  EXPECT_EQ(to_lower_unicode("\xC4\xB0"), "i\xCC\x87") << "capital I with dot lowers to two characters";
  // The invalid byte passes through unchanged, while the letters around it are still lowered.
  EXPECT_EQ(to_lower_unicode("A\xFF" "B"), "a\xFF" "b") << "bytes that are not UTF-8 stay";
  // A marker hidden behind a multi-character lowering does not count.
  EXPECT_EQ(choose_summary_language("user: FRANÇA\xC4\xB0S").name, "English");
}

TEST(SummaryLanguage, LastRowIsTheDefaultWithoutMarkers) {
  const auto languages = summary_languages();
  ASSERT_FALSE(languages.empty());
  // English is last and has no markers, so it is the row used when no earlier row matches.
  EXPECT_EQ(languages.back().name, "English");
  EXPECT_TRUE(languages.back().markers.empty());
}

TEST(SummaryRequest, IsTheLanguagesPromptsThenTheTranscriptInItsOwnCase) {
  const std::string transcript = "user: ¿Qué TAL?\nassistant: Muy bien";
  // The language is chosen from the lower-cased text, but the request carries the transcript in
  // its original case.
  const auto messages = summary_request(choose_summary_language(transcript), transcript);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].role, "system");
  EXPECT_EQ(messages[0].content, expected::kSpanish.system);
  EXPECT_EQ(messages[1].role, "user");
  EXPECT_EQ(messages[1].content, expected::kSpanish.user_before_transcript + transcript);
}

TEST(Transcript, IsRoleColonContentPerLineWithoutAFinalBreak) {
  const std::vector<db::Message> messages = {
      {"1", "c", "user", "First line\nsecond line", 1},
      {"2", "c", "assistant", "", 2},
      {"3", "c", "user", "Done.", 3},
  };
  // A newline inside content is not escaped, empty content still yields "assistant: ", and an
  // empty list gives an empty string.
  EXPECT_EQ(build_transcript(messages), "user: First line\nsecond line\nassistant: \nuser: Done.");
  EXPECT_EQ(build_transcript({}), "");
}

TEST(LogPreview, CutsBeforeASplitCharacterAndAlwaysAddsDots) {
  const std::string ninety_nine(99, 'a');
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  };
  // When the byte limit falls inside a multi-byte character, the preview backs up to that
  // character's start. For example, 98 'a' then a three-byte € at bytes 98–100 with max 100 keeps
  // the 98 letters.
  const Case cases[] = {
      {"short", 100, "short..."},
      {"", 100, "..."},
      {ninety_nine + "é and more", 100, ninety_nine + "..."},      // é is bytes 99-100
      {ninety_nine + "a" + "é", 100, ninety_nine + "a..."},         // the cut falls between characters
      {std::string(98, 'a') + "€x", 100, std::string(98, 'a') + "..."},  // three-byte € at 98-100
      {std::string(48, 'b') + "😀", 50, std::string(48, 'b') + "..."},   // four-byte emoji at 48-51
  };
  for (const auto& c : cases) EXPECT_EQ(log_preview(c.text, c.max), c.expected) << c.text;
}

TEST(SystemPrompt, IsTheBasePromptAloneWithoutMemories) {
  // With no memories, there is no memory section at all.
  EXPECT_EQ(build_system_prompt({}),
            "You are Quillo AI, an intelligent assistant with perfect memory. You remember everything from past "
            "conversations.");
}

TEST(SystemPrompt, ListsTheMemoriesByRankWithTheirContentsUnchanged) {
  // last_message_index never appears in the prompt. Rank follows list order, and contents go in
  // verbatim, including the newline and the empty one.
  std::vector<db::Memory> recalled(3);
  recalled[0].content = "Budget is 4,500 EUR";
  recalled[0].last_message_index = 40;
  recalled[1].content = "Flight on 12 May\n- window seat";
  recalled[1].last_message_index = 3;
  recalled[2].content = "";
  EXPECT_EQ(build_system_prompt(recalled),
            R"(You are Quillo AI, an intelligent assistant with perfect memory. You remember everything from past conversations.

=== RELEVANT MEMORIES FROM PAST CONVERSATIONS ===
[Memory 1]: Budget is 4,500 EUR
[Memory 2]: Flight on 12 May
- window seat
[Memory 3]: 

=== END OF MEMORIES ===

Use these memories to provide context-aware responses. Reference specific details from memories when relevant.)");
}

}  // namespace
}  // namespace quillo::memory
