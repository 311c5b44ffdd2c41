// The archive directory appended behind the launcher image and the volumes it
// may be split into.
//
// The directory and the member bytes come from a file that anybody can cut
// short or corrupt, so every number read from it is checked before it sizes a
// copy, indexes the entry table or selects a volume.
#include "container/container.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/common.h"

bool m_bNoJunk = false;
ArchCopyError m_nLastCopyError = kArchCopyDone;
int m_nLastCopyErrno = 0;

void ResetContainerState() {
  m_bNoJunk = false;
  m_nLastCopyError = kArchCopyDone;
  m_nLastCopyErrno = 0;
}

namespace {

constexpr unsigned kKeyLength = 8;

// The search key lives in the code only as two halves behind volatile
// pointers: the compiler can neither merge them into one literal nor turn the
// comparison into an 8-byte immediate, so the complete key occurs in a
// launcher image only in its marker.
const char* volatile gpKeyHead = "BIGF";
const char* volatile gpKeyTail = "ILE:";

void BuildKey(char key[kKeyLength + 1]) {
  CopyBounded(key, kKeyLength + 1, gpKeyHead);
  AppendBounded(key, kKeyLength + 1, gpKeyTail);
}

bool ReadWord(FILE* file, uint32_t* value) {
  unsigned char b[4];
  if (fread(b, 1, sizeof b, file) != sizeof b) return false;
  *value = LoadLe32(b);
  return true;
}

void FreeEntries(ArchDirectory* dir) {
  for (uint32_t i = 0; i < dir->m_nCount && i < kArchMaxEntries; ++i) {
    free(dir->m_pRawList[i]->pName);
    free(dir->m_pRawList[i]);
    dir->m_pRawList[i] = nullptr;
  }
  dir->m_nCount = 0;
}

void CloseArchFile(ArchDirectory* dir) {
  if (dir->m_pFile) fclose(dir->m_pFile);
  dir->m_pFile = nullptr;
}

// Parses the number behind a key found at buf[at]; the chunk is followed by a
// NUL, so the parse never leaves it. Returns false for a number outside 32 bits.
bool ParseMarkerNumber(const char* buf, unsigned at, int32_t* number) {
  errno = 0;
  long value = strtol(buf + at + kKeyLength, nullptr, 10);
  if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX) return false;
  *number = static_cast<int32_t>(value);
  return true;
}

enum MarkerScan { kMarkerFound, kMarkerZero, kMarkerAbsent };

// Scans the file in chunks from its start for the first key that lies wholly
// inside one chunk; a key across a chunk boundary is not seen.
MarkerScan ScanForMarker(ArchDirectory* dir) {
  char key[kKeyLength + 1];
  BuildKey(key);
  char* buf = static_cast<char*>(malloc(kArchChunk + 1));
  if (!buf) return kMarkerAbsent;
  MarkerScan result = kMarkerAbsent;
  size_t got;
  while (result == kMarkerAbsent && (got = fread(buf, 1, kArchChunk, dir->m_pFile)) > 0) {
    buf[got] = '\0';
    for (unsigned i = 0; i + kKeyLength <= got; ++i) {
      if (buf[i] != 'B' || memcmp(buf + i, key, kKeyLength) != 0) continue;
      int32_t number = 0;
      bool valid = ParseMarkerNumber(buf, i, &number);
      result = (valid && number != 0) ? kMarkerFound : kMarkerZero;
      dir->m_nDirOffset = number;
      break;
    }
  }
  free(buf);
  return result;
}

// Reads one name up to its NUL into a kArchNameSize buffer; false when the
// file ends first or the name does not fit.
bool ReadName(FILE* file, char* name) {
  for (int n = 0; n < kArchNameSize; ++n) {
    int c = fgetc(file);
    if (c == EOF) return false;
    name[n] = static_cast<char>(c);
    if (c == '\0') return true;
  }
  return false;
}

bool ReadEntry(FILE* file, ArchEntry** out) {
  ArchEntry* entry = static_cast<ArchEntry*>(malloc(sizeof(ArchEntry)));
  char* name = static_cast<char*>(calloc(kArchNameSize, 1));
  if (entry && name && ReadWord(file, &entry->nOffset) && ReadWord(file, &entry->nSize) &&
      ReadName(file, name)) {
    entry->pName = name;
    *out = entry;
    return true;
  }
  free(name);
  free(entry);
  return false;
}

