// qvpack zip: the f0_ archives of an installation set.
//
// Entries carry the Unix mode word (host 3 in "version made by", the mode in
// the upper half of the external attributes) because the launcher restores
// permissions and symbolic links from it. The walk is sorted so that the
// same tree always gives the same archive.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "tools/qvpack/qvpack.h"

const char kUsageZip[] =
    "usage: qvpack zip OUT.zip [-0|-1..-9] [-C DIR] PATH...\n"
    "Writes a ZIP archive of the files, directories and symbolic links named by\n"
    "the PATHs; directories are walked in sorted order. OUT.zip comes first.\n"
    "  -1 .. -9  deflate faster (-1) or smaller (-9); the default is -6\n"
    "  -0        store every file uncompressed\n"
    "  -C DIR    take the PATHs that follow relative to DIR; names are stored\n"
    "            relative to it (PATHs must be relative and free of '..')\n"
    "Directories are stored as entries ending in '/', symbolic links as links\n"
    "(the target text as their data); each entry keeps its Unix mode and its\n"
    "modification time as a DOS date and time in local time. When standard\n"
    "error is a terminal, a progress line shows the entries and bytes done.\n";

namespace {

// The mode name that Fail puts in front of each reason.
const char kMode[] = "zip";

// Record signatures and field values from PKWARE's APPNOTE.
constexpr uint32_t kSigLocal = 0x04034b50;
constexpr uint32_t kSigCentral = 0x02014b50;
constexpr uint32_t kSigEnd = 0x06054b50;
// Comes to 0x031e: the high byte names the host whose attribute rules apply, and without the 3
// there a reader has no reason to look for a Unix mode in extAttr.
constexpr uint32_t kMadeByUnix = (3u << 8) | 30;  // host 3 (Unix), format version 3.0
constexpr uint32_t kNeedStored = 10;
constexpr uint32_t kNeedDeflate = 20;
constexpr uint32_t kMethodStored = 0;
constexpr uint32_t kMethodDeflate = 8;
constexpr uint32_t kDosDirectory = 0x10;
// The limit for each file's two sizes, for each local header's offset and for the end of the
// central directory.
constexpr uint32_t kMaxField = 0xffffffffu;  // no ZIP64: sizes and offsets are 32-bit
// The end record holds the entry count in 16 bits.
constexpr size_t kMaxEntries = 0xffff;
constexpr size_t kIoChunk = 65536;
constexpr int kDefaultLevel = 6;  // zlib's own default: near -9's size at a fraction of its time
constexpr long kProgressEveryNs = 100000000;  // redraw the progress line at most ten times a second

// A path found by the walk, not yet written. st comes from lstat, so it describes a link itself
// and not its target. Its mode and time go into the archive, while the stored size of a regular
// file is counted from the bytes really read.
struct ZipItem {
  std::string name;  // stored name; directories end in '/'
  std::string path;  // where to read it
  struct stat st;
};

// The values that an entry's local and central headers share, kept until the central directory is
// written after all data. The fields are 32 bits wide here even where the header takes 16.
struct ZipEntry {
  std::string name;
  uint32_t method, need, crc, csize, usize, dosTime, dosDate, extAttr, offset;
};

// An empty base means the working directory, so rel stays as it is; a '/' in front would make it
// absolute.
std::string JoinPath(const std::string& base, const std::string& rel) {
  if (base.empty()) return rel;
  return base.back() == '/' ? base + rel : base + "/" + rel;
}

// "./a//b/" -> "a/b"; "." -> "".
std::string CleanRelative(const char* path) {
  std::string out;
  std::string part;
  // The closing NUL is handled like a '/', so the last part is added by the same code as the
  // others. Empty parts and "." are dropped, but ".." is kept for HasDotDot to find.
  for (const char* p = path;; ++p) {
    if (*p == '/' || *p == '\0') {
      if (!part.empty() && part != ".") out += (out.empty() ? "" : "/") + part;
      part.clear();
      if (*p == '\0') break;
    } else {
      part.push_back(*p);
    }
  }
  return out;
}

bool HasDotDot(const std::string& rel) {
  // Looks for ".." as a whole part: alone, first, in the middle or last. Names such as "a..b" or
  // "..a" pass.
  return rel == ".." || rel.rfind("../", 0) == 0 || rel.find("/../") != std::string::npos ||
         (rel.size() >= 3 && rel.compare(rel.size() - 3, 3, "/..") == 0);
}

// Packs local time into two 16-bit words. 2024-03-05 13:45:30 gives the time 13 * 2048 + 45 * 32 +
// 15 = 28079 and the date 44 * 512 + 3 * 32 + 5 = 22629. Seconds are halved, so an odd second is
// lost.
void DosTime(time_t mtime, uint32_t* dosTime, uint32_t* dosDate) {
  struct tm tm;
  localtime_r(&mtime, &tm);
  // An earlier year would make the year field negative, so such files get 1 January 1980, 00:00.
  if (tm.tm_year < 80) {  // DOS dates begin in 1980
    *dosTime = 0;
    *dosDate = (1 << 5) | 1;
    return;
  }
  *dosTime = static_cast<uint32_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  *dosDate = static_cast<uint32_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

// State shared by the recursive AddPath calls: the items in archive order, the identity of the
// output file, and the reason when a call fails.
struct Walk {
  std::vector<ZipItem> items;
  dev_t outDev;
  ino_t outIno;
  std::string error;
};

// The progress line on standard error, redrawn in place while it is a
// terminal; silent otherwise.
struct Progress {
  bool shown = false;
  const char* out = "";
  uint64_t totalBytes = 0, doneBytes = 0;
  size_t totalEntries = 0, doneEntries = 0;
  struct timespec last {};
  bool drawn = false;

  void Draw(bool force) {
    if (!shown) return;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long elapsed = (now.tv_sec - last.tv_sec) * 1000000000L + (now.tv_nsec - last.tv_nsec);
    // The first draw is not held back, as drawn is still false, and force lets the final state
    // through however recent the last draw was.
    if (!force && drawn && elapsed < kProgressEveryNs) return;
    last = now;
    drawn = true;
    // Percent goes by bytes. A set with only directories, links and empty files has no bytes, so
    // it goes by entries, and with no entries at all it is 100, which also avoids a division by
    // zero.
    unsigned percent = totalBytes     ? static_cast<unsigned>(doneBytes * 100 / totalBytes)
                       : totalEntries ? static_cast<unsigned>(doneEntries * 100 / totalEntries)
                                      : 100;
    fprintf(stderr, "\rqvpack zip: %s: %zu of %zu entries, %.1f of %.1f MB (%u%%)", out, doneEntries, totalEntries,
            static_cast<double>(doneBytes) / 1e6, static_cast<double>(totalBytes) / 1e6, percent);
  }
  // Ends the line, so that what follows starts on a fresh one.
  void End() {
    if (drawn) fputc('\n', stderr);
    drawn = false;
  }
};

// Adds rel and, for a directory, everything below it. base only helps to find the file; the stored
// name comes from rel alone. False stops the whole walk, with the reason in walk.error.
bool AddPath(Walk& walk, const std::string& base, const std::string& rel) {
  ZipItem item;
  item.path = rel.empty() ? (base.empty() ? "." : base) : JoinPath(base, rel);
  if (lstat(item.path.c_str(), &item.st) != 0) {
    walk.error = "cannot read '" + item.path + "': " + strerror(errno);
    return false;
  }
  // Skips the archive being written when it lies inside a walked directory. Device and inode are
  // compared because the same file can be reached under another path.
  if (item.st.st_dev == walk.outDev && item.st.st_ino == walk.outIno) return true;
  if (S_ISDIR(item.st.st_mode)) {
    // An empty rel is the base directory itself: its contents are stored, but it has no name for
    // an entry of its own.
    if (!rel.empty()) {
      item.name = rel + "/";
      // Pushed before its children, so a directory comes before its contents in the archive.
      walk.items.push_back(item);
    }
    DIR* d = opendir(item.path.c_str());
    if (!d) {
      walk.error = "cannot read directory '" + item.path + "': " + strerror(errno);
      return false;
    }
    std::vector<std::string> names;
    while (struct dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    // The names are collected and the directory closed before the recursion, so a deep tree
    // doesn't hold one descriptor open per level.
    closedir(d);
    // readdir gives no fixed order. The comparison is by bytes, so "B" comes before "a" in any
    // locale.
    std::sort(names.begin(), names.end());
    for (const std::string& n : names)
      if (!AddPath(walk, base, rel.empty() ? n : rel + "/" + n)) return false;
    return true;
  }
  if (!S_ISREG(item.st.st_mode) && !S_ISLNK(item.st.st_mode)) {
    walk.error = "'" + item.path + "' is not a file, directory or symbolic link";
    return false;
  }
  // Reached when PATH reduces to nothing, as "." does, and the base is a file instead of a
  // directory.
  if (rel.empty()) {
    walk.error = "'" + item.path + "' gives no name to store";
    return false;
  }
  item.name = rel;
  walk.items.push_back(item);
  return true;
}

// A size of 0 counts as success, which an empty link target and the last read of a stored file
// rely on.
bool WriteAll(FILE* out, const void* data, size_t size) { return fwrite(data, 1, size, out) == size; }

// The fields from "version needed" to the extra field length stand in the
// same order in the local and the central header.
void PutEntryFields(std::string& h, const ZipEntry& e) {
  PutLe16(h, e.need);
  PutLe16(h, 0);  // flags
  PutLe16(h, e.method);
  PutLe16(h, e.dosTime);
  PutLe16(h, e.dosDate);
  PutLe32(h, e.crc);
  PutLe32(h, e.csize);
  PutLe32(h, e.usize);
  PutLe16(h, static_cast<uint32_t>(e.name.size()));
  PutLe16(h, 0);  // extra field length
}

// Has a fixed 30 bytes before the name, so building it again with other sizes gives the same
// length. WriteEntry depends on that to overwrite it in place.
std::string LocalHeader(const ZipEntry& e) {
  std::string h;
  PutLe32(h, kSigLocal);
  PutEntryFields(h, e);
  return h + e.name;
}

std::string CentralHeader(const ZipEntry& e) {
  std::string h;
  PutLe32(h, kSigCentral);
  PutLe16(h, kMadeByUnix);
  PutEntryFields(h, e);
  PutLe16(h, 0);  // comment length
  PutLe16(h, 0);  // disk number start
  PutLe16(h, 0);  // internal attributes
  PutLe32(h, e.extAttr);
  PutLe32(h, e.offset);
  return h + e.name;
}

// Streams one file's data through raw deflate (or stores it), counting the
// sizes and the CRC on the way.
bool WriteFileData(FILE* out, const ZipItem& item, ZipEntry& e, int level, Progress& progress, std::string& error) {
  FILE* in = fopen(item.path.c_str(), "rb");
  if (!in) {
    error = "cannot open '" + item.path + "': " + strerror(errno);
    return false;
  }
  z_stream z{};
  bool deflating = e.method == kMethodDeflate;
  // The negative window size selects raw deflate, without zlib's header and checksum, which is the
  // form a ZIP entry holds.
  if (deflating && deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    fclose(in);
    error = "cannot start the compressor";
    return false;
  }
  std::vector<unsigned char> inBuf(kIoChunk), outBuf(kIoChunk);
  // Counted in 64 bits, so a file past the 32-bit limit is noticed after the loop instead of
  // wrapping to a small size.
  uint64_t usize = 0, csize = 0;
  uLong crc = crc32(0, nullptr, 0);
  bool ok = true;
  for (bool done = false; ok && !done;) {
    size_t got = fread(inBuf.data(), 1, inBuf.size(), in);
    if (ferror(in)) {
      error = "cannot read '" + item.path + "'";
      ok = false;
      break;
    }
    // A short read marks the end. A file of exactly 65536 bytes needs a second read that returns
    // 0, and that empty round is what finishes the deflate stream.
    done = got < inBuf.size();
    usize += got;
    crc = crc32(crc, inBuf.data(), static_cast<uInt>(got));
    progress.doneBytes += got;
    progress.Draw(false);
    if (!deflating) {
      ok = WriteAll(out, inBuf.data(), got);
      csize += got;
      continue;
    }
    z.next_in = inBuf.data();
    z.avail_in = static_cast<uInt>(got);
    int rc;
    // One input chunk can fill the output buffer several times. The loop repeats while the buffer
    // came back full and, on the last chunk, until the stream's end is written; stopping sooner
    // would lose compressed bytes.
    do {
      z.next_out = outBuf.data();
      z.avail_out = static_cast<uInt>(outBuf.size());
      rc = deflate(&z, done ? Z_FINISH : Z_NO_FLUSH);
      size_t have = outBuf.size() - z.avail_out;
      // Only Z_STREAM_ERROR is fatal. Z_BUF_ERROR just means a call had nothing to do, as when the
      // previous one filled the buffer exactly.
      ok = rc != Z_STREAM_ERROR && WriteAll(out, outBuf.data(), have);
      csize += have;
    } while (ok && (z.avail_out == 0 || (done && rc != Z_STREAM_END)));
  }
  if (deflating) deflateEnd(&z);
  fclose(in);
  if (ok && (usize > kMaxField || csize > kMaxField)) {
    error = "'" + item.path + "' is too large for a ZIP archive without ZIP64";
    ok = false;
  }
  // The write failures in the loop set only ok, so their reason is supplied here.
  if (!ok && error.empty()) error = "cannot write the archive";
  e.usize = static_cast<uint32_t>(usize);
  e.csize = static_cast<uint32_t>(csize);
  e.crc = static_cast<uint32_t>(crc);
  return ok;
}

// Writes one local header and its data at the current end of the archive, and adds the entry to
// the list for the central directory only when all of it succeeded.
bool WriteEntry(FILE* out, const ZipItem& item, int level, std::vector<ZipEntry>& entries, Progress& progress,
                std::string& error) {
  ZipEntry e{};
  e.name = item.name;
  DosTime(item.st.st_mtime, &e.dosTime, &e.dosDate);
  // For a regular file of mode 0644, st_mode is 0100644 octal, so the upper half becomes 0x81a4.
  // The directory bit in the lower half serves readers that look at DOS attributes.
  e.extAttr = (static_cast<uint32_t>(item.st.st_mode) << 16) | (S_ISDIR(item.st.st_mode) ? kDosDirectory : 0);
  bool regular = S_ISREG(item.st.st_mode);
  // Directories and links are stored at any level, as is everything at level 0.
  e.method = regular && level > 0 ? kMethodDeflate : kMethodStored;
  e.need = e.method == kMethodDeflate ? kNeedDeflate : kNeedStored;
  // Taken before the header is written: the central directory points here, and the header is
  // rewritten at this position.
  off_t at = ftello(out);
  if (at < 0 || static_cast<uint64_t>(at) > kMaxField) {
    error = "the archive grows past 4 GiB, which needs ZIP64";
    return false;
  }
  e.offset = static_cast<uint32_t>(at);
  std::string target;
  if (S_ISLNK(item.st.st_mode)) {
    // At least 4096 bytes, because some file systems report a link size of 0. readlink adds no
    // NUL, so the target is taken by the returned length.
    std::vector<char> buf(std::max<size_t>(static_cast<size_t>(item.st.st_size) + 1, 4096));
    ssize_t n = readlink(item.path.c_str(), buf.data(), buf.size());
    if (n < 0) {
      error = "cannot read link '" + item.path + "': " + strerror(errno);
      return false;
    }
    target.assign(buf.data(), static_cast<size_t>(n));
    // A link's data is known before its header is written, so the first header is already final. A
    // directory keeps zeros in these fields.
    e.usize = e.csize = static_cast<uint32_t>(target.size());
    e.crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(target.data()), static_cast<uInt>(target.size())));
  }
  std::string local = LocalHeader(e);
  if (!WriteAll(out, local.data(), local.size()) || !WriteAll(out, target.data(), target.size())) {
    error = "cannot write the archive";
    return false;
  }
  if (regular) {
    // The sizes and the CRC are known only after the data: write them into
    // the local header afterwards, so no data descriptor is needed.
    if (!WriteFileData(out, item, e, level, progress, error)) return false;
    std::string fixed = LocalHeader(e);
    off_t end = ftello(out);
    // The second seek matters as much as the first: without it the next entry would be written
    // over this file's data.
    if (fseeko(out, at, SEEK_SET) != 0 || !WriteAll(out, fixed.data(), fixed.size()) ||
        fseeko(out, end, SEEK_SET) != 0) {
      error = "cannot write the archive";
      return false;
    }
  }
  entries.push_back(e);
  ++progress.doneEntries;
  progress.Draw(false);
  return true;
}

// Must run after the last entry, since the central directory starts at the current position. The
// headers are built in memory first, because the size check and the end record need their total
// length.
bool WriteDirectory(FILE* out, const std::vector<ZipEntry>& entries, std::string& error) {
  off_t start = ftello(out);
  std::string central;
  for (const ZipEntry& e : entries) central += CentralHeader(e);
  if (start < 0 || static_cast<uint64_t>(start) + central.size() > kMaxField) {
    error = "the archive grows past 4 GiB, which needs ZIP64";
    return false;
  }
  std::string end;
  PutLe32(end, kSigEnd);
  PutLe16(end, 0);  // this disk
  PutLe16(end, 0);  // disk of the central directory
  PutLe16(end, static_cast<uint32_t>(entries.size()));
  PutLe16(end, static_cast<uint32_t>(entries.size()));
  PutLe32(end, static_cast<uint32_t>(central.size()));
  PutLe32(end, static_cast<uint32_t>(start));
  PutLe16(end, 0);  // comment length
  if (!WriteAll(out, central.data(), central.size()) || !WriteAll(out, end.data(), end.size())) {
    error = "cannot write the archive";
    return false;
  }
  return true;
}

// "-0" .. "-9": the deflate level, 0 for storing.
bool IsLevel(const char* arg) { return arg[0] == '-' && arg[1] >= '0' && arg[1] <= '9' && arg[2] == '\0'; }

}  // namespace

