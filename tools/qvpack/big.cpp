// qvpack big: an installer made of a launcher image with the installation set
// appended (archive directory, then the members back to back).
//
// The launcher opens the file it was started from and takes every volume to
// be as large as that file, and it counts the volumes from the end of the
// last directory entry; so the members go in argument order without gaps,
// and every volume except the last has exactly the volume size.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/common.h"
#include "staging/set_check.h"
#include "tools/qvpack/qvpack.h"

const char kUsageBig[] =
    "usage: qvpack big [--image IMAGE] -o OUT [--volume-size BYTES] [--no-check] MEMBER...\n"
    "Copies the launcher IMAGE to OUT, appends the archive directory (header\n"
    "word 1, member count, then offset, size and name of each member) and the\n"
    "MEMBER files back to back in the order given, and writes the directory\n"
    "offset (the size of IMAGE) into the image's unwritten marker. Members are\n"
    "stored under their base names (at most 254 characters, unique ignoring\n"
    "case).\n"
    "Before it writes, it checks the set as the launcher will use it: at least\n"
    "one f0_ member, every f0_ member a ZIP archive that the launcher's engine\n"
    "tests without error, and a top-level file 'setup' in one of them (the\n"
    "program the launcher starts); a failed check is reported and nothing is\n"
    "written. Warnings (on standard error) name a 'setup' without execute bits,\n"
    "a file that two archives hold, and members the launcher does not unpack.\n"
    "On success one line on standard output sums up what was written.\n"
    "  --image IMAGE        the launcher image (default: share/quorvane/setup.bin\n"
    "                       beside this program's bin directory, or setup.bin\n"
    "                       in this program's own directory)\n"
    "  --no-check           pack the members without checking them\n"
    "  --volume-size BYTES  split the result into volumes BASE-000.bin,\n"
    "                       BASE-001.bin, ... of BYTES each (the last one may be\n"
    "                       shorter), where BASE is OUT without a trailing\n"
    "                       \".bin\"; the installer is then started as\n"
    "                       BASE-000.bin, which must hold the image and the\n"
    "                       directory.\n";

