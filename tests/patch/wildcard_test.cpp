// Catches a matcher that drifts from the launcher's single forward scan: a
// backtracking matcher would accept '*aab' for 'aaab' and '*ss' for 'sss',
// an anchoring slip would accept 'libx.so.1' for '*.so', and a wrong escape
// or '?' rule would misjudge runtime-library and patch-list names.
#include <gtest/gtest.h>

#include "patch/patch.h"

namespace {

struct MatchCase {
  const char* pattern;
  const char* text;
  short expected;
};

// Rows of the launcher's documented match table, then cases that pin down
// the escape rule, case and '/' handling.
const MatchCase kCases[] = {
    {"libkor.so*", "libkor.so.3.1.0", 1},
    {"libkor.so*", "libkor.so", 1},
    {"libkor.so*", "libkorcore.so", 0},
    {"libgcc_s.so.1", "libgcc_s.so.1", 1},
    {"*.so", "libx.so", 1},
    {"*.so", "libx.so.1", 0},
    {"*.so*", "libx.so.1", 1},
    {"x?z", "xyz", 1},
    {"x?z", "xz", 0},
    {"*?", "", 0},
    {"*", "", 1},
    {"", "a", 0},
    {"\\*", "*", 1},
    {"\\*", "a", 0},
    {"XYZ", "xyz", 0},
    {"*ab", "aab", 1},
    {"ab*cd", "abcdxcd", 1},
    {"*aab", "aaab", 0},
    {"*ss", "sss", 0},
    {"fonts/*.ttf", "fonts", 0},
    // further cases
    {"", "", 1},
    {"abc", "abc", 1},
    {"abc", "abcd", 0},
    {"abcd", "abc", 0},
    {"*", "anything/at.all", 1},
    {"**", "x", 1},
    {"*.ttf", ".hidden.ttf", 1},
    {"fonts/*.ttf", "fonts/a.ttf", 1},
    {"*/x", "a/b/x", 1},
    {"\\?", "?", 1},
    {"\\?", "a", 0},
    {"a\\b", "a\\b", 1},
    {"?", "", 0},
    {"??", "ab", 1},
    {"*?", "ab", 1},
    {"*?c", "abc", 1},
    {"lib*.so", "libfoo.so", 1},
    {"lib*.so", "libfoo.so.so", 1},
    {"a*", "b", 0},
    {"libstdc++.so.3.0.1", "libstdc++.so.3.0.1", 1},
};

TEST(WildcardMatch, Table) {
  for (const MatchCase& c : kCases) {
    EXPECT_EQ(c.expected, WildcardMatch(c.pattern, c.text))
        << "pattern '" << c.pattern << "' text '" << c.text << "'";
  }
}

}  // namespace
