// Catches faults in what one extraction call keeps from entry to entry
// instead of asking the system again: progress values that stop being the
// output file's offset (a count carried over from the previous entry, the
// wrong start for a file written in append mode, a made-up value for a
// descriptor that cannot seek), permission bits that follow a stale umask or
// leave it changed, file times that follow the time zone of an earlier call,
// and an old copy (a link) left in place because its name was missing a
// moment earlier.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "tests/unzip/unzip_test_util.h"
#include "unzip/unzip.h"

namespace {

using uztest::BuildZip;
using uztest::File;
using uztest::g_progress;
using uztest::Link;
using uztest::Member;
using uztest::Progress;
using uztest::ReadFile;

std::string Text(size_t n, char seed) {
  std::string s(n, ' ');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 23);
  return s;
}

class PerCallState : public uztest::EngineTest {
 protected:
  void SetUp() override {
    uztest::EngineTest::SetUp();
    old_umask_ = umask(022);
    g_progress.clear();
  }
  void TearDown() override {
    umask(old_umask_);
    uztest::EngineTest::TearDown();
  }
  int Unzip(const std::vector<Member>& members, const char* options) {
    return RunEngine("t.zip", BuildZip(members), "*", options, Progress);
  }
  // Runs a "c" call with standard output on fd.
  int UnzipToDescriptor(const std::vector<Member>& members, int fd) {
    uztest::WriteFile("t.zip", BuildZip(members));
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
    int r = KXUnzip("t.zip", "*", "cqq", Progress);
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    return r;
  }
  uztest::ZoneGuard zone_{"UTC"};
  mode_t old_umask_ = 022;
};

// --- Progress values ------------------------------------------------------------

TEST_F(PerCallState, ProgressValuesAreEachNewFilesOffsets) {
  std::vector<Member> members = {File("a", Text(4100, 'a')), File("empty", ""),
                                 File("one", "1", 8), File("block", Text(2048, 'b'), 8),
                                 File("b", Text(5000, 'c'), 8)};
  EXPECT_EQ(Unzip(members, "qq"), 0);
  EXPECT_EQ(err_, "");
  EXPECT_EQ(g_progress, (std::vector<int32_t>{2048, 4096, 4100, 1, 2048, 2048, 4096, 5000}));
  for (const Member& m : members) EXPECT_EQ(ReadFile(m.name), m.data) << m.name;
}

TEST_F(PerCallState, AppendModeReportsTheOffsetBehindTheOldContent) {
  std::string old(100, 'o');
  uztest::WriteFile("log", old);
  std::string added = Text(3000, 'n');
  EXPECT_EQ(Unzip({File("log", added), File("fresh", Text(2100, 'f'))}, "qqoy"), 0);
  EXPECT_EQ(err_, "");
  EXPECT_EQ(g_progress, (std::vector<int32_t>{2148, 3100, 2048, 2100}));
  EXPECT_EQ(ReadFile("log"), old + added);
}

TEST_F(PerCallState, StandardOutputThatCannotSeekReportsMinusOne) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  std::string data = Text(3000, 'p');  // fits the pipe, so nothing blocks
  EXPECT_EQ(UnzipToDescriptor({File("piped", data, 8)}, p[1]), 0);
  close(p[1]);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(p[0]);
  EXPECT_EQ(got, data);
  EXPECT_EQ(g_progress, (std::vector<int32_t>{-1, -1}));
  EXPECT_FALSE(uztest::Exists("piped"));
}

TEST_F(PerCallState, StandardOutputToAFileReportsWhereTheFileStands) {
  int fd = open("out.txt", O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "0123456789", 10), 10);
  std::string a = Text(2500, 'x'), b = Text(100, 'y');
  EXPECT_EQ(UnzipToDescriptor({File("a", a), File("b", b, 8)}, fd), 0);
  close(fd);
  EXPECT_EQ(ReadFile("out.txt"), "0123456789" + a + b);
  EXPECT_EQ(g_progress, (std::vector<int32_t>{2058, 2510, 2610}));
}

// --- Permission bits --------------------------------------------------------------

struct UmaskCase {
  mode_t umask;
  mode_t dir;       // a directory the call creates for an entry
  mode_t fat_rw;    // FAT entry without the read-only bit
  mode_t fat_ro;    // FAT entry with it
};

