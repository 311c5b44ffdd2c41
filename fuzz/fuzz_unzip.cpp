// Feeds arbitrary bytes to the unzip engine as an archive, in test mode, in
// extraction mode and as a listing (and in test mode as a window of the
// file), inside a fresh directory, and checks that
// nothing appears beside that directory (names with "..", absolute names and
// writes through links the archive made must all stay inside).
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "unzip/unzip.h"

namespace {

std::string g_base;  // holds one directory per input
FILE* g_devnull;

int RemoveOne(const char* path, const struct stat*, int type, struct FTW*) {
  if (type == FTW_DP) chmod(path, 0700);
  return remove(path);
}

void Init() {
  // Questions read end of input; the engine's texts go nowhere, while the
  // sanitizers still report on descriptor 2.
  int null_fd = open("/dev/null", O_RDWR);
  dup2(null_fd, 0);
  close(null_fd);
  g_devnull = fopen("/dev/null", "w");
  stdout = g_devnull;
  stderr = g_devnull;
  char tmpl[] = "/tmp/fuzz_unzip.XXXXXX";
  if (!mkdtemp(tmpl)) abort();
  g_base = tmpl;
  atexit([] { rmdir(g_base.c_str()); });
}

void Count(const char*, uint32_t, int32_t) {}

// The run directory may hold only the archive and the working directory.
void CheckNothingOutside(const std::string& run) {
  DIR* d = opendir(run.c_str());
  if (!d) abort();
  while (struct dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == ".." || n == "a.zip" || n == "work") continue;
    dprintf(2, "created outside the extraction directory: %s\n", n.c_str());
    abort();
  }
  closedir(d);
  DIR* b = opendir(g_base.c_str());
  int entries = 0;
  while (struct dirent* e = readdir(b))
    if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) ++entries;
  closedir(b);
  if (entries != 1) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_base.empty()) Init();
  std::string run = g_base + "/run";
  std::string work = run + "/work";
  if (mkdir(run.c_str(), 0700) != 0 || mkdir(work.c_str(), 0700) != 0) abort();
  FILE* f = fopen((run + "/a.zip").c_str(), "wb");
  if (!f) abort();
  fwrite(data, 1, size, f);
  fclose(f);
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) abort();
  if (chdir(work.c_str()) != 0) abort();

  KXUnzip("../a.zip", "*", "tqq", nullptr);
  KXUnzipEnumFiles("../a.zip", "*", Count, 0);
  KXUnzip("../a.zip", "*", "qqo", nullptr);
  // The same bytes read in place, as a window that leaves out a few bytes
  // at either end (chosen by the first two), so that no read may cross it.
  if (size >= 2) {
    int64_t skip = data[0] % 16, leave = data[1] % 16;
    int64_t len = static_cast<int64_t>(size) - skip - leave;
    if (len >= 0) KXUnzipWindow("../a.zip", skip, len, "a.zip", "*", "tqq", nullptr);
  }

  if (chdir(cwd) != 0) abort();
  CheckNothingOutside(run);
  nftw(run.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
  return 0;
}
