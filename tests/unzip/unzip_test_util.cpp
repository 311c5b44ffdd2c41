/*
 * Turns lists of member descriptions into archive bytes, runs the engine on them and gives tests
 * the values to compare. A test usually makes members with File or Link, passes them to BuildZip
 * and hands the resulting string to RunEngine, which stores it on disk and captures what the
 * engine prints. The engine's state is reset around each test, but g_progress is a plain global
 * that keeps growing until a test clears it.
 */
#include "tests/unzip/unzip_test_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>

#include "unzip/unzip.h"

namespace uztest {

namespace {

// Raw bytes win over the method, and only method 8 compresses. Any other method number goes into
// the headers while the data is stored as it stands.
std::string MemberBytes(const Member& m) {
  if (m.raw) return m.raw_bytes;
  if (m.method == 8) return RawDeflate(m.data);
  return m.data;
}

}  // namespace

void TempDirTest::SetUp() {
  qvtest::TempDirTest::SetUp();
  KX_ResetState();
}

// Mirrors SetUp: the engine is reset while the base fixture still stands, and only then is that
// fixture torn down.
void TempDirTest::TearDown() {
  KX_ResetState();
  qvtest::TempDirTest::TearDown();
}

int EngineTest::RunEngine(const std::string& path, const std::string& zip, const char* pattern,
                          const char* options, KXProgressCallBack progress) {
  WriteFile(path, zip);
  int r = -1;
  qvtest::CaptureStdio([&] { r = KXUnzip(path.c_str(), pattern, options, progress); }, &out_, &err_);
  return r;
}

ZoneGuard::ZoneGuard() {
  const char* tz = getenv("TZ");
  // Kept apart from the text so that a TZ set to nothing is put back as set, not removed.
  had_tz_ = tz != nullptr;
  // Copied, because a later setenv can invalidate the pointer getenv returned.
  if (tz) old_tz_ = tz;
}

// Delegating first saves the old value before Set overwrites it.
ZoneGuard::ZoneGuard(const char* tz) : ZoneGuard() { Set(tz); }

ZoneGuard::~ZoneGuard() {
  if (had_tz_)
    setenv("TZ", old_tz_.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

void ZoneGuard::Set(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

mode_t StMode(const std::string& path) {
  struct stat st;
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

time_t StMtime(const std::string& path) {
  struct stat st;
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mtime;
}

// Overwrites in place and never grows the string, so at + 1 must lie inside it. 0x1234 becomes the
// bytes 34 12.
void Put16(std::string& s, size_t at, uint16_t v) {
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>(v >> 8);
}

void Put32(std::string& s, size_t at, uint32_t v) {
  Put16(s, at, static_cast<uint16_t>(v & 0xFFFF));
  Put16(s, at + 2, static_cast<uint16_t>(v >> 16));
}

// Builds the local parts first, joins them in the chosen order while noting offsets, then writes
// the central records in member order with those offsets.
std::string BuildZip(const std::vector<Member>& members, const ZipOptions& opts,
                     ZipLayout* layout) {
  std::vector<std::string> locals(members.size());
  std::vector<std::string> datas(members.size());
  for (size_t i = 0; i < members.size(); ++i) {
    const Member& m = members[i];
    datas[i] = MemberBytes(m);
    // The checksum covers the uncompressed data even when raw bytes replace the stored form,
    // unless the member sets its own.
    uint32_t crc = m.crc_set ? m.crc : Crc32(m.data);
    std::string& h = locals[i];
    h += "PK\x03\x04";
    h.push_back(static_cast<char>(m.version_needed));  // version needed
    h.push_back(static_cast<char>(m.version_host));
    qvtest::PutLe16(h, m.flags);
    qvtest::PutLe16(h, m.method);
    qvtest::PutLe16(h, m.time);
    qvtest::PutLe16(h, m.date);
    qvtest::PutLe32(h, crc);
    qvtest::PutLe32(h, static_cast<uint32_t>(datas[i].size()));
    qvtest::PutLe32(h, static_cast<uint32_t>(m.data.size()));
    const std::string& local_name = m.local_name_set ? m.local_name : m.name;
    qvtest::PutLe16(h, static_cast<uint16_t>(local_name.size()));
    qvtest::PutLe16(h, static_cast<uint16_t>(m.extra.size()));
    h += local_name;
    h += m.extra;
    h += datas[i];
  }
  // Holds indexes into members. One left out gets no local part and its central record keeps
  // offset 0.
  std::vector<size_t> order = opts.local_order;
  if (order.empty())
    for (size_t i = 0; i < members.size(); ++i) order.push_back(i);

  std::string body;
  std::vector<uint32_t> offsets(members.size());
  // With a 10-byte prefix and a first local part of 50 bytes, the second member's offset is 60 if
  // the prefix is included and 50 if not.
  uint32_t base = opts.offsets_include_prefix ? static_cast<uint32_t>(opts.prefix.size()) : 0;
  for (size_t i : order) {
    offsets[i] = base + static_cast<uint32_t>(body.size());
    body += locals[i];
  }
  std::string central;
  for (size_t i = 0; i < members.size(); ++i) {
    const Member& m = members[i];
    uint32_t crc = m.crc_set ? m.crc : Crc32(m.data);
    central += "PK\x01\x02";
    central.push_back(20);  // version made by
    central.push_back(static_cast<char>(m.host));
    central.push_back(static_cast<char>(m.version_needed));
    central.push_back(static_cast<char>(m.version_host));
    qvtest::PutLe16(central, m.flags);
    qvtest::PutLe16(central, m.method);
    qvtest::PutLe16(central, m.time);
    qvtest::PutLe16(central, m.date);
    qvtest::PutLe32(central, crc);
    qvtest::PutLe32(central, static_cast<uint32_t>(datas[i].size()));
    qvtest::PutLe32(central, static_cast<uint32_t>(m.data.size()));
    qvtest::PutLe16(central, static_cast<uint16_t>(m.name.size()));
    qvtest::PutLe16(central, static_cast<uint16_t>(m.extra.size()));
    qvtest::PutLe16(central, static_cast<uint16_t>(m.comment.size()));
    qvtest::PutLe16(central, 0);  // disk number start
    qvtest::PutLe16(central, 0);  // internal attributes
    qvtest::PutLe32(central, m.attributes);
    qvtest::PutLe32(central, offsets[i]);
    central += m.name;
    central += m.extra;
    central += m.comment;
  }
  uint32_t central_offset = base + static_cast<uint32_t>(body.size());
  std::string end = "PK\x05\x06";
  qvtest::PutLe16(end, 0);  // this disk
  qvtest::PutLe16(end, 0);  // disk with the central directory
  qvtest::PutLe16(end, static_cast<uint16_t>(members.size()));
  qvtest::PutLe16(end, static_cast<uint16_t>(members.size()));
  qvtest::PutLe32(end, static_cast<uint32_t>(central.size()));
  qvtest::PutLe32(end, central_offset);
  qvtest::PutLe16(end, static_cast<uint16_t>(opts.comment.size()));
  end += opts.comment;
  if (layout) {
    layout->local_offsets = offsets;
    layout->central_offset = central_offset;
    layout->central_size = static_cast<uint32_t>(central.size());
    // Counts the prefix in every case, so it indexes the returned string directly; central_offset
    // does so only when the prefix is empty or included.
    layout->end_offset = static_cast<uint32_t>(opts.prefix.size() + body.size() + central.size());
  }
  return opts.prefix + body + central + end + opts.trailer;
}

Member File(const std::string& name, const std::string& data, uint16_t method, uint32_t mode) {
  Member m;
  m.name = name;
  m.data = data;
  m.method = method;
  // The Unix mode sits in the upper 16 bits: 0100644 gives 0x81A40000.
  m.attributes = mode << 16;
  return m;
}

// Years count from 1980 in seven bits, so 1980 to 2107 fit. 2020-01-01 gives 40 << 9 | 1 << 5 | 1
// = 0x5021.
uint16_t DosDate(int year, int month, int day) {
  return static_cast<uint16_t>(((year - 1980) << 9) | (month << 5) | day);
}

// An odd second is rounded down: 59 is stored as 29, which reads back as 58.
uint16_t DosClock(int hour, int minute, int second) {
  return static_cast<uint16_t>((hour << 11) | (minute << 5) | (second / 2));
}

Member Link(const std::string& name, const std::string& target, uint16_t method) {
  return File(name, target, method, 0120777);
}

std::string Letters(size_t n, uint32_t seed) {
  std::string s(n, ' ');
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    // Takes the upper half of the state, since the low bits of such a generator repeat after short
    // periods.
    s[i] = static_cast<char>('a' + (seed >> 16) % 26);
  }
  return s;
}

long IoCalls(const char* key) {
  std::ifstream io("/proc/self/io");
  std::string name;
  long value;
  // Each line is a name with its colon, then a number, so the key must carry the colon to match.
  while (io >> name >> value)
    if (name == key) return value;
  return -1;
}

// Longer names are returned whole, not cut to 22.
std::string Pad(const std::string& name) {
  return name.size() >= 22 ? name : name + std::string(22 - name.size(), ' ');
}

std::string DiskFullQuestion(const std::string& name) {
  return name + ":  write error (disk full?).  Continue? (y/n/^C) ";
}

std::vector<int32_t> g_progress;
int32_t Progress(int32_t position) {
  g_progress.push_back(position);
  return 0;
}

RunResult Kxunzip(const std::vector<std::string>& args, const std::string& cwd,
                  const std::string& input, const std::string& stdout_path) {
  std::vector<std::string> argv = {QV_KXUNZIP};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv, cwd, input, stdout_path);
}

void Python(const std::string& script, const std::string& cwd) {
  RunResult r = Run({"python3", "-c", script}, cwd);
  // A failed ASSERT leaves only this function; the calling test goes on unless it checks for the
  // failure itself.
  ASSERT_EQ(r.status, 0) << "python fixture failed:\n" << r.err;
}

std::string CorpusPath(const std::string& name) { return std::string(QV_CORPUS_DIR) + "/" + name; }

bool CorpusPresent() {
  struct stat st;
  return QV_CORPUS_DIR[0] != '\0' && stat(QV_CORPUS_DIR, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace uztest
