// The patch list: obtaining patch.inf, locating the installation, copying the
// listed files into the staging directory and publishing the font path.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "patch/patch.h"
#include "patch/patch_messages.h"

char gaPatchPath[kPathSize];
void (*gpPatchEnumCallBack)(const char* name, uint32_t size, int32_t extra) = nullptr;
int32_t (*gpPatchUnzipCallBack)(int32_t position) = nullptr;

void ResetPatchState() {
  gaPatchPath[0] = '\0';
  gpPatchEnumCallBack = nullptr;
  gpPatchUnzipCallBack = nullptr;
}

namespace {

constexpr char kPatchListName[] = "patch.inf";
constexpr char kFontPathVariable[] = "KOR_FONTPATH_PRIVATE=";
constexpr char kFontSubdir[] = "/share/fonts/truetype";
constexpr size_t kMaxCopyChunk = 1048576;
constexpr mode_t kCopiedFileMode = 0700;

bool IsWildcardLine(const char* line) { return strpbrk(line, "*?") != nullptr; }

// Copies src to dst in chunks of at most kMaxCopyChunk bytes and reports every
// chunk to the progress hook. A read error or a destination that stops taking
// bytes ends the copy as a failure rather than a silent short file.
bool CopyContents(int src, int dst, off_t size) {
  size_t chunk = size > 0 && static_cast<uint64_t>(size) < kMaxCopyChunk
                     ? static_cast<size_t>(size)
                     : kMaxCopyChunk;
  if (size == 0) chunk = 1;
  char* buffer = static_cast<char*>(malloc(chunk));
  if (buffer == nullptr) return false;
  bool ok = true;
  for (;;) {
    ssize_t got = read(src, buffer, chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ok = false;
      break;
    }
    if (got == 0) break;
    if (!WriteAll(dst, buffer, static_cast<size_t>(got))) {
      ok = false;
      break;
    }
    if (gpPatchUnzipCallBack != nullptr) gpPatchUnzipCallBack(static_cast<int32_t>(got));
  }
  free(buffer);
  return ok;
}

void CopyTimes(const char* src, const char* dst) {
  struct stat status;
  if (stat(src, &status) != 0) return;
  struct utimbuf times;
  times.actime = status.st_atime;
  times.modtime = status.st_mtime;
  utime(dst, &times);
}

// Publishes '<installation>/share/fonts/truetype' for the setup program; the
// program directory always ends in "/program", which is cut off again.
bool SetFontPath(const char* program_dir) {
  size_t dir_len = strlen(program_dir);
  if (strlen(kFontPathVariable) + dir_len > kPathSize - 1) return true;
  size_t keep = dir_len >= strlen(kProgramSubdir) ? dir_len - strlen(kProgramSubdir) : 0;
  char assignment[kPathSize];
  FormatBounded(assignment, sizeof assignment, "%s%.*s%s", kFontPathVariable,
                static_cast<int>(keep), program_dir, kFontSubdir);
  // putenv keeps the pointer: the copy stays allocated for the rest of the run.
  char* entry = strdup(assignment);
  if (entry == nullptr || putenv(entry) != 0) {
    fprintf(stderr, kMsgFontPath, assignment);
    return false;
  }
  return true;
}

bool LocateProgramDir(const char* keys, char* program_dir) {
  char list[kPathSize];
  CopyBounded(list, sizeof list, keys);
  char* cursor = list;
  while (cursor != nullptr) {
    char* key = cursor;
    char* separator = strchr(cursor, ';');
    if (separator != nullptr) *separator = '\0';
    cursor = separator != nullptr ? separator + 1 : nullptr;
    if (*key == '\0') continue;
    if (FindInstallPath(key, program_dir, kPathSize)) return true;
  }
  fputs(kMsgNotFound, stderr);
  fputs(kMsgSpecifyManually, stderr);
  fprintf(stderr, kMsgUsagePatch, gpProgramName);
  return false;
}

// Returns true when no entry failed; in copy mode the first failure is
// reported and ends the list, in size-only mode the last entry decides.
bool ProcessEntries(FILE* list, const char* program_dir, bool size_only) {
  bool failed = false;
  char line[kPathSize];
  while (!ReadLineDone(list)) {
    ReadLine(list, line, sizeof line);
    if (line[0] == '\0') continue;
    bool copied = IsWildcardLine(line)
                      ? CopyFilesWithWildcard(program_dir, gaTempDir, line, size_only)
                      : CopyFile(program_dir, gaTempDir, line, size_only);
    failed = !copied;
    if (failed && !size_only) {
      fprintf(stderr, kMsgCopyError, line, program_dir, gaTempDir);
      break;
    }
  }
  return !failed;
}

}  // namespace