// Splits the archive path into its directory part (with the separator) and
// its file name. A path without a separator names a file in the current
// directory.
bool SplitArchPath(ArchDirectory* dir, const char* path) {
  memset(dir->m_aPath, 0, sizeof dir->m_aPath);
  memset(dir->m_aFileName, 0, sizeof dir->m_aFileName);
  const char* sep = strrchr(path, dir->m_cSeparator);
  const char* name = path;
  if (sep) {
    size_t i = static_cast<size_t>(sep - path);
    if (i > kArchNameSize - 2) return false;
    CopyBoundedN(dir->m_aPath, sizeof dir->m_aPath, path, i + 1);
    name = sep + 1;
  } else {
    const char here[] = {'.', dir->m_cSeparator, '\0'};
    CopyBounded(dir->m_aPath, sizeof dir->m_aPath, here);
  }
  if (strlen(name) > kArchNameSize - 1) return false;
  CopyBounded(dir->m_aFileName, sizeof dir->m_aFileName, name);
  return true;
}

// With several volumes the file name is their common base: the name cut at
// its last '-'.
void UseVolumeBase(ArchDirectory* dir) {
  char* dash = strrchr(dir->m_aFileName, '-');
  if (dash) *dash = '\0';
}

// Whether volume k can be opened; its path into volume.
bool VolumeOpens(ArchDirectory* dir, uint64_t k, char (&volume)[kArchNameSize]) {
  ArchDirectory_GetArchFileName(dir, static_cast<unsigned>(k), volume, sizeof volume);
  FILE* file = fopen(volume, "rb");
  if (file) fclose(file);
  return file != nullptr;
}

// Checks that every volume can be opened; ends the process when one cannot.
void CheckVolumes(ArchDirectory* dir, const char* path, uint64_t count) {
  bool cutShort = !ArchDirectory_IsVolumeName(dir->m_aFileName);
  UseVolumeBase(dir);
  bool missing = false;
  char volume[kArchNameSize];
  for (uint64_t k = 0; k < count; ++k) {
    if (VolumeOpens(dir, k, volume)) continue;
    fprintf(stderr, kMsgArchFileNotFound, volume);
    missing = true;
  }
  if (!missing) return;
  if (cutShort) fprintf(stderr, kMsgArchCutShort, path);
  fputs(kMsgArchFilesMissing, stderr);
  exit(255);
}

// Opens volume v as m_pFile, asking the find-archive hook for another
// directory while it cannot be opened.
bool OpenVolume(ArchDirectory* dir, unsigned v) {
  char volume[kArchNameSize];
  ArchDirectory_GetArchFileName(dir, v, volume, sizeof volume);
  while (!(dir->m_pFile = fopen(volume, "rb"))) {
    const char* other = dir->m_pFindArchHdl ? dir->m_pFindArchHdl(dir->m_aPath, volume) : nullptr;
    if (!other) return false;
    CopyBounded(dir->m_aPath, sizeof dir->m_aPath, other);
    ArchDirectory_GetArchFileName(dir, v, volume, sizeof volume);
  }
  return true;
}

// A member name must name a file directly inside the target directory.
bool IsPlainName(const char* name) {
  return name[0] != '\0' && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 &&
         strchr(name, '/') == nullptr;
}

bool SameIgnoringAsciiCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    unsigned char ca = static_cast<unsigned char>(*a), cb = static_cast<unsigned char>(*b);
    if (ca >= 'A' && ca <= 'Z') ca = static_cast<unsigned char>(ca - 'A' + 'a');
    if (cb >= 'A' && cb <= 'Z') cb = static_cast<unsigned char>(cb - 'A' + 'a');
    if (ca != cb) return false;
    if (ca == '\0') return true;
  }
}

// Moves up to want bytes from in at *at to the end of what out holds.
// The kernel copies between the two files without passing the bytes
// through this process where it can; where it cannot (another file
// system, an old kernel) the bytes go through a 32000-byte buffer.
// Returns the number of bytes moved, 0 at the end of in, -1 on failure with
// errno set and *wrote telling whether writing (rather than reading) failed.
ssize_t CopyChunk(int in, off_t* at, int out, uint32_t want, bool* direct, char** buf,
                  bool* wrote) {
  bool doubted = false;
  while (*direct) {
    ssize_t got = copy_file_range(in, at, out, nullptr, want, 0);
    if (got > 0) return got;
    // Some files report nothing to the kernel's copy although read gives
    // bytes; the end of a volume is only believed when a read agrees.
    if (got == 0) {
      doubted = true;
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
        errno != EPERM) {
      // The kernel's copy fails on the writing side for these.
      *wrote = errno == ENOSPC || errno == EDQUOT || errno == EFBIG || errno == EIO;
      return -1;
    }
    *direct = false;
  }
  if (!*buf && !(*buf = static_cast<char*>(malloc(kArchChunk)))) {
    errno = ENOMEM;
    return -1;
  }
  if (want > kArchChunk) want = kArchChunk;
  ssize_t got;
  do got = pread(in, *buf, want, *at);
  while (got < 0 && errno == EINTR);
  if (got <= 0) return got;
  if (doubted) *direct = false;
  if (!WriteAll(out, *buf, static_cast<size_t>(got))) {
    *wrote = true;
    return -1;
  }
  *at += got;
  return got;
}

