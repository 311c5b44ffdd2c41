// The installation set looked at from outside a run: the work of the
// installer's own options (info, list, check, extract).
//
// The engine reads archives from files. In plain mode those are the f0_
// files beside the launcher. A member of a big-mode set is copied into an
// unnamed file under the temporary directory (O_TMPFILE, else a name removed
// at once), which the engine opens as /proc/self/fd/N: nothing is left
// behind, whatever ends the process. A listing reads only an archive's end
// record and central directory, so for it only those bytes are copied, into
// a file of the member's size whose other bytes are a hole; a 400 MB set is
// listed without writing 400 MB.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "display/display.h"
#include "qv_version.h"
#include "staging/set_check.h"
#include "staging/staging.h"
#include "unzip/unzip.h"

namespace {

// The engine looks for the end record in the last 65557 bytes (the record
// and the longest comment), reading whole 2048-byte blocks: 72 KiB hold
// everything it may read there.
constexpr uint32_t kListingTail = 72 * 1024;
constexpr unsigned kDirMode = 0755;

// One member of a big-mode set, or one f0_ archive beside the launcher.
struct SetMember {
  std::string name;
  std::string path;        // plain mode: the archive file
  uint64_t size = 0;
  const ArchEntry* entry = nullptr;  // big mode
};

struct Set {
  bool big = false;
  ArchDirectory* record = nullptr;
  bool cutShort = false;             // one file, shorter than its directory
  std::vector<SetVolume> volumes;    // big mode, marked by volumeCheck
  uint64_t volumeSize = 0, streamEnd = 0;
  SetCheck volumeCheck;              // what the volumes' lengths show
  std::vector<SetMember> members;    // big: directory order; plain: by name
};

// A file of the set as the engine lists it.
struct Listed {
  std::string name;
  uint32_t size;
};

bool IsDirectoryEntry(const Listed& f) { return !f.name.empty() && f.name.back() == '/'; }

int64_t RegularFileSize(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : -1;
}

// --- Opening the set --------------------------------------------------------

bool OpenBigSet(Set& set) {
  static ArchDirectory record;
  ArchDirectory_Init(&record);
  if (!ArchDirectory_OpenArchFile(&record, gaProgramPath, &set.cutShort)) {
    fprintf(stderr, kMsgCannotOpenArchive, gpProgramName, gaProgramPath);
    return false;
  }
  set.big = true;
  set.record = &record;
  set.volumeSize = record.m_nVolumeSize;
  set.streamEnd = ArchDirectory_StreamEnd(&record);
  uint64_t count = m_bNoJunk ? 1 : ArchDirectory_VolumeCount(&record);
  for (uint64_t k = 0; k < count; ++k) {
    char path[kArchNameSize];
    ArchDirectory_GetArchFileName(&record, static_cast<unsigned>(k), path, sizeof path);
    set.volumes.push_back({path, RegularFileSize(path), false});
  }
  CheckVolumeLengths(set.volumeCheck, set.volumes, set.volumeSize, set.streamEnd);
  ArchEntry** list = ArchDirectory_GetRawList(&record);
  for (uint32_t i = 0; i < ArchDirectory_GetCount(&record); ++i)
    set.members.push_back({list[i]->pName, "", list[i]->nSize, list[i]});
  return true;
}

bool OpenPlainSet(Set& set) {
  DIR* dir = opendir(gaProgramDir);
  if (!dir) {
    fprintf(stderr, kMsgCannotReadSetDir, gpProgramName, gaProgramDir, strerror(errno));
    return false;
  }
  bool ok = true;
  while (struct dirent* e = readdir(dir)) {
    if (!IsSetArchive(e->d_name)) continue;
    char path[kPathSize];
    if (!JoinPath(path, sizeof path, gaProgramDir, e->d_name)) {
      ReportPathTooLong(gaProgramDir, e->d_name);
      ok = false;
      break;
    }
    int64_t size = RegularFileSize(path);
    set.members.push_back({e->d_name, path, size < 0 ? 0 : static_cast<uint64_t>(size), nullptr});
  }
  closedir(dir);
  std::sort(set.members.begin(), set.members.end(),
            [](const SetMember& a, const SetMember& b) { return a.name < b.name; });
  return ok;
}

bool OpenSet(Set& set) {
  return ArchDirectory_MarkerNumber() != 0 ? OpenBigSet(set) : OpenPlainSet(set);
}

// --- Member copies for the engine ---------------------------------------------

// The temporary directory, opened once: the copies go there even after an
// extract has changed into its target.
int gnTempDirFd = -1;

// The temporary directory as GetTempPath gives it; an empty one means the
// current directory, as for staging.
std::string TempDirName() {
  char path[kPathSize];
  GetTempPath(path, sizeof path);
  return path[0] ? path : ".";
}

// False, with the reason on standard error, when the temporary directory
// cannot take the copies that the member `name` needs.
bool OpenTempDir(const std::string& name) {
  if (gnTempDirFd < 0) gnTempDirFd = open(TempDirName().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (gnTempDirFd >= 0) return true;
  fprintf(stderr, kMsgCannotUseTemp, gpProgramName, name.c_str(), TempDirName().c_str(), strerror(errno));
  return false;
}

// A file under the temporary directory that has no name.
int OpenUnnamedFile() {
  int fd = openat(gnTempDirFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  // A file system without unnamed files: a fresh name, removed at once.
  for (unsigned i = 0; i < 1000; ++i) {
    char name[64];
    FormatBounded(name, sizeof name, "kxcopy%ld.%u", static_cast<long>(getpid()), i);
    fd = openat(gnTempDirFd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      unlinkat(gnTempDirFd, name, 0);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

// An archive the engine can open: the plain-mode file, or a copy.
struct EngineInput {
  int fd = -1;
  char path[kPathSize] = "";
  EngineInput() = default;
  EngineInput(const EngineInput&) = delete;
  EngineInput& operator=(const EngineInput&) = delete;
  ~EngineInput() {
    if (fd >= 0) close(fd);
  }
};

// Why a big-mode member's bytes cannot be read, or null: a volume that the
// volume check found missing or short, or bytes behind the last volume.
const char* Unreadable(const Set& set, const SetMember& m) {
  if (m.size == 0) return nullptr;
  uint64_t start = static_cast<uint64_t>(set.record->m_nDataStart) + m.entry->nOffset;
  uint64_t end = start + m.size;
  if (set.volumes.size() == 1) {
    if (set.volumes[0].size >= 0 && end <= static_cast<uint64_t>(set.volumes[0].size)) return nullptr;
    return set.volumes[0].bad ? kWhyBadVolume : kWhyPastEnd;
  }
  uint64_t first = start / set.volumeSize, last = (end - 1) / set.volumeSize;
  for (uint64_t k = first; k <= last && k < set.volumes.size(); ++k)
    if (set.volumes[k].bad) return kWhyBadVolume;
  return last >= set.volumes.size() ? kWhyPastEnd : nullptr;
}

bool CopyPartAt(const Set& set, const SetMember& m, uint64_t from, uint64_t count, int fd) {
  if (lseek(fd, static_cast<off_t>(from), SEEK_SET) < 0) return false;
  return ArchDirectory_CopyMemberPart(set.record, m.entry, static_cast<uint32_t>(from),
                                      static_cast<uint32_t>(count), fd);
}

// The member's last bytes and, when its end record points further back, its
// central directory, at their places in a file of the member's size.
bool CopyForListing(const Set& set, const SetMember& m, int fd) {
  if (ftruncate(fd, static_cast<off_t>(m.size)) != 0) return false;
  uint64_t tail = std::min<uint64_t>(m.size, kListingTail), from = m.size - tail;
  if (!CopyPartAt(set, m, from, tail, fd)) return false;
  std::vector<uint8_t> bytes(tail);
  if (pread(fd, bytes.data(), tail, static_cast<off_t>(from)) != static_cast<ssize_t>(tail)) return false;
  // The last record that fits, as the engine searches from the end.
  int64_t i = FindLastEndRecord(bytes.data(), bytes.size());
  if (i < 0) return true;  // no end record: the engine says so
  uint64_t at = from + static_cast<uint64_t>(i);
  uint64_t size = LoadLe32(&bytes[i + kEndCentralSize]), offset = LoadLe32(&bytes[i + kEndCentralOffset]);
  // Where the directory is said to be and where it is when bytes precede
  // the archive: the engine tries both.
  uint64_t start = std::min(offset, at >= size ? at - size : 0);
  return start >= from || CopyPartAt(set, m, start, from - start, fd);
}

// Gives the engine the member: the plain-mode file, or a copy, whole or for
// a listing. False with the reason on standard error.
bool OpenForEngine(const Set& set, const SetMember& m, bool forListing, EngineInput& in) {
  if (!set.big) {
    CopyBounded(in.path, sizeof in.path, m.path.c_str());
    return true;
  }
  if (!OpenTempDir(m.name)) return false;
  in.fd = OpenUnnamedFile();
  if (in.fd < 0) {
    fprintf(stderr, kMsgCannotUseTemp, gpProgramName, m.name.c_str(), TempDirName().c_str(), strerror(errno));
    return false;
  }
  bool copied = forListing ? CopyForListing(set, m, in.fd)
                           : ArchDirectory_CopyMemberPart(set.record, m.entry, 0, static_cast<uint32_t>(m.size), in.fd);
  if (!copied) {
    if (m_nLastCopyError == kArchCannotRead)
      fprintf(stderr, kMsgCannotCopyOut, gpProgramName, m.name.c_str(), gaProgramPath);
    else
      fprintf(stderr, kMsgCannotUseTemp, gpProgramName, m.name.c_str(), TempDirName().c_str(),
              strerror(m_nLastCopyErrno ? m_nLastCopyErrno : errno));
    return false;
  }
  FormatBounded(in.path, sizeof in.path, "/proc/self/fd/%d", in.fd);
  return true;
}

// --- Listing -------------------------------------------------------------------

std::vector<Listed>* gpListed = nullptr;

void CollectListed(const char* name, uint32_t size, int32_t /*extra*/) {
  gpListed->push_back({name ? name : "", size});
}

// Sends a standard stream to /dev/null while alive.
class Muted {
 public:
  explicit Muted(int fd) : fd_(fd) {
    fflush(fd == STDOUT_FILENO ? stdout : stderr);
    saved_ = dup(fd);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ >= 0 && null >= 0) dup2(null, fd);
    if (null >= 0) close(null);
  }
  ~Muted() {
    fflush(fd_ == STDOUT_FILENO ? stdout : stderr);
    if (saved_ < 0) return;
    dup2(saved_, fd_);
    close(saved_);
  }
  Muted(const Muted&) = delete;
  Muted& operator=(const Muted&) = delete;

 private:
  int fd_, saved_;
};

// The engine's listing shows an archive's comment on standard output, which
// carries the installer's own report here: it goes nowhere meanwhile. Its
// warnings and errors go to standard error unless `mute`.
int ListArchive(const char* path, std::vector<Listed>& files, bool mute) {
  files.clear();
  gpListed = &files;
  int code;
  {
    Muted out(STDOUT_FILENO);
    if (mute) {
      Muted err(STDERR_FILENO);
      code = KXUnzipEnumFiles(path, "*", CollectListed, 0);
    } else {
      code = KXUnzipEnumFiles(path, "*", CollectListed, 0);
    }
  }
  gpListed = nullptr;
  kx_stdout_line_open = 0;
  if (mute) kx_stderr_line_open = 0;
  CloseEngineLine();
  return code;
}

// The archive's files as the engine lists them. False, with the reason on
// standard error after the engine's own words, when it cannot be listed.
// With `mute` the engine's words are only shown for an archive that cannot
// be listed: an extract, which lists before it unpacks, would show a
// warning twice.
bool ReadArchive(const Set& set, const SetMember& m, std::vector<Listed>& files, bool mute = false) {
  const char* why = set.big ? Unreadable(set, m) : nullptr;
  EngineInput in;
  if (!why && !OpenForEngine(set, m, true, in)) return false;
  // Said here in a line, instead of at length by the engine, which would
  // name the copy.
  if (!why && !HasEndRecord(in.path)) why = kWhyNotZip;
  if (why) {
    fprintf(stderr, kMsgCannotList, gpProgramName, m.name.c_str(), why);
    return false;
  }
  int code = ListArchive(in.path, files, mute);
  if (IsEngineFailure(code) && mute) code = ListArchive(in.path, files, false);
  if (!IsEngineFailure(code)) return true;
  std::string engine = Format(kWhyEngine, code, kx_result_text(code));
  fprintf(stderr, kMsgCannotList, gpProgramName, m.name.c_str(), engine.c_str());
  return false;
}

// What the listings of the f0_ archives add up to.
struct SetTotals {
  uint64_t bytes = 0;
  unsigned files = 0, archives = 0, unreadable = 0;
  std::string setupIn;  // the first archive with a top-level 'setup'
};

void AddListing(SetTotals& totals, const SetMember& m, const std::vector<Listed>& files) {
  for (const Listed& f : files) {
    totals.bytes += f.size;
    if (IsDirectoryEntry(f)) continue;
    ++totals.files;
    if (f.name == "setup" && totals.setupIn.empty()) totals.setupIn = m.name;
  }
}

void PrintSetLines(FILE* out, const SetCheck& check) {
  for (const std::string& line : check.lines) fprintf(out, kMsgSetLine, gpProgramName, line.c_str());
}

// --- Extracting ------------------------------------------------------------------

// Creates dir and its missing parents (mode 0755 less the umask) and changes
// into it; dir itself must not be a symbolic link.
bool EnterExtractDir(const char* dir) {
  std::string path = dir;
  while (path.size() > 1 && path.back() == '/') path.pop_back();  // "d/" would follow a link d
  for (size_t at = path.find('/', 1); ; at = path.find('/', at + 1)) {
    std::string part = at == std::string::npos ? path : path.substr(0, at);
    if (mkdir(part.c_str(), kDirMode) != 0 && errno != EEXIST) {
      fprintf(stderr, kMsgCannotMakeDir, gpProgramName, part.c_str(), strerror(errno));
      return false;
    }
    if (at == std::string::npos) break;
  }
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    fprintf(stderr, kMsgExtractIntoLink, gpProgramName, dir);
    return false;
  }
  // Not following a link that appeared since.
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  bool entered = fd >= 0 && fchdir(fd) == 0;
  if (!entered) fprintf(stderr, kMsgCannotEnterDir, gpProgramName, dir, strerror(errno));
  if (fd >= 0) close(fd);
  return entered;
}

// Ends the line that the row of dots, or the engine's words behind it, left
// open when a failure interrupts it.
void EndDots() {
  if (kx_stdout_line_open || (gnLastPercent > 0 && gnLastPercent < 20)) putchar('\n');
  kx_stdout_line_open = 0;
  fflush(stdout);
}

bool UnpackInto(const Set& set, const SetMember& m) {
  EngineInput in;
  if (!OpenForEngine(set, m, false, in)) return false;
  // Files already in the target are replaced (a link standing at a name
  // included, never followed), so no question waits for an answer.
  int code = KXUnzip(in.path, "*", "qqo", __UnzipCallback);
  if (kx_stderr_line_open) {
    EndDots();
    CloseEngineLine();
  }
  if (IsEngineFailure(code)) {
    EndDots();
    CloseEngineLine();
    fprintf(stderr, kMsgCannotUnpack, gpProgramName, m.name.c_str(), code, kx_result_text(code));
    return false;
  }
  if (kx_entries_not_written == 0) return true;
  EndDots();
  CloseEngineLine();
  fprintf(stderr, kMsgNotWritten, gpProgramName, m.name.c_str(), static_cast<int>(kx_entries_not_written));
  return false;
}

}  // namespace

int ShowSetInfo() {
  Set set;
  if (!OpenSet(set)) return 255;
  printf(kInfoMode, set.big ? "big" : "plain");
  printf(kInfoInstaller, gaProgramPath);
  printf(kInfoVersion, QV_VERSION);
  if (set.big) {
    printf(kInfoVolumes, static_cast<unsigned long long>(set.volumes.size()), set.cutShort ? kInfoOneCutFile : "");
    for (size_t k = 0; k < set.volumes.size(); ++k) {
      const SetVolume& v = set.volumes[k];
      bool last = k + 1 == set.volumes.size();
      unsigned long long want = last ? set.streamEnd - k * set.volumeSize : set.volumeSize;
      if (v.size < 0)
        printf(kInfoVolumeMissing, "-", v.path.c_str(), want);
      else if (static_cast<unsigned long long>(v.size) < want)
        printf(kInfoVolumeShort, static_cast<unsigned long long>(v.size), v.path.c_str(), want);
      else
        printf(kInfoVolume, static_cast<unsigned long long>(v.size), v.path.c_str());
    }
    printf(kInfoMembers, static_cast<unsigned>(set.members.size()));
  } else {
    printf(kInfoSetDir, gaProgramDir);
    printf(kInfoArchives, static_cast<unsigned>(set.members.size()));
  }
  for (const SetMember& m : set.members) {
    const char* note = IsSetArchive(m.name.c_str()) ? "" : strcasecmp(m.name.c_str(), "patch.inf") == 0 ? kInfoPatchList
                                                                                         : kInfoNotUnpacked;
    printf(kInfoMember, static_cast<unsigned long long>(m.size), m.name.c_str(), note);
  }
  fflush(stdout);
  SetTotals totals;
  std::vector<Listed> files;
  for (const SetMember& m : set.members) {
    if (!IsSetArchive(m.name.c_str())) continue;
    ++totals.archives;
    if (ReadArchive(set, m, files))
      AddListing(totals, m, files);
    else
      ++totals.unreadable;
  }
  std::string bytes = Counted(totals.bytes, "byte", "bytes"), count = Counted(totals.files, "file", "files");
  std::string archives = Counted(totals.archives, "f0_ archive", "f0_ archives");
  if (totals.unreadable)
    printf(kInfoUnpackedPart, bytes.c_str(), count.c_str(), totals.unreadable, archives.c_str());
  else
    printf(kInfoUnpacked, bytes.c_str(), count.c_str(), archives.c_str());
  if (!totals.setupIn.empty())
    printf(kInfoSetup, totals.setupIn.c_str());
  else
    fputs(totals.unreadable ? kInfoSetupUnknown : kInfoNoSetup, stdout);
  return totals.unreadable ? 255 : 0;
}

int ListSetFiles() {
  Set set;
  if (!OpenSet(set)) return 255;
  PrintSetLines(stderr, set.volumeCheck);
  unsigned unreadable = 0;
  std::vector<Listed> files;
  for (const SetMember& m : set.members) {
    if (!IsSetArchive(m.name.c_str())) continue;
    if (!ReadArchive(set, m, files)) {
      ++unreadable;
      continue;
    }
    for (const Listed& f : files) printf(kListLine, f.size, m.name.c_str(), f.name.c_str());
    fflush(stdout);
  }
  return unreadable ? 255 : 0;
}

int CheckSet() {
  Set set;
  if (!OpenSet(set)) return 255;
  SetCheck check = set.volumeCheck;
  uint64_t bytes = 0;
  for (const SetMember& m : set.members) {
    bytes += m.size;
    if (!set.big) {
      CheckMemberName(check, m.name, m.name);
      CheckArchive(check, m.path, m.name);
      continue;
    }
    if (!AdmitMember(check, m.name)) continue;
    const char* why = Unreadable(set, m);
    // A member in a volume already named as missing or short is not tested.
    if (why == kWhyBadVolume) continue;
    if (why) {
      AddProblem(check, Format(kCheckPastEnd, m.name.c_str(), set.volumes.back().path.c_str()));
      continue;
    }
    EngineInput in;
    if (OpenForEngine(set, m, false, in)) CheckArchive(check, in.path, m.name);
  }
  FinishSetCheck(check);
  PrintSetLines(stdout, check);
  std::string summary =
      set.big ? CheckSummary(check, gaProgramPath, set.members.size(), set.streamEnd, set.volumes.size())
              : Format(kCheckPlainSummary, gaProgramPath, CheckVerdict(check).c_str(),
                       Counted(check.archives, "f0_ archive", "f0_ archives").c_str(),
                       Counted(bytes, "byte", "bytes").c_str(), check.tested, CheckSetupPhrase(check).c_str());
  printf(kMsgSetLine, gpProgramName, summary.c_str());
  return check.problems ? 255 : 0;
}

int ExtractSetFiles(const char* dir) {
  Set set;
  if (!OpenSet(set)) return 255;
  // Nothing is written for a set that cannot be read whole.
  if (set.volumeCheck.problems) {
    PrintSetLines(stderr, set.volumeCheck);
    return 255;
  }
  // The copies are made after the change into the target: their directory
  // is opened before.
  if (set.big && !OpenTempDir(gaProgramPath)) return 255;
  SetTotals totals;
  std::vector<Listed> files;
  for (const SetMember& m : set.members) {
    if (!IsSetArchive(m.name.c_str())) continue;
    if (!ReadArchive(set, m, files, true)) return 255;
    ++totals.archives;
    AddListing(totals, m, files);
  }
  if (!EnterExtractDir(dir)) return 255;
  m_bUseX = false;
  gnTotalSize = static_cast<int64_t>(totals.bytes);
  printf(kExtractHeading, dir);
  // The heading stands in for the installation's own.
  gnLastPercent = 0;
  fflush(stdout);
  for (const SetMember& m : set.members)
    if (IsSetArchive(m.name.c_str()) && !UnpackInto(set, m)) return 255;
  DrawProgress(100);
  printf(kExtractDone, Counted(totals.files, "file", "files").c_str(), Counted(totals.bytes, "byte", "bytes").c_str(),
         Counted(totals.archives, "f0_ archive", "f0_ archives").c_str(), dir);
  return 0;
}
