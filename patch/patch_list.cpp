// The patch list: obtaining patch.inf, locating the installation, copying the
// listed files into the staging directory and publishing the font path.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The copy gets the source's access and modification times and mode 0700,
// both through its descriptor.
void FinishCopy(int dst, const struct stat& source) {
  const struct timespec times[2] = {source.st_atim, source.st_mtim};
  futimens(dst, times);
  fchmod(dst, kCopiedFileMode);
}

// A line names a file below the program directory, and its copy lands in
// the staging directory: a '..' component (either separator counts, as for
// the first component) or a leading '/' would leave one or the other.
bool IsSafeEntry(const char* line) {
  if (line[0] == '/') return false;
  for (const char* part = line;;) {
    size_t len = strcspn(part, "/\\");
    if (len == 2 && part[0] == '.' && part[1] == '.') return false;
    if (part[len] == '\0') return true;
    part += len + 1;
  }
}

// True when dir/name exists and is something other than a regular file (a
// subfolder, a device); a wildcard passes over those.
bool IsOtherThanFile(const char* dir, const char* name) {
  char path[kPathSize];
  struct stat status;
  return JoinPath(path, sizeof path, dir, name) && stat(path, &status) == 0 &&
         !S_ISREG(status.st_mode);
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

void ReportCopyError(const char* line, const char* program_dir) {
  fprintf(stderr, kMsgCopyError, line, program_dir, gaTempDir);
}

// Returns true when no entry failed; in copy mode the first failure is
// reported and ends the list, in size-only mode the last entry decides and
// is reported when it fails.
bool ProcessEntries(FILE* list, const char* program_dir, bool size_only) {
  bool failed = false;
  char line[kPathSize];
  char last[kPathSize] = "";
  while (!ReadLineDone(list)) {
    ReadLine(list, line, sizeof line);
    if (line[0] == '\0') continue;
    bool copied = IsSafeEntry(line) &&
                  (IsWildcardLine(line)
                       ? CopyFilesWithWildcard(program_dir, gaTempDir, line, size_only)
                       : CopyFile(program_dir, gaTempDir, line, size_only));
    failed = !copied;
    CopyBounded(last, sizeof last, line);
    if (failed && !size_only) {
      ReportCopyError(line, program_dir);
      break;
    }
  }
  if (failed && size_only) ReportCopyError(last, program_dir);
  return !failed;
}

// Whether the installation set has a patch list: a member of the container,
// or a readable file beside the launcher.
bool HasPatchList(ArchDirectory* record) {
  if (record != nullptr) return ArchDirectory_ExistsFile(record, kPatchListName) != nullptr;
  char path[kPathSize];
  if (!JoinPath(path, sizeof path, gaProgramDir, kPatchListName)) return false;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat status;
  bool file = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  close(fd);
  return file;
}

// Copies the set's patch list into the staging directory. A list that
// exists but cannot be staged fails the step with the reason; it is never
// taken for the absence of a list.
bool StagePatchList(ArchDirectory* record) {
  if (record == nullptr) {
    if (CopyFile(gaProgramDir, gaTempDir, kPatchListName, false)) return true;
    ReportCopyError(kPatchListName, gaProgramDir);
    return false;
  }
  if (ArchDirectory_GetFile(record, kPatchListName, gaTempDir)) return true;
  if (m_nLastCopyError == kArchPathTooLong) ReportPathTooLong(gaTempDir, kPatchListName);
  ReportCopyError(kPatchListName, gaProgramPath);
  return false;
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
  if (!JoinPath(src_path, sizeof src_path, src_dir, name)) return false;
  int src = open(src_path, O_RDONLY | O_CLOEXEC);
  if (src < 0) return false;
  // Only a regular file is copied: a folder's size means nothing, and
  // reading one fails.
  struct stat source;
  if (fstat(src, &source) != 0 || !S_ISREG(source.st_mode)) {
    close(src);
    return false;
  }

  if (size_only) {
    if (gpPatchEnumCallBack != nullptr) {
      gpPatchEnumCallBack(nullptr, static_cast<uint32_t>(source.st_size), 0);
    }
    close(src);
    return true;
  }

  const char* dst_name = name + CheckForSlash(name);
  char dst_path[kPathSize];
  if (!JoinPath(dst_path, sizeof dst_path, dst_dir, dst_name)) {
    ReportPathTooLong(dst_dir, dst_name);
    close(src);
    return false;
  }
  // An existing destination (for instance unpacked from an archive) wins;
  // a link standing there is replaced, never written through.
  struct stat existing;
  if (lstat(dst_path, &existing) == 0 && !S_ISLNK(existing.st_mode)) {
    close(src);
    return true;
  }
  int dst = CreateFileNoFollow(dst_path, kCopiedFileMode);
  if (dst < 0) {
    close(src);
    return false;
  }
  bool ok = CopyContents(src, dst, source.st_size);
  close(src);
  if (ok) FinishCopy(dst, source);
  if (close(dst) != 0) ok = false;
  return ok;
}

bool CopyFilesWithWildcard(const char* src_dir, const char* dst_dir, const char* pattern,
                           bool size_only) {
  char directory[kPathSize];
  CopyBounded(directory, sizeof directory, src_dir);
  int k = CheckForSlash(pattern);
  if (k > 0) {
    if (!FormatPath(directory, sizeof directory, "%s/%.*s", src_dir, k - 1, pattern)) return false;
  }
  const char* name_pattern = pattern + k;

  bool matched = false;
  bool ok = true;
  DIR* dir = opendir(directory);
  if (dir != nullptr) {
    while (struct dirent* entry = readdir(dir)) {
      if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
      if (WildcardMatch(name_pattern, entry->d_name) != 1) continue;
      if (IsOtherThanFile(directory, entry->d_name)) continue;
      matched = true;
      ok = CopyFile(directory, dst_dir, entry->d_name, size_only);
      if (!ok) break;
    }
    closedir(dir);
  }
  return matched && ok;
}

bool HandlePatch(ArchDirectory* record, unsigned char* flag, bool size_only) {
  bool have_list = HasPatchList(record);
  *flag = have_list ? 1 : 0;
  if (!have_list) return true;
  if (!StagePatchList(record)) return false;

  char list_path[kPathSize];
  if (!JoinPath(list_path, sizeof list_path, gaTempDir, kPatchListName)) return false;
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
    if (!FormatPath(program_dir, sizeof program_dir, "%s%s", gaPatchPath, kProgramSubdir) ||
        !IsDirectory(program_dir)) {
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