// Notes why a copy failed, with the errno of the call that failed.
bool CopyFailed(ArchCopyError why, int err) {
  m_nLastCopyError = why;
  m_nLastCopyErrno = err;
  return false;
}

// Copies size bytes starting at stream position start into out, moving on to
// the following volumes as each one ends. An empty member needs no volume:
// the last one of a set starts where the last volume ends.
bool CopyMember(ArchDirectory* dir, uint64_t start, uint32_t size, int out) {
  if (size == 0) return true;
  uint64_t v = start / dir->m_nVolumeSize;
  // With a single volume every later volume name is that same file again.
  if (m_bNoJunk && v > 0) return CopyFailed(kArchCannotRead, 0);
  errno = 0;
  if (v >= kArchMaxVolumes || !OpenVolume(dir, static_cast<unsigned>(v)))
    return CopyFailed(kArchCannotRead, errno);
  off_t at = static_cast<off_t>(start - v * dir->m_nVolumeSize);
  bool direct = true;
  char* buf = nullptr;
  uint32_t copied = 0;
  bool ok = true;
  while (ok && copied < size) {
    bool wrote = false;
    ssize_t got = CopyChunk(fileno(dir->m_pFile), &at, out, size - copied, &direct, &buf, &wrote);
    if (got < 0) {
      ok = CopyFailed(wrote ? kArchCannotWrite : kArchCannotRead, errno);
    } else if (got == 0) {
      // A member running past the end of a single volume is short.
      CloseArchFile(dir);
      ++v;
      at = 0;
      errno = 0;
      ok = !m_bNoJunk && v < kArchMaxVolumes && OpenVolume(dir, static_cast<unsigned>(v));
      if (!ok) CopyFailed(kArchCannotRead, errno);
    } else {
      copied += static_cast<uint32_t>(got);
    }
  }
  free(buf);
  return ok;
}

// Copies the member to target/<stored name>; mode < 0 leaves the mode the
// file was created with.
bool CopyOut(ArchDirectory* dir, const char* name, const char* target, int mode) {
  m_nLastCopyError = kArchCopyDone;
  m_nLastCopyErrno = 0;
  ArchEntry* entry = ArchDirectory_ExistsFile(dir, name);
  if (!entry) return CopyFailed(kArchNoMember, 0);
  if (!IsPlainName(entry->pName)) return CopyFailed(kArchBadName, 0);
  if (dir->m_nVolumeSize == 0) return CopyFailed(kArchCannotRead, 0);
  char dest[kPathSize];
  const char sep[] = {dir->m_cSeparator, '\0'};
  if (!FormatPath(dest, sizeof dest, "%s%s%s", target, sep, entry->pName))
    return CopyFailed(kArchPathTooLong, ENAMETOOLONG);
  int out = CreateFileNoFollow(dest, 0666);
  if (out < 0) return CopyFailed(kArchCannotCreate, errno);
  uint64_t start = static_cast<uint64_t>(entry->nOffset) + static_cast<uint64_t>(dir->m_nDataStart);
  bool ok = CopyMember(dir, start, entry->nSize, out);
  CloseArchFile(dir);
  if (ok && mode >= 0 && fchmod(out, static_cast<mode_t>(mode)) != 0)
    ok = CopyFailed(kArchCannotWrite, errno);
  // Delayed write errors (a full disk on some file systems) show at close.
  if (close(out) != 0 && ok) ok = CopyFailed(kArchCannotWrite, errno);
  return ok;
}

}  // namespace

ArchDirectory* ArchDirectory_Init(ArchDirectory* dir) {
  dir->m_pFile = nullptr;
  dir->m_pFindArchHdl = nullptr;
  dir->m_nDirOffset = 0;
  dir->m_nDataStart = 0;
  dir->m_nCount = 0;
  dir->m_nVolumeSize = 0;
  dir->m_cSeparator = '/';
  dir->m_nHeader = 0;
  dir->m_aPath[0] = '\0';
  dir->m_aFileName[0] = '\0';
  return dir;
}

