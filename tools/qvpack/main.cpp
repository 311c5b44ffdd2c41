/*
 * Picks the mode from the first argument and hands the rest to that mode's function, whose return
 * value becomes the exit status. Each mode checks its own arguments, and sees them with the
 * program and mode names removed, so its argv[0] is the first argument behind the mode.
 */
#include <climits>
#include <cstring>

#include "qv_version.h"
#include "tools/qvpack/qvpack.h"

const char kUsageTop[] =
    "usage: qvpack MODE ARGS...\n"
    "  qvpack zip    OUT.zip [-0|-1..-9] [-C DIR] PATH...     a ZIP archive of files and directories\n"
    "  qvpack big    [--image IMAGE] -o OUT [--volume-size BYTES] [--no-check] MEMBER...\n"
    "                                                         an installer: IMAGE with MEMBERs appended\n"
    "  qvpack list   INSTALLER                                the directory of an installer\n"
    "  qvpack verify INSTALLER                                whether an installer can install\n"
    "'qvpack MODE -h' describes a mode; 'qvpack --version' prints the version.\n"
    "Exit status: 0 on success, 2 on bad use or bad input.\n";

int main(int argc, char** argv) {
  int status = kExitOk;
  // A bare 'qvpack' leaves a count of 0, below the minimum of 1, and ends here, so argv[1] exists
  // below.
  if (EndsWithUsage(argc - 1, argv + 1, kUsageTop, 1, INT_MAX, &status)) return status;
  const char* mode = argv[1];
  if (strcmp(mode, "--version") == 0) {
    puts("qvpack " QV_VERSION);
    return kExitOk;
  }
  if (strcmp(mode, "zip") == 0) return RunZip(argc - 2, argv + 2);
  if (strcmp(mode, "big") == 0) return RunBig(argc - 2, argv + 2);
  if (strcmp(mode, "list") == 0) return RunList(argc - 2, argv + 2);
  if (strcmp(mode, "verify") == 0) return RunVerify(argc - 2, argv + 2);
  fprintf(stderr, "qvpack: unknown mode '%s'\n", mode);
  fputs(kUsageTop, stderr);
  return kExitBad;
}
