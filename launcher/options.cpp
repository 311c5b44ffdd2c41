// The launcher's own options. Every argument is compared case-insensitively
// over the option's leading characters only, so "-extractfoo" is "-extract";
// nothing is removed from the command line, the setup program sees it all.
// The installer's own options ("--installer-...") are only noted here.
#include <strings.h>

#include <cstring>

#include "common/common.h"
#include "display/display.h"
#include "launcher/launcher.h"
#include "patch/patch.h"
#include "staging/staging.h"

namespace {

bool HasPrefix(const char* arg, const char* option, size_t count) {
  return strncasecmp(arg, option, count) == 0;
}

}  // namespace

void ScanOptions(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
    if (HasPrefix(arg, "-extract", 8)) {
      bExtractBIG = true;
      if (next && next[0] != '-') {
        CopyBounded(gaExtractDir, kPathSize, next);
        ++i;
      }
    } else if (HasPrefix(arg, "-patch:", 7)) {
      CopyBounded(gaPatchPath, kPathSize, arg + 7);
    } else if (HasPrefix(arg, "-patch", 6)) {
      if (next) {
        CopyBounded(gaPatchPath, kPathSize, next);
        ++i;
      }
    } else if (HasPrefix(arg, "-dontdeletetemp", 15)) {
      m_bDeleteTemp = false;
    } else if (HasPrefix(arg, "-display", 8)) {
      // The value is looked at as an option in its turn.
      display_name = next;
    } else if (IsInstallerOption(arg) && gnInstallerOption == 0) {
      gnInstallerOption = i;
    }
  }
}

int MayUseX(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (strcasecmp(arg, "-r") == 0 || HasPrefix(arg, "-r:", 3) || HasPrefix(arg, "-rsp1", 5) ||
        HasPrefix(arg, "-rsp2", 5))
      return 0;
  }
  return 1;
}