void ArchDirectory_SetFindArchHdl(ArchDirectory* dir, FindArchHdl hook) { dir->m_pFindArchHdl = hook; }

namespace {

// Opens the file, finds the marker and reads the directory and the path
// parts; the volume count into *count. What to do about the volumes is the
// caller's.
bool OpenArchive(ArchDirectory* dir, const char* path, uint64_t* count) {
  dir->m_nVolumeSize = 0;
  dir->m_nDataStart = 0;
  CloseArchFile(dir);
  if (!(dir->m_pFile = fopen(path, "rb"))) return false;
  off_t end;
  if (fseeko(dir->m_pFile, 0, SEEK_END) != 0 || (end = ftello(dir->m_pFile)) <= 0 ||
      end > static_cast<off_t>(UINT32_MAX) || fseeko(dir->m_pFile, 0, SEEK_SET) != 0) {
    CloseArchFile(dir);
    return false;
  }
  dir->m_nVolumeSize = static_cast<uint32_t>(end);
  if (ScanForMarker(dir) != kMarkerFound || !ArchDirectory_ReadDirectory(dir)) {
    CloseArchFile(dir);
    return false;
  }
  *count = ArchDirectory_VolumeCount(dir);
  CloseArchFile(dir);
  // More volumes than 16-bit indexes can name: no such set can exist.
  if (*count > kArchMaxVolumes) return false;
  return SplitArchPath(dir, path);
}

}  // namespace

bool ArchDirectory_SetArchFile(ArchDirectory* dir, const char* path) {
  uint64_t count = 0;
  if (!OpenArchive(dir, path, &count)) return false;
  if (count <= 1) {
    m_bNoJunk = true;
  } else {
    CheckVolumes(dir, path, count);
  }
  return true;
}

bool ArchDirectory_OpenArchFile(ArchDirectory* dir, const char* path, bool* cutShort) {
  *cutShort = false;
  uint64_t count = 0;
  if (!OpenArchive(dir, path, &count)) return false;
  if (count <= 1) {
    m_bNoJunk = true;
    return true;
  }
  char name[kArchNameSize];
  CopyBounded(name, sizeof name, dir->m_aFileName);
  bool named = ArchDirectory_IsVolumeName(name);
  UseVolumeBase(dir);
  if (named) return true;
  // Volumes named after a file that is not one of them themselves are still
  // the set when they are all there, as in a run.
  char volume[kArchNameSize];
  bool all = true;
  for (uint64_t k = 0; k < count && all; ++k) all = VolumeOpens(dir, k, volume);
  if (all) return true;
  CopyBounded(dir->m_aFileName, sizeof dir->m_aFileName, name);
  *cutShort = true;
  m_bNoJunk = true;
  return true;
}

bool ArchDirectory_ReadDirectory(ArchDirectory* dir) {
  FreeEntries(dir);
  if (dir->m_nDirOffset < 0 || fseeko(dir->m_pFile, dir->m_nDirOffset, SEEK_SET) != 0) return false;
  uint32_t count = 0;
  if (!ReadWord(dir->m_pFile, &dir->m_nHeader) || !ReadWord(dir->m_pFile, &count)) return false;
  if (count > kArchMaxEntries) return false;
  for (uint32_t i = 0; i < count; ++i) {
    if (!ReadEntry(dir->m_pFile, &dir->m_pRawList[i])) {
      FreeEntries(dir);
      return false;
    }
    dir->m_nCount = i + 1;
  }
  off_t start = ftello(dir->m_pFile);
  if (start < 0 || start > INT32_MAX) {
    FreeEntries(dir);
    return false;
  }
  dir->m_nDataStart = static_cast<int32_t>(start);
  return true;
}

uint64_t ArchDirectory_StreamEnd(const ArchDirectory* dir) {
  uint64_t end = static_cast<uint64_t>(dir->m_nDataStart);
  if (dir->m_nCount > 0) {
    const ArchEntry* last = dir->m_pRawList[dir->m_nCount - 1];
    end += static_cast<uint32_t>(last->nOffset + last->nSize);
  }
  return end;
}

uint64_t ArchDirectory_VolumeCount(const ArchDirectory* dir) {
  if (dir->m_nVolumeSize == 0) return 0;
  return (ArchDirectory_StreamEnd(dir) + dir->m_nVolumeSize - 1) / dir->m_nVolumeSize;
}