namespace {

const char kMode[] = "big";

// One file to pack. The path is used to open it and the name goes into the directory. Size, dev
// and ino come from the stat in CollectMembers; CopyMember later holds the file to that size.
struct Member {
  std::string path;
  std::string name;
  uint32_t size;
  dev_t dev;
  ino_t ino;
};

// An output name that is already one of the inputs would be truncated
// before it is read.
bool IsAnInput(const std::string& output, const std::vector<Member>& members) {
  // An output that cannot be found by stat does not exist yet and so clashes with nothing. Device
  // and inode are compared instead of names, so a hard link, a symbolic link or another spelling
  // of the same path is caught as well.
  struct stat st;
  if (stat(output.c_str(), &st) != 0) return false;
  for (const Member& m : members)
    if (m.dev == st.st_dev && m.ino == st.st_ino) return true;
  return false;
}

// Nor may it be the image: the launcher image installed for qvpack would
// become an installer, which no later run can pack from.
bool IsSameFile(const std::string& a, const char* b) {
  struct stat sa, sb;
  return stat(a.c_str(), &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool EqualIgnoringAsciiCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

std::string BaseName(const std::string& path) {
  // Trailing slashes are skipped first: for "out/dir/" end is 6 and start is 3, which gives "dir".
  // A path of slashes alone gives an empty name, which CollectMembers refuses.
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "";
  size_t start = path.find_last_of('/', end);
  return path.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

// Writes a byte stream into one file, or into volumes of a fixed size.
struct VolumeWriter {
  std::string base;     // volumes: BASE-NNN.bin
  std::string single;   // no volumes: this file
  uint64_t volumeSize;  // 0: no volumes
  // Null between files. Write opens the next file only when it has bytes for it.
  FILE* file = nullptr;
  uint64_t inVolume = 0;
  // Number of the file being written or, when none is open, of the next one; Close moves it on.
  unsigned index = 0;
  // Names of the files created so far, in order: RemoveAll deletes them after a failure, and
  // RunBig names the first and last in its summary.
  std::vector<std::string> written;
  std::string error;

  bool Open() {
    std::string name = volumeSize ? VolumeName(base, index) : single;
    // The first file carries the launcher image and is started by the user,
    // so it is created executable (as a linker would, under the umask).
    unlink(name.c_str());  // a new file, so that an old one's mode does not stay
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, index == 0 ? 0777 : 0666);
    file = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (fd >= 0 && !file) close(fd);
    if (!file) {
      error = "cannot create '" + name + "': " + strerror(errno);
      return false;
    }
    written.push_back(name);
    inVolume = 0;
    return true;
  }

  bool Write(const char* data, size_t size) {
    while (size > 0) {
      // Opening here, and not right after a volume is full, keeps an empty volume from following
      // when the total is an exact multiple of the volume size.
      if (!file && !Open()) return false;
      size_t n = size;
      // Takes no more than the current volume still holds. With volumes of 100 bytes, 90 of them
      // used, a write of 25 puts 10 here and 15 into the next volume.
      if (volumeSize && n > volumeSize - inVolume) n = static_cast<size_t>(volumeSize - inVolume);
      if (fwrite(data, 1, n, file) != n) {
        error = "cannot write '" + written.back() + "'";
        return false;
      }
      data += n;
      size -= n;
      inVolume += n;
      // A full volume is closed at once, so an open one has room left and n above cannot become 0,
      // which would make the loop run forever.
      if (volumeSize && inVolume == volumeSize && !Close()) return false;
    }
    return true;
  }

  // Closes the current file, if there is one. Having none is a success, because the last Write may
  // have filled and closed its volume already. The result of fclose counts: buffered data is
  // written out there, so a full disk may show up only now.
  bool Close() {
    if (!file) return true;
    bool ok = fclose(file) == 0;
    // The stream is gone even when fclose fails, so the pointer is cleared in both cases;
    // otherwise RemoveAll would close it a second time.
    file = nullptr;
    ++index;
    if (!ok) error = "cannot write '" + written.back() + "'";
    return ok;
  }

  void RemoveAll() {
    if (file) fclose(file);
    file = nullptr;
    for (const std::string& n : written) unlink(n.c_str());
  }
};

// Appends one member in pieces of up to 64 KiB, which Write may spread over several volumes.
// Failures to read are put into out.error too, so the caller finds the reason in one place
// whichever side failed.
bool CopyMember(VolumeWriter& out, const Member& m) {
  FILE* in = fopen(m.path.c_str(), "rb");
  if (!in) {
    out.error = "cannot open '" + m.path + "': " + strerror(errno);
    return false;
  }
  std::vector<char> buf(65536);
  uint64_t copied = 0;
  size_t got;
  bool ok = true;
  while (ok && (got = fread(buf.data(), 1, buf.size(), in)) > 0) {
    ok = out.Write(buf.data(), got);
    copied += got;
  }
  // The directory is written before the members, with sizes taken earlier. A file that has since
  // grown or shrunk would shift every member after it away from its recorded offset, so the copy
  // fails instead.
  if (ok && (ferror(in) || copied != m.size)) {
    out.error = "'" + m.path + "' changed or could not be read while it was copied";
    ok = false;
  }
  fclose(in);
  return ok;
}

bool ParseSize(const char* text, uint64_t* value) {
  // strtoull by itself would skip leading blanks and accept a sign, turning "-1" into a huge
  // number, so the first character must be a digit.
  if (!*text || *text < '0' || *text > '9') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(text, &end, 10);
  // errno catches a number too large for the type, and *end catches trailing text such as the k in
  // "10k". The value is stored only on success.
  if (errno || *end) return false;
  *value = v;
  return true;
}

// Reads the image and checks that the launcher would find an unwritten
// marker in it, with room in the marker's chunk for the number and its NUL.
bool LoadImage(const char* path, std::string& image, uint64_t* markerAt, std::string& error) {
  FILE* in = fopen(path, "rb");
  if (!in) {
    error = std::string("cannot open image '") + path + "': " + strerror(errno);
    return false;
  }
  MarkerHit hit = ScanMarker(in);
  // The scan has moved the file position, and the copy into memory must start at the first byte.
  rewind(in);
  std::vector<char> buf(65536);
  size_t got;
  while ((got = fread(buf.data(), 1, buf.size(), in)) > 0) image.append(buf.data(), got);
  bool readError = ferror(in);
  fclose(in);
  if (readError) {
    error = std::string("cannot read image '") + path + "'";
    return false;
  }
  // Comparing the NUL as well makes sure that the placeholder ends there and is not just the
  // beginning of a longer text.
  const std::string unwritten(kPlaceholder, sizeof kPlaceholder);  // with its NUL
  const std::string key = MarkerKey();
  if (!hit.found || image.compare(static_cast<size_t>(hit.offset) + key.size(), unwritten.size(), unwritten) != 0) {
    error = std::string("image '") + path + "' has no unwritten marker (" + key + kPlaceholder +
            "); give an unpacked launcher image";
    return false;
  }
  // The directory will follow the image directly, so its offset is the image's size. An image of
  // 1234567 bytes needs room for 8 characters, the NUL included.
  std::string number = std::to_string(image.size());
  if (number.size() + 1 > hit.roomInChunk) {
    error = "the marker of image '" + std::string(path) +
            "' ends too close to a 32000-byte boundary for the launcher to read the offset";
    return false;
  }
  if (image.size() > INT32_MAX) {
    error = std::string("image '") + path + "' is larger than 2 GiB";
    return false;
  }
  *markerAt = hit.offset;
  return true;
}

// Turns the remaining arguments into members, in argument order, which is also their order in the
// directory and in the data. It stops at the first one that cannot be packed; members may then be
// partly filled, and the caller gives up.
bool CollectMembers(int argc, char** argv, int first, std::vector<Member>& members, std::string& error) {
  uint64_t total = 0;
  for (int i = first; i < argc; ++i) {
    Member m{argv[i], BaseName(argv[i]), 0, 0, 0};
    struct stat st;
    // stat follows symbolic links, so a link to a regular file is accepted, while directories and
    // devices are refused.
    if (stat(m.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      error = "member '" + m.path + "' is not a readable file";
      return false;
    }
    if (m.name.empty() || m.name == "." || m.name == ".." || m.name.size() > kMaxNameLength) {
      error = "member name '" + m.name + "' is longer than 254 characters or not a file name";
      return false;
    }
    for (const Member& other : members)
      if (EqualIgnoringAsciiCase(other.name, m.name)) {
        error = "two members are named '" + m.name + "' (names are compared ignoring case)";
        return false;
      }
    // The sum is kept in 64 bits and checked after each member. Because it stays within 32 bits,
    // the cast of the size below loses nothing, and the running offset in BuildDirectory cannot
    // wrap.
    total += static_cast<uint64_t>(st.st_size);
    if (total > UINT32_MAX) {
      error = "the members add up to more than 4 GiB";
      return false;
    }
    m.size = static_cast<uint32_t>(st.st_size);
    m.dev = st.st_dev;
    m.ino = st.st_ino;
    members.push_back(m);
  }
  if (members.size() > kMaxMembers) {
    error = "more than 10000 members";
    return false;
  }
  return true;
}

// The launcher image that an installed qvpack finds without --image: the
// installed one (<prefix>/bin/qvpack and <prefix>/share/quorvane/setup.bin),
// else one beside the program, as in the build tree.
std::string DefaultImage(std::string& error) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    error = "no --image given, and this program cannot find its own file";
    return "";
  }
  // readlink adds no NUL, so the string is built from the returned length.
  std::string exe(self, static_cast<size_t>(n));
  std::string dir = exe.substr(0, exe.rfind('/'));
  const std::string candidates[] = {dir + "/../share/quorvane/setup.bin", dir + "/setup.bin"};
  for (const std::string& c : candidates) {
    struct stat st;
    if (stat(c.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return c;
  }
  error = "no --image given, and no launcher image at '" + candidates[0] + "' or '" + candidates[1] + "'";
  return "";
}

// Runs the set's checks on the member files themselves; reports every
// finding on standard error. False when the set cannot install.
bool CheckSet(const std::vector<Member>& members, SetCheck& check) {
  for (const Member& m : members) {
    CheckMemberName(check, m.name, m.path);
    if (IsSetArchive(m.name.c_str())) CheckArchive(check, m.path, m.path);
  }
  // Comes after the loop, since findings about the set as a whole need every member to have been
  // seen.
  FinishSetCheck(check);
  // Printed before the count of problems is looked at, so warnings appear even when the set
  // passes.
  for (const std::string& line : check.lines) fprintf(stderr, "qvpack %s: %s\n", kMode, line.c_str());
  if (check.problems == 0) return true;
  fprintf(stderr, "qvpack %s: %s in the set; nothing written\n", kMode,
          Counted(check.problems, "problem", "problems").c_str());
  return false;
}

// Two 32-bit words, then for each member its offset, size and NUL-terminated name. Offsets count
// from the first byte after the directory, so they do not depend on its length. Members "a" of 10
// bytes and "b" of 5 get offsets 0 and 10 in a directory of 28 bytes.
std::string BuildDirectory(const std::vector<Member>& members) {
  std::string dir;
  PutLe32(dir, 1);  // header word
  PutLe32(dir, static_cast<uint32_t>(members.size()));
  uint32_t offset = 0;
  for (const Member& m : members) {
    PutLe32(dir, offset);
    PutLe32(dir, m.size);
    dir += m.name;
    dir.push_back('\0');
    offset += m.size;
  }
  return dir;
}

}  // namespace

// Options come first, and the first argument without a dash starts the members. Arguments, image,
// members, size limits, output names and the set itself are all checked before the first write, so
// a refusal up to that point leaves existing files as they were. After that, a failure removes the
// files created.
int RunBig(int argc, char** argv) {
  const char* imagePath = nullptr;
  const char* outPath = nullptr;
  const char* volumeText = nullptr;
  bool check = true;
  int i = 0;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    std::string opt = argv[i];
    if (opt == "-h" || opt == "--help") {
      fputs(kUsageBig, stdout);
      return kExitOk;
    }
    if (opt == "--no-check") {
      check = false;
      continue;
    }
    if (opt != "--image" && opt != "-o" && opt != "--volume-size") return Fail(kMode, "unknown option '%s'", argv[i]);
    if (i + 1 >= argc) return Fail(kMode, "%s needs a value", argv[i]);
    // A reference to the variable that the option fills, so the next line serves all three; a
    // repeated option replaces its earlier value.
    const char*& slot = opt == "--image" ? imagePath : opt == "-o" ? outPath : volumeText;
    slot = argv[++i];
  }
  if (!outPath || i >= argc) {
    fputs(kUsageBig, stderr);
    return kExitBad;
  }
  uint64_t volumeSize = 0;
  if (volumeText && (!ParseSize(volumeText, &volumeSize) || volumeSize == 0 || volumeSize > UINT32_MAX))
    return Fail(kMode, "volume size '%s' is not a number of bytes from 1 to 4294967295", volumeText);

  std::string error, image, defaultImage;
  if (!imagePath) {
    defaultImage = DefaultImage(error);
    if (defaultImage.empty()) return Fail(kMode, "%s", error.c_str());
    imagePath = defaultImage.c_str();
  }
  uint64_t markerAt = 0;
  std::vector<Member> members;
  if (!LoadImage(imagePath, image, &markerAt, error) || !CollectMembers(argc, argv, i, members, error))
    return Fail(kMode, "%s", error.c_str());

  std::string number = std::to_string(image.size());
  // Replaces as many bytes as it inserts. The image must keep its length, because that length is
  // the very number being written.
  image.replace(static_cast<size_t>(markerAt) + MarkerKey().size(), number.size() + 1, number + '\0');
  std::string directory = BuildDirectory(members);
  uint64_t dataStart = image.size() + directory.size();
  uint64_t total = dataStart;
  for (const Member& m : members) total += m.size;
  if (!volumeSize && total > UINT32_MAX) return Fail(kMode, "the installer would be larger than 4 GiB");
  if (volumeSize && volumeSize < dataStart)
    return Fail(kMode, "volume size %llu cannot hold the image and the directory (%llu bytes)",
                static_cast<unsigned long long>(volumeSize), static_cast<unsigned long long>(dataStart));
  // Rounds up, since the last volume may be short: 2500 bytes in volumes of 1000 give 3499 / 1000
  // = 3.
  if (volumeSize && (total + volumeSize - 1) / volumeSize > kMaxVolumes)
    return Fail(kMode, "volume size %llu gives more than 65536 volumes", static_cast<unsigned long long>(volumeSize));

  VolumeWriter out;
  out.volumeSize = volumeSize;
  out.single = outPath;
  out.base = outPath;
  // "setup.bin" gives "setup-000.bin" and so on. A name that is only ".bin" stays whole, as its
  // base would otherwise be empty.
  if (out.base.size() > 4 && out.base.compare(out.base.size() - 4, 4, ".bin") == 0) out.base.resize(out.base.size() - 4);
  uint64_t volumes = volumeSize ? (total + volumeSize - 1) / volumeSize : 1;
  // Every output name is checked before anything is written, because Open deletes a file of that
  // name first, which could be a member not yet copied.
  for (uint64_t k = 0; k < volumes; ++k) {
    std::string name = volumeSize ? VolumeName(out.base, k) : out.single;
    if (IsAnInput(name, members)) return Fail(kMode, "output '%s' is one of the members", name.c_str());
    if (IsSameFile(name, imagePath)) return Fail(kMode, "output '%s' is the launcher image", name.c_str());
  }
  SetCheck found;
  if (check && !CheckSet(members, found)) return kExitBad;

  // The order is the layout of the installer: image, directory, then data. The first failure skips
  // everything that remains.
  bool ok = out.Write(image.data(), image.size()) && out.Write(directory.data(), directory.size());
  for (size_t m = 0; ok && m < members.size(); ++m) ok = CopyMember(out, members[m]);
  // The last file is usually still open, and its buffered end must reach the disk before success
  // is reported.
  if (ok) ok = out.Close();
  if (!ok) {
    std::string reason = out.error;
    out.RemoveAll();
    return Fail(kMode, "%s", reason.c_str());
  }
  std::string written = "'" + out.written.front() + "'";
  if (out.written.size() > 1) written += " to '" + out.written.back() + "'";
  std::string setup = "not checked";
  // The check records the path of the archive that holds the setup program, while the summary
  // shows the name it was stored under. With --no-check the text stays "not checked".
  for (const Member& m : members)
    if (check && m.path == found.setupIn) setup = "setup in '" + m.name + "'";
  printf("qvpack %s: wrote %s: %s, %s in %s, %s\n", kMode, written.c_str(),
         Counted(members.size(), "member", "members").c_str(), Counted(total, "byte", "bytes").c_str(),
         Counted(volumes, "volume", "volumes").c_str(), setup.c_str());
  return kExitOk;
}