int CheckForSlash(const char* text) {
  for (int i = 0; text[i] != '\0'; ++i) {
    if (text[i] == '/' || text[i] == '\\') return i + 1;
  }
  return 0;
}

bool CopyFile(const char* src_dir, const char* dst_dir, const char* name, bool size_only) {
  char src_path[kPathSize];
  char dst_path[kPathSize];
  FormatBounded(src_path, sizeof src_path, "%s/%s", src_dir, name);
  FormatBounded(dst_path, sizeof dst_path, "%s/%s", dst_dir, name + CheckForSlash(name));

  int src = open(src_path, O_RDONLY);
  if (src < 0) return false;
  off_t size = lseek(src, 0, SEEK_END);
  lseek(src, 0, SEEK_SET);
  if (size < 0) size = 0;

  if (size_only) {
    if (gpPatchEnumCallBack != nullptr) {
      gpPatchEnumCallBack(nullptr, static_cast<uint32_t>(size), 0);
    }
    close(src);
    return true;
  }

  // An existing destination (for instance unpacked from an archive) wins.
  int existing = open(dst_path, O_RDONLY);
  if (existing >= 0) {
    close(existing);
    close(src);
    return true;
  }
  int dst = open(dst_path, O_WRONLY | O_CREAT | O_TRUNC, kCopiedFileMode);
  if (dst < 0) {
    close(src);
    return false;
  }
  bool ok = CopyContents(src, dst, size);
  close(src);
  if (close(dst) != 0) ok = false;
  if (!ok) return false;
  CopyTimes(src_path, dst_path);
  chmod(dst_path, kCopiedFileMode);
  return true;
}

bool CopyFilesWithWildcard(const char* src_dir, const char* dst_dir, const char* pattern,
                           bool size_only) {
  char directory[kPathSize];
  CopyBounded(directory, sizeof directory, src_dir);
  int k = CheckForSlash(pattern);
  if (k > 0) {
    if (strlen(directory) + 1 + static_cast<size_t>(k - 1) > kPathSize - 1) return false;
    FormatBounded(directory, sizeof directory, "%s/%.*s", src_dir, k - 1, pattern);
  }
  const char* name_pattern = pattern + k;

  bool matched = false;
  bool ok = true;
  DIR* dir = opendir(directory);
  if (dir != nullptr) {
    while (struct dirent* entry = readdir(dir)) {
      if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
      if (WildcardMatch(name_pattern, entry->d_name) != 1) continue;
      matched = true;
      ok = CopyFile(directory, dst_dir, entry->d_name, size_only);
      if (!ok) break;
    }
    closedir(dir);
  }
  return matched && ok;
}

bool HandlePatch(ArchDirectory* record, unsigned char* flag, bool size_only) {
  bool have_list = record != nullptr
                       ? ArchDirectory_GetFile(record, kPatchListName, gaTempDir)
                       : CopyFile(gaProgramDir, gaTempDir, kPatchListName, false);
  *flag = have_list ? 1 : 0;
  if (!have_list) return true;

  char list_path[kPathSize];
  FormatBounded(list_path, sizeof list_path, "%s/%s", gaTempDir, kPatchListName);
  FILE* list = fopen(list_path, "r");
  if (list == nullptr) return false;

  char keys[kPathSize];
  ReadLine(list, keys, sizeof keys);
  if (keys[0] == '\0') {
    fprintf(stderr, kMsgPatchFileError, list_path);
    fclose(list);
    return false;
  }

  char program_dir[kPathSize];
  if (gaPatchPath[0] != '\0') {
    FormatBounded(program_dir, sizeof program_dir, "%s%s", gaPatchPath, kProgramSubdir);
    if (!IsDirectory(program_dir)) {
      fprintf(stderr, kMsgInvalidInstallPath, gaPatchPath);
      fclose(list);
      return false;
    }
  } else if (!LocateProgramDir(keys, program_dir)) {
    fclose(list);
    return false;
  }

  bool ok = ProcessEntries(list, program_dir, size_only);
  fclose(list);
  if (ok && !size_only) ok = SetFontPath(program_dir);
  return ok;
}
