/*
 * Checks that one_line escapes line breaks and other control characters as backslash sequences,
 * keeps tabs, and passes non-ASCII bytes through unchanged.
 */
#include "common/log.h"

#include <gtest/gtest.h>

namespace quillo {
namespace {

TEST(LogLine, LineBreaksAndControlCharactersAreEscaped) {
  EXPECT_EQ(one_line("[ERROR] a\nb\r\nc"), "[ERROR] a\\nb\\r\\nc");
  EXPECT_EQ(one_line("tab\tstays, bell\x07 and delete\x7F do not"), "tab\tstays, bell\\x07 and delete\\x7f do not");
  EXPECT_EQ(one_line("h\xC3\xA9llo \xF0\x9F\x98\x80"), "h\xC3\xA9llo \xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace quillo
