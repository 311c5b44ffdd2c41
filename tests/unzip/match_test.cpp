// Catches matcher faults: wrong result codes of the recursive matcher (they
// decide how far a star backtracks), classes with escapes, negation and
// reversed ranges, malformed patterns, and case folding applied to the wrong
// side (only pattern letters are folded, and only outside stars' look-ahead).
#include <gtest/gtest.h>

#include <ostream>

#include "unzip/unzip.h"

namespace {

struct MatchCase {
  const char* pattern;
  const char* text;
  int plain;   // lowercase_names clear
  int folded;  // lowercase_names set
};

const MatchCase kCases[] = {
    {"*", "", 1, 1},
    {"*", "any/name.txt", 1, 1},
    {"**", "", 3, 3},
    {"**", "x", 1, 1},
    {"", "", 1, 1},
    {"", "a", 2, 2},
    {"*.so", "lib/liba.so", 1, 1},
    {"a*", "a", 1, 1},
    {"a**", "a", 3, 3},
    {"a*?", "a", 3, 3},
    {"?", "", 3, 3},
    {"a?c", "abc", 1, 1},
    {"a?c", "ac", 3, 3},
    {"*.txt", "a.txt.bak", 3, 3},
    {"a*b*c", "aXbYc", 1, 1},
    {"[abc]x", "bx", 1, 1},
    {"[!abc]x", "bx", 4, 4},
    {"[^abc]x", "dx", 1, 1},
    {"[c-a]", "b", 1, 1},
    {"[A-Z]", "a", 4, 4},
    {"[]", "a", 6, 6},
    {"[a", "a", 6, 6},
    {"[a-]", "a", 6, 6},
    {"[\\]]", "]", 1, 1},
    {"\\*", "*", 5, 5},
    {"a", "A", 5, 5},
    {"A", "a", 5, 1},
    {"*A", "xa", 3, 3},
};

void PrintTo(const MatchCase& c, std::ostream* os) {
  *os << "'" << c.pattern << "' '" << c.text << "'";
}

class MatchTable : public ::testing::TestWithParam<MatchCase> {
 protected:
  void SetUp() override { KX_ResetState(); }
};

TEST_P(MatchTable, GivesTheResultCodeWithAndWithoutFolding) {
  const MatchCase& c = GetParam();
  pInfo->lowercase_names = 0;
  EXPECT_EQ(match_recursive(c.pattern, c.text), c.plain)
      << "pattern '" << c.pattern << "' text '" << c.text << "'";
  pInfo->lowercase_names = 1;
  EXPECT_EQ(match_recursive(c.pattern, c.text), c.folded)
      << "pattern '" << c.pattern << "' text '" << c.text << "' folded";
  pInfo->lowercase_names = 0;
  EXPECT_EQ(match(c.text, c.pattern), c.plain == 1 ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Examples, MatchTable, ::testing::ValuesIn(kCases));

TEST(Match, RangesCompareBytesAsSignedValues) {
  KX_ResetState();
  // 0xE9 is negative as a signed byte, so it lies below '0' and inside [\x80-z].
  EXPECT_EQ(match_recursive("[\x80-z]", "\xe9"), 1);
  EXPECT_EQ(match_recursive("[0-\x7f]", "\xe9"), 4);
}

TEST(Match, UpperCasePatternMatchesFoldedNameOnlyOutsideStarLookAhead) {
  KX_ResetState();
  pInfo->lowercase_names = 1;
  EXPECT_EQ(match("readme.txt", "README.TXT"), 1);
  EXPECT_EQ(match("readme.txt", "R*.TXT"), 1);  // the letter after the star starts with '.'
  EXPECT_EQ(match("readme.txt", "*ME.TXT"), 0);  // 'M' is compared unfolded after the star
}

TEST(Match, StarBacktracksToLaterOccurrences) {
  KX_ResetState();
  EXPECT_EQ(match("a/b/c/d.so.1", "*/*.so*"), 1);
  EXPECT_EQ(match("abcabd", "*abd"), 1);
  EXPECT_EQ(match("lib/x", "lib/*"), 1);
  EXPECT_EQ(match("doc/x", "lib/*"), 0);
}

}  // namespace
