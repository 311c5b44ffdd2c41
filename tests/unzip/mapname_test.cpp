// Catches name-mapping faults: paths that escape the current directory
// (absolute names, "..", quoted separators, existing symbolic links on the
// way), foreign name syntax left in the output path, directories created
// where they must not be (freshening, junked paths) or not created where
// needed, and wrong messages or results for names that cannot be mapped.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/unzip/unzip_test_util.h"
#include "unzip/unzip.h"

namespace {

using uztest::CaptureOutput;
using uztest::Exists;

class Mapname : public uztest::TempDirTest {
 protected:
  // Runs mapname on `name`; returns the result, leaves the output path in
  // mapped_ and standard error in err_.
  int Map(const std::string& name, int create_dirs = 1) {
    CopyName(name);
    CaptureOutput cap;
    int r = mapname(create_dirs);
    cap.Stop();
    err_ = cap.err;
    mapped_ = filename;
    return r;
  }
  void CopyName(const std::string& name) {
    ASSERT_LT(name.size(), sizeof filename);
    memcpy(filename, name.c_str(), name.size() + 1);
  }
  std::string mapped_, err_;
};

struct MapCase {
  const char* name;
  int jflag;
  int result;
  const char* mapped;  // filename afterwards (when the result is 0)
};

// Names whose mapping touches no existing file; the message column of each
// failure is "mapname:  conversion of [NAME] failed".
const MapCase kMapCases[] = {
    {"dir/sub/file.txt", 0, 0, "dir/sub/file.txt"},
    {"dir/sub/file.txt", 1, 0, "file.txt"},
    {"dir\\file.txt", 0, 0, "dir/file.txt"},
    {"[dir]name.txt", 0, 0, "name.txt"},
    {"a<b>c", 0, 0, "ac"},
    {"file.txt;3", 0, 0, "file.txt"},
    {"a\tb\rc\x7f" "d", 0, 0, "abcd"},
    {"caf\xe9\xfe\xff.txt", 0, 0, "caf\xe9\xfe.txt"},
    {"x\x16;y", 0, 0, "x;y"},
    {"sp ace.:x", 0, 0, "sp ace.:x"},
    {"/etc/x", 1, 0, "x"},
    {"a/../x", 1, 0, "x"},
    {"", 0, 3, nullptr},
    {"\x01\x02\x03", 0, 3, nullptr},
    {"dir\\", 0, 3, nullptr},
    {"/etc/passwd", 0, 3, nullptr},
    {"../x", 0, 3, nullptr},
    {"a/../../x", 0, 3, nullptr},
    {"..", 0, 3, nullptr},
    {"a/..", 1, 3, nullptr},
    {"\x16/etc/passwd", 0, 3, nullptr},
    {"a/b\x16/..", 1, 3, nullptr},
};

TEST_F(Mapname, MapsTheNameTable) {
  for (const MapCase& c : kMapCases) {
    jflag = c.jflag;
    int r = Map(c.name);
    EXPECT_EQ(r, c.result) << "name [" << c.name << "] jflag " << c.jflag;
    if (c.result == 0) {
      EXPECT_EQ(mapped_, c.mapped) << c.name;
      EXPECT_EQ(err_, "");
    } else {
      EXPECT_EQ(err_, std::string("mapname:  conversion of [") + c.name + "] failed");
    }
  }
  jflag = 0;
}

TEST_F(Mapname, CreatesDirectoriesOnlyWithoutJunkedPaths) {
  EXPECT_EQ(Map("dir/sub/file.txt"), 0);
  EXPECT_TRUE(qvtest::IsDir("dir/sub"));
  EXPECT_FALSE(Exists("dir/sub/file.txt"));  // the file itself is not made here
  jflag = 1;
  EXPECT_EQ(Map("other/sub/file.txt"), 0);
  EXPECT_FALSE(Exists("other"));
}

TEST_F(Mapname, DirectoryEntryCreatesItsDirectoriesAndGivesTwo) {
  EXPECT_EQ(Map("dir/sub/"), 2);
  EXPECT_EQ(err_, "");
  EXPECT_TRUE(qvtest::IsDir("dir/sub"));
}

TEST_F(Mapname, FresheningCreatesNothing) {
  EXPECT_EQ(Map("new/sub/file.txt", 0), 2);
  EXPECT_EQ(err_, "");
  EXPECT_FALSE(Exists("new"));
}

TEST_F(Mapname, PathPartThatIsAFileIsReported) {
  uztest::WriteFile("dir", "x");
  EXPECT_EQ(Map("dir/x"), 3);
  EXPECT_EQ(err_,
            "mapname:  dir exists but is not a directory"
            "mapame:  unable to process [dir/x]");
}

TEST_F(Mapname, DirectoryThatCannotBeCreatedIsReportedWithTheSystemError) {
  // A component longer than any file system allows: mkdir fails for every user.
  std::string longdir(300, 'd');
  EXPECT_EQ(Map(longdir + "/x"), 3);
  EXPECT_EQ(err_, longdir + ": File name too long\nmapame:  unable to process [" + longdir + "/x]");
}

TEST_F(Mapname, RefusesToPassThroughASymbolicLink) {
  ASSERT_EQ(mkdir("real", 0700), 0);
  ASSERT_EQ(symlink("real", "link"), 0);
  ASSERT_EQ(symlink("/nonexistent/place", "dangling"), 0);
  EXPECT_EQ(Map("link/evil"), 3);
  EXPECT_EQ(err_, "mapname:  conversion of [link/evil] failed");
  EXPECT_EQ(Map("link/sub/evil"), 3);
  EXPECT_FALSE(Exists("real/sub"));
  EXPECT_EQ(Map("dangling/x"), 3);
  EXPECT_EQ(Map("link/"), 3);
  // The link itself as the last component is fine: the output file replaces it.
  EXPECT_EQ(Map("link"), 0);
  EXPECT_EQ(mapped_, "link");
  // A junked path never walks directories.
  jflag = 1;
  EXPECT_EQ(Map("link/evil"), 0);
  EXPECT_EQ(mapped_, "evil");
}

TEST_F(Mapname, RefusedNameCreatesNoDirectory) {
  EXPECT_EQ(Map("a/b/../../../x"), 3);
  EXPECT_FALSE(Exists("a"));
}

}  // namespace