TEST_F(PerCallState, EntryModesAreExactUnderEveryUmaskAndTheUmaskStays) {
  const UmaskCase cases[] = {
      {022, 0755, 0644, 0444}, {077, 0700, 0600, 0400}, {0, 0777, 0666, 0444}, {027, 0750, 0640, 0440}};
  for (const UmaskCase& c : cases) {
    SCOPED_TRACE(c.umask);
    std::string sub = "u" + std::to_string(c.umask);
    Member fat_rw = File(sub + "/fat_rw", "w"), fat_ro = File(sub + "/fat_ro", "r");
    fat_rw.host = fat_ro.host = 0;
    fat_rw.attributes = 0;
    fat_ro.attributes = 1;
    umask(c.umask);
    EXPECT_EQ(Unzip({File(sub + "/m644", "1", 0, 0100644), File(sub + "/m666", "2", 8, 0100666),
                     File(sub + "/m600", "3", 0, 0100600), File(sub + "/m755", "4", 8, 0100755),
                     fat_rw, fat_ro},
                    "qq"),
              0);
    EXPECT_EQ(err_, "");
    EXPECT_EQ(umask(c.umask), c.umask);
    EXPECT_EQ(uztest::StMode(sub) & 07777, c.dir);
    EXPECT_EQ(uztest::StMode(sub + "/m644") & 07777, 0644u);
    EXPECT_EQ(uztest::StMode(sub + "/m666") & 07777, 0666u);
    EXPECT_EQ(uztest::StMode(sub + "/m600") & 07777, 0600u);
    EXPECT_EQ(uztest::StMode(sub + "/m755") & 07777, 0755u);
    // FAT entries are the ones that take the umask's bits away.
    EXPECT_EQ(uztest::StMode(sub + "/fat_rw") & 07777, c.fat_rw);
    EXPECT_EQ(uztest::StMode(sub + "/fat_ro") & 07777, c.fat_ro);
  }
}

// --- File times ---------------------------------------------------------------------

TEST_F(PerCallState, EachCallTakesTheTimeZoneAsItStandsThen) {
  Member a = File("a", "1"), b = File("b", "2", 8);
  a.date = b.date = 0x2861;  // 2000-03-01
  a.time = b.time = 0x6000;  // 12:00:00
  EXPECT_EQ(Unzip({a, b}, "qq"), 0);
  const time_t noon_utc = 951868800 + 12 * 3600;
  EXPECT_EQ(uztest::StMtime("a"), noon_utc);
  EXPECT_EQ(uztest::StMtime("b"), noon_utc);
  // Only the environment changes: the next call must read the zone itself.
  setenv("TZ", "EST5", 1);
  a.name = "a2";
  b.name = "b2";
  EXPECT_EQ(Unzip({a, b}, "qq"), 0);
  EXPECT_EQ(uztest::StMtime("a2"), noon_utc + 5 * 3600);
  EXPECT_EQ(uztest::StMtime("b2"), noon_utc + 5 * 3600);
}

// --- Old copies -------------------------------------------------------------------

TEST_F(PerCallState, LinkMadeByAnEarlierEntryIsReplacedNotWrittenThrough) {
  // The first entry's name is missing when it is looked at, then the entry
  // makes it a link; the second entry of that name must remove the link.
  EXPECT_EQ(Unzip({Link("x", "victim"), File("x", "data")}, "qqo"), 0);
  EXPECT_EQ(err_, "");
  EXPECT_TRUE(S_ISREG(uztest::StMode("x")));
  EXPECT_EQ(ReadFile("x"), "data");
  EXPECT_FALSE(uztest::Exists("victim"));
}

TEST_F(PerCallState, DanglingLinkOnDiskIsReplacedNotWrittenThrough) {
  ASSERT_EQ(symlink("victim", "y"), 0);
  EXPECT_EQ(Unzip({File("y", "data")}, "qq"), 0);
  EXPECT_EQ(err_, "");
  EXPECT_TRUE(S_ISREG(uztest::StMode("y")));
  EXPECT_EQ(ReadFile("y"), "data");
  EXPECT_FALSE(uztest::Exists("victim"));
}

}  // namespace
