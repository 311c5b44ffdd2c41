// The staging directory: where it goes, a free name for it, and removing it
// with everything in it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "staging/staging.h"

namespace {

constexpr unsigned kFirstCounter = 1;
constexpr unsigned kCounterLimit = 17576;  // first counter value not tried

}  // namespace

char* GetTempPath(char* buffer, unsigned size) {
  const char* value = getenv("TMP");
  if (!value) value = getenv("TEMP");
  if (!value) value = "/tmp";
  CopyBounded(buffer, size, value);
  return buffer;
}

void GetTempFile(char* buffer, unsigned size) {
  char base[kPathSize];
  GetTempPath(base, sizeof base);
  size_t len = strlen(base);
  size_t workSize = len + 14;
  char* work = static_cast<char*>(malloc(workSize));
  if (!work) return;
  CopyBounded(work, workSize, base);
  if (len > 0 && !strchr("\\/:", base[len - 1])) AppendBounded(work, workSize, "/");
  AppendBounded(work, workSize, "kx");
  size_t counterAt = strlen(work);
  for (unsigned i = kFirstCounter; i < kCounterLimit; ++i) {
    FormatBounded(work + counterAt, workSize - counterAt, "%03u", i);
    AppendBounded(work, workSize, ".tmp");
    struct stat st;
    if (stat(work, &st) != 0) {
      CopyBounded(buffer, size, work);
      break;
    }
  }
  free(work);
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
