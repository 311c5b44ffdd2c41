// Which file the launcher is. A name with a '/' in it is where the file
// lies, seen from the current directory. A bare name is what the shell
// looked up in the command search path; taking it relative to the current
// directory would re-execute whatever file of that name stands there.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/common.h"
#include "launcher/launcher.h"

namespace {

bool IsExecutableFile(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode) &&
         faccessat(AT_FDCWD, path, X_OK, AT_EACCESS) == 0;
}

// The running image as the system knows it; the kernel gives its physical
// path.
bool ReadOwnImage(char* out, unsigned outSize) {
  char link[kPathSize];
  ssize_t n = readlink("/proc/self/exe", link, sizeof link);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof link || static_cast<unsigned>(n) >= outSize)
    return false;
  link[n] = '\0';
  CopyBounded(out, outSize, link);
  return true;
}

// A parent may start the launcher by a bare name while PATH leads to another
// file of that name; the relaunch must not execute that one. Without /proc
// the search result is all there is.
bool IsRunningImage(const char* path) {
  struct stat own, found;
  if (stat("/proc/self/exe", &own) != 0) return true;
  return stat(path, &found) == 0 && found.st_dev == own.st_dev && found.st_ino == own.st_ino;
}

}  // namespace

bool FindInSearchPath(const char* name, const char* searchPath, char* out, size_t outSize) {
  if (!searchPath || !*name) return false;
  char candidate[kPathSize];
  const char* element = searchPath;
  for (;;) {
    const char* end = strchr(element, ':');
    size_t length = end ? static_cast<size_t>(end - element) : strlen(element);
    // An empty element stands for the current directory, as in the shell.
    bool fits = length == 0 ? FormatPath(candidate, sizeof candidate, "./%s", name)
                            : FormatPath(candidate, sizeof candidate, "%.*s/%s",
                                         static_cast<int>(length), element, name);
    // A candidate that does not fit is not looked at rather than cut.
    if (fits && IsExecutableFile(candidate)) {
      if (strlen(candidate) >= outSize) return false;
      CopyBounded(out, outSize, candidate);
      return true;
    }
    if (!end) return false;
    element = end + 1;
  }
}

int GetProgramPath(const char* argv0, char* out, unsigned outSize) {
  if (strchr(argv0, '/')) return __getFullPath(argv0, out, outSize);
  char found[kPathSize];
  if (FindInSearchPath(argv0, getenv("PATH"), found, sizeof found) && IsRunningImage(found))
    return __getFullPath(found, out, outSize);
  return ReadOwnImage(out, outSize) ? 1 : 0;
}

void TakeProgramPath(const char* argv0) {
  if (GetProgramPath(argv0, gaProgramPath, kPathSize)) return;
  fprintf(stderr, kMsgNoProgramPath, gpProgramName);
  exit(255);
}
