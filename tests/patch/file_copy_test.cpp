// Catches faults in copying patch files: wrong bytes across the 1 MiB copy
// chunks, a mode other than 0700, source times not carried over, an existing
// staged file overwritten, the first path component not stripped, size-only
// mode that copies or fails to report the size, progress hooks not called
// with the bytes copied, a copy that hangs or claims success when reading or
// writing fails, and wildcard lines that search the wrong directory, match
// '.'/'..', or report success without a match.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <ctime>
#include <string>
#include <vector>

#include "patch/patch.h"
#include "patch_test_support.h"

namespace {

struct Report {
  const char* name;
  uint32_t size;
  int32_t extra;
};
std::vector<Report> gEnumReports;
std::vector<int32_t> gUnzipReports;

void RecordEnum(const char* name, uint32_t size, int32_t extra) {
  gEnumReports.push_back({name, size, extra});
}
int32_t RecordUnzip(int32_t position) {
  gUnzipReports.push_back(position);
  return 0;
}

class CopyTest : public ::testing::Test {
 protected:
  TempDir src;
  TempDir dst;
  void SetUp() override {
    ResetCommonState();
    ResetPatchState();
    gpPatchEnumCallBack = RecordEnum;
    gpPatchUnzipCallBack = RecordUnzip;
    gEnumReports.clear();
    gUnzipReports.clear();
  }
  void TearDown() override { ResetPatchState(); }
  bool Copy(const std::string& name, bool size_only) {
    return CopyFile(src.path.c_str(), dst.path.c_str(), name.c_str(), size_only);
  }
  bool CopyWild(const std::string& pattern, bool size_only) {
    return CopyFilesWithWildcard(src.path.c_str(), dst.path.c_str(), pattern.c_str(), size_only);
  }
};

std::string Pattern(size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return data;
}

mode_t ModeOf(const std::string& path) {
  struct stat status;
  stat(path.c_str(), &status);
  return status.st_mode & 07777;
}

TEST_F(CopyTest, CopiesBytesModeAndTimesInChunks) {
  const size_t size = 3 * 1048576 + 12345;
  std::string data = Pattern(size);
  WriteFile(src / "big.bin", data);
  chmod((src / "big.bin").c_str(), 0644);
  // An access time in the future is not moved by reading (relatime), so a
  // copy that keeps its own times cannot pass by accident.
  SetTimes(src / "big.bin", time(nullptr) + 1000000, 1100000000);

  ASSERT_TRUE(Copy("big.bin", false));
  // Times first: reading the copy may move its access time. Reading the
  // source during the copy may have moved the source's own access time, so
  // the copy is compared with the source as it is now.
  struct stat status;
  struct stat source;
  ASSERT_EQ(0, stat((dst / "big.bin").c_str(), &status));
  ASSERT_EQ(0, stat((src / "big.bin").c_str(), &source));
  EXPECT_EQ(source.st_atime, status.st_atime);
  EXPECT_EQ(1100000000, status.st_mtime);
  EXPECT_EQ(0700u, status.st_mode & 07777);
  EXPECT_TRUE(ReadFile(dst / "big.bin") == data);
  EXPECT_EQ((std::vector<int32_t>{1048576, 1048576, 1048576, 12345}), gUnzipReports);
  EXPECT_TRUE(gEnumReports.empty());
}

TEST_F(CopyTest, SmallAndEmptyFiles) {
  WriteFile(src / "small", "hello");
  WriteFile(src / "empty", "");
  ASSERT_TRUE(Copy("small", false));
  ASSERT_TRUE(Copy("empty", false));
  EXPECT_EQ("hello", ReadFile(dst / "small"));
  EXPECT_EQ("", ReadFile(dst / "empty"));
  EXPECT_EQ(0700u, ModeOf(dst / "empty"));
  EXPECT_EQ(std::vector<int32_t>{5}, gUnzipReports);
}

// The copy ends with mode 0700 whatever the umask took away at creation.
TEST_F(CopyTest, ModeDoesNotDependOnTheUmask) {
  WriteFile(src / "f", "data");
  std::string s = src.path;
  std::string d = dst.path;
  RunResult r = RunInChild([&] {
    umask(0777);
    return CopyFile(s.c_str(), d.c_str(), "f", false) ? 0 : 1;
  });
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(0700u, ModeOf(dst / "f"));
  EXPECT_EQ("data", ReadFile(dst / "f"));
}

TEST_F(CopyTest, ExistingDestinationIsKept) {
  WriteFile(src / "libfoo.so", "from the installation");
  WriteFile(dst / "libfoo.so", "unpacked");
  chmod((dst / "libfoo.so").c_str(), 0644);
  EXPECT_TRUE(Copy("libfoo.so", false));
  EXPECT_EQ("unpacked", ReadFile(dst / "libfoo.so"));
  EXPECT_EQ(0644u, ModeOf(dst / "libfoo.so"));
  EXPECT_TRUE(gUnzipReports.empty());
}

TEST_F(CopyTest, FirstPathComponentStripped) {
  MakeDirs(src / "share");
  WriteFile(src / "share/x.dat", "x");
  MakeDirs(src / "a/b");
  WriteFile(src / "a/b/c.dat", "c");
  WriteFile(src / "w\\y.dat", "backslash");
  EXPECT_TRUE(Copy("share/x.dat", false));
  EXPECT_EQ("x", ReadFile(dst / "x.dat"));
  // Only the first component goes; the destination's directory is not made.
  EXPECT_FALSE(Copy("a/b/c.dat", false));
  EXPECT_FALSE(Exists(dst / "b"));
  EXPECT_TRUE(Copy("w\\y.dat", false));
  EXPECT_EQ("backslash", ReadFile(dst / "y.dat"));
}

TEST_F(CopyTest, MissingSourceOrDestinationDirectory) {
  EXPECT_FALSE(Copy("missing", false));
  EXPECT_FALSE(Copy("missing", true));
  EXPECT_FALSE(Exists(dst / "missing"));
  WriteFile(src / "f", "f");
  EXPECT_FALSE(CopyFile(src.path.c_str(), (dst / "nodir").c_str(), "f", false));
  EXPECT_TRUE(gEnumReports.empty());
}

TEST_F(CopyTest, SizeOnlyReportsAndCopiesNothing) {
  WriteFile(src / "f", std::string(4321, 'z'));
  EXPECT_TRUE(Copy("f", true));
  EXPECT_FALSE(Exists(dst / "f"));
  ASSERT_EQ(1u, gEnumReports.size());
  EXPECT_EQ(nullptr, gEnumReports[0].name);
  EXPECT_EQ(4321u, gEnumReports[0].size);
  EXPECT_EQ(0, gEnumReports[0].extra);
  EXPECT_TRUE(gUnzipReports.empty());
}

TEST_F(CopyTest, WorksWithoutHooks) {
  ResetPatchState();
  WriteFile(src / "f", "data");
  EXPECT_TRUE(Copy("f", true));
  EXPECT_TRUE(Copy("f", false));
  EXPECT_EQ("data", ReadFile(dst / "f"));
}

// A source that cannot be read (here a directory) fails the copy instead of
// leaving an empty file that claims to be the patch file.
TEST_F(CopyTest, ReadErrorFailsTheCopy) {
  MakeDirs(src / "adir");
  EXPECT_FALSE(Copy("adir", false));
}

// A destination that stops taking bytes (file size limit) fails the copy.
TEST_F(CopyTest, ShortWriteFailsTheCopy) {
  WriteFile(src / "f", Pattern(100000));
  std::string s = src.path;
  std::string d = dst.path;
  RunResult r = RunInChild([&] {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    return CopyFile(s.c_str(), d.c_str(), "f", false) ? 1 : 0;
  });
  EXPECT_EQ(0, r.status);
}

TEST_F(CopyTest, WildcardInProgramDirectory) {
  WriteFile(src / "a.ttf", "a");
  WriteFile(src / "b.ttf", "bb");
  WriteFile(src / "c.txt", "c");
  EXPECT_TRUE(CopyWild("*.ttf", false));
  EXPECT_EQ("a", ReadFile(dst / "a.ttf"));
  EXPECT_EQ("bb", ReadFile(dst / "b.ttf"));
  EXPECT_FALSE(Exists(dst / "c.txt"));
  EXPECT_EQ(0700u, ModeOf(dst / "a.ttf"));
}

TEST_F(CopyTest, WildcardWithFirstComponent) {
  MakeDirs(src / "fonts");
  WriteFile(src / "fonts/a.ttf", "a");
  WriteFile(src / "fonts/b.pfb", "b");
  WriteFile(src / "top.ttf", "top");
  EXPECT_TRUE(CopyWild("fonts/*.ttf", false));
  EXPECT_EQ("a", ReadFile(dst / "a.ttf"));
  EXPECT_FALSE(Exists(dst / "b.pfb"));
  EXPECT_FALSE(Exists(dst / "top.ttf"));
}

TEST_F(CopyTest, WildcardFailures) {
  MakeDirs(src / "a/b");
  WriteFile(src / "a/b/x.res", "x");
  WriteFile(src / "y.txt", "y");
  EXPECT_FALSE(CopyWild("*.res", false));          // nothing matches
  EXPECT_FALSE(CopyWild("nodir/*.res", false));    // directory missing
  EXPECT_FALSE(CopyWild("a/b/*.res", false));      // only one directory level
  EXPECT_FALSE(CopyWild("a/b*", false));           // the match is a directory
  EXPECT_FALSE(CopyFilesWithWildcard(src.path.c_str(), dst.path.c_str(),
                                     ("x/" + std::string(1100, 'd') + "/*").c_str(), false));
  EXPECT_FALSE(Exists(dst / "x.res"));
}

TEST_F(CopyTest, WildcardSkipsDotEntries) {
  MakeDirs(src / "empty");
  EXPECT_FALSE(CopyWild("empty/*", false));
  MakeDirs(src / "hidden");
  WriteFile(src / "hidden/.rc", "rc");
  EXPECT_TRUE(CopyWild("hidden/.*", false));
  EXPECT_EQ("rc", ReadFile(dst / ".rc"));
}

TEST_F(CopyTest, WildcardSizeOnlyAndExistingKept) {
  WriteFile(src / "a.res", std::string(10, 'a'));
  WriteFile(src / "b.res", std::string(20, 'b'));
  EXPECT_TRUE(CopyWild("*.res", true));
  EXPECT_FALSE(Exists(dst / "a.res"));
  ASSERT_EQ(2u, gEnumReports.size());
  EXPECT_EQ(30u, gEnumReports[0].size + gEnumReports[1].size);

  WriteFile(dst / "a.res", "staged");
  EXPECT_TRUE(CopyWild("?.res", false));
  EXPECT_EQ("staged", ReadFile(dst / "a.res"));
  EXPECT_EQ(std::string(20, 'b'), ReadFile(dst / "b.res"));
}

// A wildcard takes regular files only: a subfolder that matches is passed
// over (it once aborted the copy with EISDIR, and its size in size-only
// mode was whatever lseek said about a folder). A link to a file counts
// as the file.
TEST_F(CopyTest, WildcardPassesOverSubfolders) {
  MakeDirs(src / "fonts/sub.ttf");
  MakeDirs(src / "fonts/zz.ttf");
  WriteFile(src / "fonts/a.ttf", std::string(7, 'a'));
  WriteFile(src / "fonts/b.ttf", std::string(9, 'b'));
  ASSERT_EQ(0, symlink("b.ttf", (src / "fonts/link.ttf").c_str()));
  EXPECT_TRUE(CopyWild("fonts/*.ttf", true));
  uint32_t total = 0;
  for (const Report& r : gEnumReports) total += r.size;
  EXPECT_EQ(3u, gEnumReports.size());
  EXPECT_EQ(7u + 9u + 9u, total);
  EXPECT_TRUE(CopyWild("fonts/*.ttf", false));
  EXPECT_EQ(std::string(7, 'a'), ReadFile(dst / "a.ttf"));
  EXPECT_EQ(std::string(9, 'b'), ReadFile(dst / "link.ttf"));
  EXPECT_FALSE(Exists(dst / "sub.ttf"));
  // Only folders match: nothing to copy.
  EXPECT_FALSE(CopyWild("fonts/s*", true));
  EXPECT_FALSE(CopyWild("fonts/s*", false));
}

// A folder named by a plain line is no file: in size-only mode too.
TEST_F(CopyTest, AFolderIsNoFileInEitherMode) {
  MakeDirs(src / "adir");
  EXPECT_FALSE(Copy("adir", true));
  EXPECT_TRUE(gEnumReports.empty());
}

// A link standing at the destination (an archive of the set can make one)
// is replaced by the copy, never written through: a dangling one would
// have created its target, one to a file would have kept the link.
TEST_F(CopyTest, ALinkAtTheDestinationIsReplaced) {
  TempDir elsewhere;
  WriteFile(src / "libfoo.so", "from the installation");
  WriteFile(src / "other.so", "other");
  WriteFile(elsewhere / "victim", "the user's file", 0644);
  ASSERT_EQ(0, symlink((elsewhere / "created").c_str(), (dst / "libfoo.so").c_str()));
  ASSERT_EQ(0, symlink((elsewhere / "victim").c_str(), (dst / "other.so").c_str()));
  EXPECT_TRUE(Copy("libfoo.so", false));
  EXPECT_TRUE(Copy("other.so", false));
  EXPECT_FALSE(Exists(elsewhere / "created"));
  EXPECT_EQ("the user's file", ReadFile(elsewhere / "victim"));
  EXPECT_EQ(0644u, ModeOf(elsewhere / "victim"));
  struct stat status;
  ASSERT_EQ(0, lstat((dst / "libfoo.so").c_str(), &status));
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(0700u, status.st_mode & 07777);
  EXPECT_EQ("from the installation", ReadFile(dst / "libfoo.so"));
  EXPECT_EQ("other", ReadFile(dst / "other.so"));
}

// Source and destination paths must fit in a path buffer; a destination
// that does not is named on standard error and nothing is written.
TEST_F(CopyTest, PathsThatDoNotFitAreRefused) {
  WriteFile(src / "f", "f");
  std::string deep = qvtest::DirOfLength(dst.path, 1021);
  ASSERT_EQ(1021u, deep.size());
  WriteFile(src / "gg", "g");
  std::string d = deep;
  std::string s = src.path;
  RunResult r = RunInChild([&] {
    gpProgramName = "./setup.bin";
    printf("%d %d", CopyFile(s.c_str(), d.c_str(), "f", false),
           CopyFile(s.c_str(), d.c_str(), "gg", false));
  });
  EXPECT_EQ("1 0", r.out);
  EXPECT_EQ("./setup.bin: the path " + deep + "/gg is longer than 1023 characters\n", r.err);
  EXPECT_EQ("f", ReadFile(deep + "/f"));
  EXPECT_FALSE(Exists(deep + "/g"));
  EXPECT_FALSE(Exists(deep + "/gg"));
  EXPECT_FALSE(CopyFile(deep.c_str(), dst.path.c_str(), "gg", true));  // source too long
}

struct SlashCase {
  const char* text;
  int expected;
};

TEST(CheckForSlash, Positions) {
  const SlashCase cases[] = {{"", 0},    {"abc", 0},      {"a/b", 2},   {"\\x", 1},
                             {"/x", 1},  {"ab\\c/d", 3},  {"ab/c\\d", 3}, {"share/fonts/x", 6}};
  for (const SlashCase& c : cases) EXPECT_EQ(c.expected, CheckForSlash(c.text)) << c.text;
}

}  // namespace
