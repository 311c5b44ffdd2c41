// The staging directory: where it goes, a free name for it, and removing it
// with everything in it.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/common.h"
#include "staging/staging.h"

namespace {

constexpr unsigned kFirstCounter = 1;
constexpr unsigned kCounterLimit = 17576;  // first counter value not tried
// How many names CreateTempDir tries when mkdir finds each one taken by
// someone quicker (launchers started together on one TMP).
constexpr unsigned kCreateTries = 10000;
// The temporary path (at most 1023 characters), a separator, "kx", five
// digits, ".tmp" and the NUL.
constexpr size_t kNameSize = kPathSize + 13;

// The first free staging name from counter `first` on, whole, into name (of
// kNameSize bytes), and its counter into *counter; false when none is free.
// Anything at the name, a dangling link included, makes it taken: mkdir
// would not go past it.
bool FindFreeName(char* name, unsigned first, unsigned* counter) {
  char base[kPathSize];
  GetTempPath(base, sizeof base);
  size_t len = strlen(base);
  CopyBounded(name, kNameSize, base);
  if (len > 0 && !strchr("\\/:", base[len - 1])) AppendBounded(name, kNameSize, "/");
  AppendBounded(name, kNameSize, "kx");
  size_t counterAt = strlen(name);
  for (unsigned i = first; i < kCounterLimit; ++i) {
    FormatBounded(name + counterAt, kNameSize - counterAt, "%03u.tmp", i);
    struct stat st;
    if (lstat(name, &st) != 0) {
      *counter = i;
      return true;
    }
  }
  return false;
}

}  // namespace

char* GetTempPath(char* buffer, unsigned size) {
  const char* value = getenv("TMP");
  if (!value) value = getenv("TEMP");
  if (!value) value = "/tmp";
  CopyBounded(buffer, size, value);
  return buffer;
}

void GetTempFile(char* buffer, unsigned size) {
  char name[kNameSize];
  unsigned counter;
  if (FindFreeName(name, kFirstCounter, &counter)) CopyBounded(buffer, size, name);
}

bool CreateTempDir(char* buffer, unsigned size) {
  char name[kNameSize];
  // Each try goes on from the number behind the last one taken, so a crowd
  // of launchers spreads over the names instead of all racing for one.
  unsigned next = kFirstCounter;
  for (unsigned tries = 0; tries < kCreateTries; ++tries) {
    unsigned counter;
    if (!FindFreeName(name, next, &counter)) return false;
    // A name cut to fit would be another directory: none is made.
    if (strlen(name) >= size) return false;
    CopyBounded(buffer, size, name);
    if (mkdir(buffer, 0700) == 0) return true;
    if (errno != EEXIST) return false;
    next = counter + 1;
  }
  return false;
}

void KillDir(DIR* stream) {
  while (struct dirent* e = readdir(stream)) {
    const char* name = e->d_name;
    if (!strcmp(name, ".") || !strcmp(name, "..")) continue;
    struct stat st;
    if (lstat(name, &st) == 0 && S_ISLNK(st.st_mode)) {
      unlink(name);
      continue;
    }
    DIR* sub = opendir(name);
    if (!sub) {
      unlink(name);
      continue;
    }
    // A directory that can be listed but not entered is left alone: removing
    // its entries by their relative names would hit the wrong directory.
    if (chdir(name) != 0) {
      closedir(sub);
      continue;
    }
    KillDir(sub);
    if (chdir("..") != 0) {
      closedir(sub);
      return;
    }
    closedir(sub);
    rmdir(name);
  }
}

void KillSetupDir() {
  if (!m_bDeleteTemp) {
    fprintf(stderr, kMsgWillNotDelete, gaTempDir);
    return;
  }
  DIR* stream = opendir(gaTempDir);
  if (!stream) return;
  // The entries are removed by their relative names: standing anywhere but
  // in the staging directory would remove files of the same names there.
  if (chdir(gaTempDir) != 0) {
    closedir(stream);
    return;
  }
  KillDir(stream);
  closedir(stream);
  if (chdir(gaProgramDir) != 0) {
    // rmdir below still works with the absolute staging path.
  }
  rmdir(gaTempDir);
}
