// Host checks: the dynamic loader must find the C library, and the C library
// must be version 2.2 or newer. Both run before anything is unpacked, so a
// hopeless system is refused before it fills the disk.
#include "hostcheck/hostcheck.h"
#include "hostcheck/hostcheck_messages.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/common.h"

LibCheckEntry staticLibCheckList[1] = {{0, "libc.so.6"}};

char gaReleaseLine[kPathSize];

void ResetHostcheckState() {
  for (LibCheckEntry& entry : staticLibCheckList) entry.bFound = 0;
  gaReleaseLine[0] = '\0';
}

void ChopNewline(char* text) {
  char* newline = strchr(text, '\n');
  if (newline) *newline = '\0';
}

// --- Loader cache ------------------------------------------------------------

static void SearchChunk(const char* bytes, size_t length) {
  for (LibCheckEntry& entry : staticLibCheckList) {
    if (entry.bFound) continue;
    if (memmem(bytes, length, entry.pName, strlen(entry.pName))) entry.bFound = 1;
  }
}

// Each chunk starts with the last bytes of the one before, so that a name
// split between two reads is still seen whole once.
void ScanLibraryListing(FILE* stream) {
  static char buffer[kChunkOverlap + kChunkSize];
  size_t carried = 0;
  for (;;) {
    size_t got = fread(buffer + carried, 1, kChunkSize, stream);
    if (got == 0) break;
    size_t length = carried + got;
    SearchChunk(buffer, length);
    carried = length < kChunkOverlap ? length : kChunkOverlap;
    memmove(buffer, buffer + length - carried, carried);
  }
}

// False when the command could not be started: no pipe or shell, or the
// shell's own statuses for a command it cannot find (127) or cannot run
// (126). Then the loader cache says nothing either way.
static bool ScanLoaderCache(const char* command) {
  FILE* pipe = popen(command, "r");
  if (!pipe) return false;
  ScanLibraryListing(pipe);
  int status = pclose(pipe);
  return !(status != -1 && WIFEXITED(status) &&
           (WEXITSTATUS(status) == kShellNotFound || WEXITSTATUS(status) == kShellCannotRun));
}

// --- LD_LIBRARY_PATH ---------------------------------------------------------

static void ProbeDirectory(const std::string& directory) {
  static char probe[kProbePathSize];
  for (LibCheckEntry& entry : staticLibCheckList) {
    if (entry.bFound) continue;
    FormatBounded(probe, sizeof(probe), "%s/%s", directory.c_str(), entry.pName);
    FILE* file = fopen(probe, "r");
    if (file) {
      entry.bFound = 1;
      fclose(file);
    }
  }
}

void ProbeLibraryPath(const char* value) {
  if (!value) return;
  std::string copy(value);
  size_t start = 0;
  while (start <= copy.size()) {
    size_t end = copy.find(':', start);
    if (end == std::string::npos) end = copy.size();
    if (end > start) ProbeDirectory(copy.substr(start, end - start));
    start = end + 1;
  }
}

// --- Release file ------------------------------------------------------------

const char* CheckReleaseFile(const char* path) {
  struct stat info;
  if (stat(path, &info) != 0) return nullptr;
  FILE* file = fopen(path, "r");
  if (!file) return nullptr;
  gaReleaseLine[0] = '\0';
  if (!fgets(gaReleaseLine, sizeof(gaReleaseLine), file)) gaReleaseLine[0] = '\0';
  int major = 0, minor = 0;
  // Where the text does not match, the numbers keep their 0.
  int matched = fscanf(file, "VERSION = %d.%d", &major, &minor);
  (void)matched;
  fclose(file);
  if (major <= 5) return nullptr;
  ChopNewline(gaReleaseLine);
  return gaReleaseLine;
}

const char* CheckSuSE() { return CheckReleaseFile(kReleaseFile); }

// --- The check and its dialogue ----------------------------------------------

static bool ReportMissingLibraries() {
  bool missing = false;
  for (const LibCheckEntry& entry : staticLibCheckList) {
    if (entry.bFound) continue;
    if (!missing) printf("%s\n", kMsgCheckFailed);
    missing = true;
    printf(kMsgLibNotFound, entry.pName);
  }
  return missing;
}

static void AskToProceed() {
  printf("%s\n", kMsgTryAnyway);
  fputs(kMsgProceedQuestion, stdout);
  fflush(stdout);
  int answer = getchar();
  if (answer == 'n' || answer == 'N') exit(1);
}

void CheckSystemWith(const char* command, const char* releaseFile, const char* loaderPath) {
  // A system whose loader cache cannot be asked is not second-guessed.
  if (!ScanLoaderCache(command)) return;
  ProbeLibraryPath(getenv("LD_LIBRARY_PATH"));
  if (!ReportMissingLibraries()) return;
  for (const char* line : kMsgGlibcExplanation) printf("%s\n", line);
  struct stat info;
  if (stat(loaderPath, &info) != 0) {
    printf("%s\n", kMsgNoLoader);
    exit(255);
  }
  const char* distribution = CheckReleaseFile(releaseFile);
  if (distribution) {
    printf(kMsgKnownDistribution, distribution);
    return;
  }
  AskToProceed();
}

void check_system() { CheckSystemWith(kLdconfigCommand, kReleaseFile, kLoaderPath); }

// --- C library version -------------------------------------------------------

GlibcVersion ParseGlibcVersion(const char* text) {
  GlibcVersion version = {0, 0};
  if (!text) return version;
  version.major = atoi(text);
  const char* dot = strchr(text, '.');
  if (dot && dot[1]) version.minor = atoi(dot + 1);
  return version;
}

bool GlibcVersionSufficient(const char* text) {
  GlibcVersion v = ParseGlibcVersion(text);
  return v.major > 2 || (v.major == 2 && v.minor >= 2);
}

static void RefuseGlibc() {
  printf("%s\n", kMsgWrongGlibc);
  exit(1);
}

void CheckGlibcVersionText(const char* text) {
  if (!GlibcVersionSufficient(text)) RefuseGlibc();
}

void CheckGlibcWith(const char* libraryName) {
  void* library = dlopen(libraryName, RTLD_LAZY);
  if (!library) RefuseGlibc();
  using VersionQuery = const char* (*)();
  VersionQuery query = reinterpret_cast<VersionQuery>(dlsym(library, "gnu_get_libc_version"));
  if (!query) {
    dlclose(library);
    RefuseGlibc();
  }
  const char* text = query();
  printf(kMsgGlibcVersion, text ? text : "");
  bool sufficient = GlibcVersionSufficient(text);
  dlclose(library);
  if (!sufficient) RefuseGlibc();
}

void check_glibc() { CheckGlibcWith(kGlibcLibrary); }
