// qvpack verify: whether a packed installer can install, found without
// running it: every volume there and as long as the directory says, every
// f0_ archive whole (tested by the launcher's own engine), a 'setup' to
// start.
//
// Each f0_ member is copied out into a temporary directory and tested there,
// one member on disk at a time: the copy reads the volumes as this tool
// finds them, a missing or short one included.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "container/container.h"
#include "staging/set_check.h"
#include "tools/qvpack/qvpack.h"

const char kUsageVerify[] =
    "usage: qvpack verify INSTALLER\n"
    "Checks that INSTALLER (for a split installer, its BASE-000.bin) can install:\n"
    "every volume is present and as long as the directory says, every f0_\n"
    "archive passes the engine's test (each is copied into a temporary\n"
    "directory under $TMPDIR for it), one of them holds a top-level 'setup',\n"
    "and member names are ones the launcher reads. Writes one line per problem\n"
    "or warning and a summary line to standard output. Exit status: 0 when\n"
    "there is no problem (warnings allowed), 2 otherwise or when INSTALLER\n"
    "holds no directory the launcher would read (the reason on standard error).\n";

inline constexpr const char kVerifyCutInDirectory[] =
    "'%s' is cut short: its %llu bytes end before the end of its directory at offset %llu";

namespace {

const char kMode[] = "verify";

int64_t SizeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : -1;
}

// The volumes the launcher opens for this installer, each checked against
// the length the directory gives it.
std::vector<SetVolume> CheckVolumes(const char* path, const InstallerLayout& layout, SetCheck& check) {
  std::string given = path;
  size_t slash = given.rfind('/');
  std::string dirPart = slash == std::string::npos ? "" : given.substr(0, slash + 1);
  std::string name = given.substr(dirPart.size());
  const int64_t v = static_cast<int64_t>(layout.fileSize);
  // One volume, or one file that is shorter than its own directory.
  std::vector<SetVolume> volumes = {{given, v, false}};
  if (layout.volumes > 1 && ArchDirectory_IsVolumeName(name.c_str())) {
    std::string base = dirPart + name.substr(0, name.rfind('-'));
    volumes.clear();
    for (uint64_t k = 0; k < layout.volumes; ++k) volumes.push_back({VolumeName(base, k), SizeOf(VolumeName(base, k)), false});
  }
  CheckVolumeLengths(check, volumes, layout.fileSize, layout.streamEnd);
  return volumes;
}

// Copies a member's bytes, volume after volume, into dest. Returns -1 when
// it is copied, else the index of the first volume that lacks its bytes
// (volumes.size() for bytes behind the last one); error is set when the copy
// itself fails.
int64_t CopyOut(const std::vector<SetVolume>& volumes, uint64_t volumeSize, uint64_t start, uint32_t size,
                const std::string& dest, std::string& error) {
  int out = open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (out < 0) {
    error = dest + ": " + strerror(errno);
    return 0;
  }
  std::vector<char> buf(kScanChunk);
  uint64_t at = start, left = size;
  int64_t lacking = -1;
  // The volume open for reading: opened once for all its chunks.
  int in = -1;
  uint64_t inVolume = UINT64_MAX;
  while (left > 0 && lacking < 0 && error.empty()) {
    uint64_t k = at / volumeSize, within = at - k * volumeSize;
    if (k >= volumes.size() || volumes[k].size < 0) {
      lacking = static_cast<int64_t>(std::min<uint64_t>(k, volumes.size()));
      break;
    }
    uint64_t n = std::min<uint64_t>({left, volumeSize - within, buf.size()});
    if (within + n > static_cast<uint64_t>(volumes[k].size)) {
      lacking = static_cast<int64_t>(k);
      break;
    }
    if (k != inVolume) {
      if (in >= 0) close(in);
      in = open(volumes[k].path.c_str(), O_RDONLY);
      inVolume = k;
    }
    ssize_t got = in >= 0 ? pread(in, buf.data(), n, static_cast<off_t>(within)) : -1;
    if (got != static_cast<ssize_t>(n)) {
      error = volumes[k].path + ": " + (got < 0 ? strerror(errno) : "read less than its size promised");
    } else if (write(out, buf.data(), n) != static_cast<ssize_t>(n)) {
      error = dest + ": " + strerror(errno);
    }
    at += n;
    left -= n;
  }
  if (in >= 0) close(in);
  if (close(out) != 0 && error.empty()) error = dest + ": " + strerror(errno);
  if (!error.empty()) lacking = 0;
  return lacking;
}

