// The launcher's own wildcard matcher. It is deliberately a single forward
// scan with one restart point (just behind the last star); the text is never
// rewound, so '*aab' does not match 'aaab'. The runtime-library detection and
// the patch list rely on exactly this behaviour, so it must not be "fixed"
// into a backtracking matcher.
#include "patch/patch.h"

namespace {

enum class Step { kMain, kStar, kAdvance };

}  // namespace

short WildcardMatch(const char* pattern, const char* text) {
  const char* p = pattern;
  const char* t = text;
  bool star = false;  // a star is active
  long back = 0;      // pattern characters consumed since the last star

  if (*p == '\0') return *t == '\0' ? 1 : 0;

  Step step = Step::kMain;
  for (;;) {
    switch (step) {
      case Step::kMain:
        if (*p == '*') {
          step = Step::kStar;
          break;
        }
        if (*p == '?') {
          if (*t == '\0') return 0;
          step = Step::kAdvance;
          break;
        }
        if (*p == '\\' && (p[1] == '?' || p[1] == '*')) ++p;
        if (*p == *t) {
          step = Step::kAdvance;
          break;
        }
        if (back == 0) return 0;
        p -= back;
        step = Step::kStar;
        break;

      case Step::kStar:
        while (*p == '*') ++p;
        if (*p == '\0') return 1;
        star = true;
        back = 0;
        if (*t == '\0') return 0;
        if (*t == *p) {
          step = Step::kAdvance;
          break;
        }
        for (;;) {
          if (*p == '?') {
            ++p;
            while (*p == '*') ++p;
          }
          ++t;
          if (*t == '\0') return *p == '\0' ? 1 : 0;
          if (*t == *p) break;
        }
        step = Step::kAdvance;
        break;

      case Step::kAdvance:
        if (*p != '\0') ++p;
        if (*t != '\0') {
          ++t;
        } else {
          star = false;
        }
        if (star) ++back;
        if (*p != '\0' || star) {
          step = Step::kMain;
          break;
        }
        return (*p == '\0' && *t == '\0') ? 1 : 0;
    }
  }
}
