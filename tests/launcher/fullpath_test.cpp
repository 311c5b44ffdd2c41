// Faults caught: an own path that is not absolute or not physical (a
// directory reached through a symbolic link or across a mount point kept in
// the result, the trailing link name resolved), a result cut instead of
// refused at the buffer limit, a climb from a cut walking path, and output
// written on failure.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "common/common.h"
#include "launcher/launcher.h"
#include "tests/launcher/harness.h"

namespace {

using qvtest::MakeDir;

// Runs __getFullPath from a chosen current directory.
class FullPath : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = qvtest::MakeTempDir();
    ASSERT_NE(getcwd(saved_, sizeof saved_), nullptr);
    MakeDir(root_ + "/home");
    MakeDir(root_ + "/home/u");
    MakeDir(root_ + "/opt");
    MakeDir(root_ + "/opt/inst");
    ASSERT_EQ(chdir((root_ + "/home/u").c_str()), 0);
  }
  void TearDown() override {
    ASSERT_EQ(chdir(saved_), 0);
    qvtest::RemoveTree(root_);
  }
  std::string Resolve(const std::string& path, unsigned size = 1024) {
    char out[8192];
    memset(out, 'Z', sizeof out);
    out[sizeof out - 1] = '\0';
    if (!__getFullPath(path.c_str(), out, size)) {
      // Nothing may be written on failure.
      EXPECT_EQ(out[0], 'Z') << path;
      return "<false>";
    }
    return out;
  }
  std::string root_;
  char saved_[4096];
};

TEST_F(FullPath, ExamplesRelativeAndAbsolute) {
  const std::string r = root_;
  struct Case {
    std::string path, want;
  } cases[] = {
      {"setup.bin", r + "/home/u/setup.bin"},
      {"../u/./setup.bin", r + "/home/u/setup.bin"},
      {"./setup.bin", r + "/home/u/setup.bin"},
      {r + "/opt/inst/setup.bin", r + "/opt/inst/setup.bin"},
      {r + "/opt/inst", r + "/opt/inst"},    // an existing directory: no '/' added
      {r + "/opt/inst/", r + "/opt/inst/"},  // the trailing '/' stays
      {r + "/opt/../opt/inst/x", r + "/opt/inst/x"},
      {"..", r + "/home"},
      {"/setup.bin", "/setup.bin"},
      {"/", "/"},
      {"/.", "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(Resolve(c.path), c.want) << c.path;
}

TEST_F(FullPath, MissingOrNonDirectoryStartFails) {
  qvtest::WriteFile(root_ + "/opt/file", "x");
  EXPECT_EQ(Resolve(root_ + "/nonexistent/setup.bin"), "<false>");
  EXPECT_EQ(Resolve("nosuchdir/setup.bin"), "<false>");
  EXPECT_EQ(Resolve(root_ + "/opt/file/setup.bin"), "<false>");
  EXPECT_EQ(Resolve(""), "<false>");
}

TEST_F(FullPath, SymbolicLinksGivePhysicalDirectoryButKeepTheName) {
  ASSERT_EQ(symlink((root_ + "/opt/inst").c_str(), (root_ + "/link").c_str()), 0);
  ASSERT_EQ(symlink("setup.bin", (root_ + "/opt/inst/alias.bin").c_str()), 0);
  ASSERT_EQ(symlink("../../opt", (root_ + "/home/u/up").c_str()), 0);
  EXPECT_EQ(Resolve(root_ + "/link/alias.bin"), root_ + "/opt/inst/alias.bin");
  EXPECT_EQ(Resolve(root_ + "/link"), root_ + "/opt/inst");
  // '..' behind a link is the link target's parent, as the system sees it.
  EXPECT_EQ(Resolve("up/../opt/inst/setup.bin"), root_ + "/opt/inst/setup.bin");
  EXPECT_EQ(Resolve("up/inst/setup.bin"), root_ + "/opt/inst/setup.bin");
  ASSERT_EQ(chdir((root_ + "/link").c_str()), 0);
  EXPECT_EQ(Resolve("setup.bin"), root_ + "/opt/inst/setup.bin");
}

TEST_F(FullPath, ResultOfExactly1023CharactersFitsOneMoreFails) {
  // The trailing name need not exist, so its length sets the result's.
  std::string dir = root_ + "/opt/inst";
  std::string fits = dir + "/" + std::string(1023 - dir.size() - 1, 'n');
  ASSERT_EQ(fits.size(), 1023u);
  EXPECT_EQ(Resolve(fits), fits);
  EXPECT_EQ(Resolve(fits + "n"), "<false>");
  // The limit is the caller's size, not a fixed one.
  EXPECT_EQ(Resolve(dir + "/ab", static_cast<unsigned>(dir.size() + 4)), dir + "/ab");
  EXPECT_EQ(Resolve(dir + "/ab", static_cast<unsigned>(dir.size() + 3)), "<false>");
}

TEST_F(FullPath, NestingDeeperThanTheWalkingPathFailsInsteadOfClimbingWrong) {
  // "./." plus one "/.." per level outgrows a 4096-byte walking path long
  // before the result would: 1400 levels need 4203 characters.
  std::string deep = root_ + "/deep";
  MakeDir(deep);
  ASSERT_EQ(chdir(deep.c_str()), 0);
  for (int i = 0; i < 1400; ++i) {
    ASSERT_EQ(mkdir("d", 0755), 0);
    ASSERT_EQ(chdir("d"), 0);
  }
  EXPECT_EQ(Resolve("setup.bin", 8192), "<false>");
  ASSERT_EQ(chdir(saved_), 0);
  ASSERT_EQ(system(("rm -rf '" + deep + "'").c_str()), 0);
}

// The mount-point branch looks entries up by stat, because the listing of
// the parent shows the inode of the directory mounted on, not of the mount.
TEST_F(FullPath, ThroughAMountPoint) {
  std::string mnt = root_ + "/opt/mnt";
  MakeDir(mnt);
  qvtest::TmpfsMount tmpfs(mnt, 1 << 20);
  if (!tmpfs.mounted) GTEST_SKIP() << tmpfs.error;
  MakeDir(mnt + "/inner");
  EXPECT_EQ(Resolve(mnt + "/setup.bin"), mnt + "/setup.bin");
  EXPECT_EQ(Resolve(mnt + "/inner/setup.bin"), mnt + "/inner/setup.bin");
  EXPECT_EQ(Resolve(mnt), mnt);
  ASSERT_EQ(chdir((mnt + "/inner").c_str()), 0);
  EXPECT_EQ(Resolve("../inner/./setup.bin"), mnt + "/inner/setup.bin");
  EXPECT_EQ(Resolve("setup.bin"), mnt + "/inner/setup.bin");
  ASSERT_EQ(chdir(saved_), 0);
}

TEST(ProgramDir, TextBeforeTheLastSlashOrRoot) {
  struct Case {
    const char *path, *dir;
  } cases[] = {{"/opt/inst/setup.bin", "/opt/inst"}, {"/setup.bin", "/"}, {"/a/b/", "/a/b"}};
  for (const Case& c : cases) {
    strcpy(gaProgramPath, c.path);
    SetProgramDir();
    EXPECT_STREQ(gaProgramDir, c.dir) << c.path;
  }
}

}  // namespace