std::string TempBase() {
  const char* t = getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

// Tests one f0_ member from a copy in dir, under its own name so that the
// engine's words name it.
void TestMember(SetCheck& check, const std::vector<SetVolume>& volumes, const InstallerLayout& layout,
                const LayoutEntry& e, const std::string& dir) {
  std::string copy = dir + "/" + e.name, error;
  // One file is read as far as it goes; volumes are each as long as the first.
  uint64_t volumeSize = volumes.size() == 1 ? UINT64_MAX : layout.fileSize;
  int64_t lacking = CopyOut(volumes, volumeSize, layout.dataStart + e.offset, e.size, copy, error);
  if (!error.empty()) {
    AddProblem(check, Format(kCheckCannotCopy, e.name.c_str(), error.c_str()));
  } else if (lacking >= 0) {
    size_t k = static_cast<size_t>(lacking);
    // A member in a volume already named as missing or short is left untested.
    if (k >= volumes.size() || !volumes[k].bad)
      AddProblem(check, Format(kCheckPastEnd, e.name.c_str(), volumes[std::min(k, volumes.size() - 1)].path.c_str()));
  } else {
    int here = open(".", O_RDONLY | O_DIRECTORY);
    bool inDir = here >= 0 && chdir(dir.c_str()) == 0;
    CheckArchive(check, inDir ? e.name : copy, e.name);
    if (inDir && fchdir(here) != 0) {
      perror("qvpack verify: cannot return to the working directory");
      exit(kExitBad);
    }
    if (here >= 0) close(here);
  }
  unlink(copy.c_str());
}

}  // namespace

int RunVerify(int argc, char** argv) {
  int status = kExitOk;
  if (EndsWithUsage(argc, argv, kUsageVerify, 1, 1, &status)) return status;
  const char* path = argv[0];
  InstallerLayout layout;
  std::string error;
  if (!ReadInstallerLayout(path, layout, error)) {
    if (layout.cutShort)
      return Fail(kMode, kVerifyCutInDirectory, path, static_cast<unsigned long long>(layout.fileSize),
                  static_cast<unsigned long long>(layout.dirOffset));
    return Fail(kMode, "%s", error.c_str());
  }
  if (layout.volumes > kMaxVolumes)
    return Fail(kMode, "the directory of '%s' asks for %llu volumes, more than 65536", path,
                static_cast<unsigned long long>(layout.volumes));
  std::string dir = TempBase() + "/qvverify.XXXXXX";
  if (!mkdtemp(dir.data())) return Fail(kMode, "cannot create a directory under '%s': %s", TempBase().c_str(), strerror(errno));

  SetCheck check;
  std::vector<SetVolume> volumes = CheckVolumes(path, layout, check);
  for (const LayoutEntry& e : layout.entries)
    if (AdmitMember(check, e.name)) TestMember(check, volumes, layout, e, dir);
  rmdir(dir.c_str());
  FinishSetCheck(check);

  for (const std::string& line : check.lines) printf("qvpack verify: %s\n", line.c_str());
  printf("qvpack verify: %s\n", CheckSummary(check, path, layout.entries.size(), layout.streamEnd, volumes.size()).c_str());
  return check.problems == 0 ? kExitOk : kExitBad;
}