bool ArchDirectory_IsVolumeName(const char* name) {
  size_t len = strlen(name);
  const size_t kSuffix = 4;  // ".bin"
  if (len < kSuffix || strcmp(name + len - kSuffix, ".bin") != 0) return false;
  size_t digits = 0;
  size_t i = len - kSuffix;
  while (i > 0 && name[i - 1] >= '0' && name[i - 1] <= '9') {
    --i;
    ++digits;
  }
  return digits >= 3 && i > 0 && name[i - 1] == '-';
}

char* ArchDirectory_GetArchFileName(ArchDirectory* dir, unsigned volume, char* buffer, unsigned size) {
  if (size == 0) return buffer;
  CopyBounded(buffer, size, dir->m_aPath);
  size_t len = strlen(buffer);
  const char sep[] = {dir->m_cSeparator, '\0'};
  if (len == 0 || buffer[len - 1] != dir->m_cSeparator) AppendBounded(buffer, size, sep);
  AppendBounded(buffer, size, dir->m_aFileName);
  if (!m_bNoJunk) {
    char suffix[32];
    FormatBounded(suffix, sizeof suffix, "-%03ld.%s", static_cast<long>(volume), "bin");
    AppendBounded(buffer, size, suffix);
  }
  return buffer;
}

ArchEntry* ArchDirectory_ExistsFile(ArchDirectory* dir, const char* name) {
  for (uint32_t i = 0; i < dir->m_nCount; ++i)
    if (SameIgnoringAsciiCase(dir->m_pRawList[i]->pName, name)) return dir->m_pRawList[i];
  return nullptr;
}

bool ArchDirectory_GetFile(ArchDirectory* dir, const char* name, const char* target) {
  return CopyOut(dir, name, target, -1);
}

bool ArchDirectory_GetFileWithMode(ArchDirectory* dir, const char* name, const char* target,
                                   unsigned mode) {
  return CopyOut(dir, name, target, static_cast<int>(mode & 07777));
}

bool ArchDirectory_CopyMemberPart(ArchDirectory* dir, const ArchEntry* entry, uint32_t from,
                                  uint32_t count, int out) {
  m_nLastCopyError = kArchCopyDone;
  m_nLastCopyErrno = 0;
  if (from > entry->nSize || count > entry->nSize - from) return CopyFailed(kArchCannotRead, 0);
  if (dir->m_nVolumeSize == 0) return CopyFailed(kArchCannotRead, 0);
  uint64_t start = static_cast<uint64_t>(entry->nOffset) + static_cast<uint64_t>(dir->m_nDataStart) + from;
  bool ok = CopyMember(dir, start, count, out);
  CloseArchFile(dir);
  return ok;
}

bool ArchDirectory_MemberBytes(ArchDirectory* dir, const ArchEntry* entry, char* path,
                               unsigned size, uint64_t* offset) {
  if (dir->m_nVolumeSize == 0 || entry->nSize == 0) return false;
  uint64_t start = static_cast<uint64_t>(entry->nOffset) + static_cast<uint64_t>(dir->m_nDataStart);
  uint64_t v = start / dir->m_nVolumeSize;
  // With a single volume every later volume name is that same file again.
  if (v >= kArchMaxVolumes || (m_bNoJunk && v > 0)) return false;
  char volume[kArchNameSize];
  ArchDirectory_GetArchFileName(dir, static_cast<unsigned>(v), volume, sizeof volume);
  if (strlen(volume) >= size) return false;
  uint64_t at = start - v * dir->m_nVolumeSize;
  // The copy reads this volume from `at` on and moves to the next one only
  // at its end: a volume that holds the whole member is all it reads.
  int fd = open(volume, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool holds = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
               static_cast<uint64_t>(st.st_size) >= at + entry->nSize;
  close(fd);
  if (!holds) return false;
  CopyBounded(path, size, volume);
  *offset = at;
  return true;
}

uint32_t ArchDirectory_GetCount(ArchDirectory* dir) { return dir->m_nCount; }

ArchEntry** ArchDirectory_GetRawList(ArchDirectory* dir) { return dir->m_pRawList; }

int ArchDirectory_ExtractAll(ArchDirectory* dir) {
  int result = -1;
  for (uint32_t i = 0; i < dir->m_nCount; ++i) {
    const char* name = dir->m_pRawList[i]->pName;
    if (strcmp(name, "setup") == 0) {
      if (ArchDirectory_GetFileWithMode(dir, name, ".", 0775)) result = 0;
    } else {
      ArchDirectory_GetFile(dir, name, ".");
    }
  }
  return result;
}

void ArchDirectory_Deinit(ArchDirectory* dir) {
  CloseArchFile(dir);
  FreeEntries(dir);
}