// Works in phases: parse all arguments, create the archive, walk the PATHs, write the entries,
// then the central directory. Argument mistakes return before fopen, so they leave an existing
// OUT.zip untouched.
int RunZip(int argc, char** argv) {
  int status = kExitOk;
  if (EndsWithUsage(argc, argv, kUsageZip, 1, INT_MAX, &status)) return status;
  // An option in OUT.zip's place would otherwise become the archive's name.
  if (argv[0][0] == '-') return Fail(kMode, "give OUT.zip first, then the options and PATHs ('%s' stands first)", argv[0]);
  const char* outPath = argv[0];
  int level = kDefaultLevel;
  std::vector<std::pair<std::string, std::string>> paths;  // base, relative path
  std::string base;
  bool baseUsed = true;
  for (int i = 1; i < argc; ++i) {
    if (IsLevel(argv[i])) {
      // The last level given wins and applies to every file, PATHs in front of it included.
      level = argv[i][1] - '0';
    } else if (strcmp(argv[i], "-C") == 0) {
      if (++i >= argc) return Fail(kMode, "-C needs a directory");
      // Replaces the previous base and is not joined to it: after '-C a x -C b y' the files are
      // a/x and b/y.
      base = argv[i];
      baseUsed = false;
    } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
      return Fail(kMode, "unknown option '%s'", argv[i]);
    } else if (argv[i][0] == '/') {
      return Fail(kMode, "PATH '%s' is absolute; use -C DIR and a relative PATH", argv[i]);
    } else {
      std::string rel = CleanRelative(argv[i]);
      if (HasDotDot(rel)) return Fail(kMode, "PATH '%s' leaves its base directory", argv[i]);
      paths.emplace_back(base, rel);
      baseUsed = true;
    }
  }
  if (paths.empty()) return Fail(kMode, "no PATH given");
  if (!baseUsed) return Fail(kMode, "-C %s is followed by no PATH; -C applies to the PATHs after it", base.c_str());

  FILE* out = fopen(outPath, "wb");
  if (!out) return Fail(kMode, "cannot create '%s': %s", outPath, strerror(errno));
  struct stat outSt;
  // The archive must exist before the walk, so that its device and inode are known and AddPath can
  // leave it out.
  fstat(fileno(out), &outSt);
  Walk walk{{}, outSt.st_dev, outSt.st_ino, ""};
  bool ok = true;
  for (const auto& [b, rel] : paths)
    if (!(ok = AddPath(walk, b, rel))) break;
  std::string error = walk.error;
  if (ok && walk.items.size() > kMaxEntries) {
    error = "more than 65535 entries need ZIP64";
    ok = false;
  }
  Progress progress;
  progress.shown = isatty(STDERR_FILENO);
  progress.out = outPath;
  progress.totalEntries = walk.items.size();
  // Only regular files count, because only WriteFileData adds to doneBytes; link targets would
  // keep the line below 100%.
  for (const ZipItem& item : walk.items)
    if (S_ISREG(item.st.st_mode)) progress.totalBytes += static_cast<uint64_t>(item.st.st_size);
  std::vector<ZipEntry> entries;
  for (size_t i = 0; ok && i < walk.items.size(); ++i) {
    if (walk.items[i].name.size() > 0xffff) {
      error = "name too long: " + walk.items[i].name;
      ok = false;
    } else {
      ok = WriteEntry(out, walk.items[i], level, entries, progress, error);
    }
  }
  if (ok) ok = WriteDirectory(out, entries, error);
  // Closing flushes the last buffered bytes, so a full disk may show only here. An earlier error
  // keeps its own reason.
  if (fclose(out) != 0 && ok) {
    error = "cannot write the archive";
    ok = false;
  }
  if (ok) progress.Draw(true);
  // Ends the progress line before Fail prints, so the reason starts on a line of its own.
  progress.End();
  if (!ok) {
    // Removes the partial archive, which has no usable directory.
    unlink(outPath);
    return Fail(kMode, "%s", error.c_str());
  }
  return kExitOk;
}
