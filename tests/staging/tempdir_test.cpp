// Faults caught: the temporary directory taken from the wrong variable (or
// TEMP consulted when TMP is set but empty), a doubled or missing separator,
// a counter not zero-padded to three digits or not going past 999, a taken
// name (even a plain file or a dangling link) reused, the caller's buffer
// touched when no name is free, a staging directory made at a cut name, and
// a removal that follows links out of the staging directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "staging/staging.h"
#include "tests/launcher/harness.h"

namespace {

using qvtest::MakeTempDir;

void SetOrUnset(const char* name, const std::optional<std::string>& value) {
  if (value)
    setenv(name, value->c_str(), 1);
  else
    unsetenv(name);
}

TEST(GetTempPath, TmpThenTempThenSlashTmp) {
  struct Case {
    std::optional<std::string> tmp, temp;
    std::string want;
  } cases[] = {
      {std::nullopt, std::nullopt, "/tmp"},
      {"/a", "/b", "/a"},
      {std::nullopt, "/b", "/b"},
      {"", "/b", ""},  // set but empty still counts
      {std::nullopt, "", ""},
      {"/var/tmp/", std::nullopt, "/var/tmp/"},  // used as given
  };
  for (const Case& c : cases) {
    SetOrUnset("TMP", c.tmp);
    SetOrUnset("TEMP", c.temp);
    char buf[kPathSize];
    EXPECT_EQ(GetTempPath(buf, sizeof buf), buf);
    EXPECT_EQ(std::string(buf), c.want);
  }
  setenv("TMP", "/abcdef", 1);
  char small[4];
  GetTempPath(small, sizeof small);
  EXPECT_STREQ(small, "/ab");
  unsetenv("TMP");
}

class TempFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir();
    unsetenv("TEMP");
    setenv("TMP", dir_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("TMP");
    qvtest::RemoveTree(dir_);
  }
  std::string Name(unsigned size = kPathSize) {
    char buf[4096] = "unchanged";
    GetTempFile(buf, size);
    return buf;
  }
  std::string dir_;
};

TEST_F(TempFile, SeparatorRules) {
  EXPECT_EQ(Name(), dir_ + "/kx001.tmp");
  for (const char* end : {"/", ":", "\\"}) {
    setenv("TMP", (dir_ + end).c_str(), 1);
    EXPECT_EQ(Name(), dir_ + end + "kx001.tmp") << end;
  }
}

TEST_F(TempFile, EmptyTmpGivesANameWithoutDirectory) {
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  setenv("TMP", "", 1);
  setenv("TEMP", "/nonexistent", 1);
  EXPECT_EQ(Name(), "kx001.tmp");
  qvtest::WriteFile("kx001.tmp", "");
  EXPECT_EQ(Name(), "kx002.tmp");
  ASSERT_EQ(chdir(saved), 0);
}

TEST_F(TempFile, TakenNamesOfAnyKindAreSkipped) {
  qvtest::WriteFile(dir_ + "/kx001.tmp", "a plain file");
  EXPECT_EQ(Name(), dir_ + "/kx002.tmp");
  qvtest::MakeDir(dir_ + "/kx002.tmp");
  ASSERT_EQ(symlink("/nonexistent", (dir_ + "/kx003.tmp").c_str()), 0);
  // A dangling link is taken too: mkdir would not go past it.
  EXPECT_EQ(Name(), dir_ + "/kx004.tmp");
}

// The staging directory itself: a name that is taken (by a dangling link,
// or by another launcher between the test and mkdir) is skipped, a name cut
// to the buffer is never made, and the directory is private.
TEST_F(TempFile, CreateTempDirSkipsTakenNames) {
  ASSERT_EQ(symlink((dir_ + "/target").c_str(), (dir_ + "/kx001.tmp").c_str()), 0);
  char buf[kPathSize] = "";
  ASSERT_TRUE(CreateTempDir(buf, sizeof buf));
  EXPECT_EQ(std::string(buf), dir_ + "/kx002.tmp");
  EXPECT_TRUE(qvtest::IsDir(buf));
  EXPECT_EQ(qvtest::ModeOf(buf) & 0777, 0700u);
  // The link is left as it was and nothing was made at its target.
  EXPECT_FALSE(qvtest::Exists(dir_ + "/target"));
  ASSERT_TRUE(CreateTempDir(buf, sizeof buf));
  EXPECT_EQ(std::string(buf), dir_ + "/kx003.tmp");
}

TEST_F(TempFile, CreateTempDirFailures) {
  char buf[kPathSize] = "";
  // A name that does not fit whole: nothing made, buffer untouched. The
  // name adds 10 characters ("/kx001.tmp") to the temporary path.
  std::string longTmp = qvtest::DirOfLength(dir_ + "/long", 1014);
  ASSERT_EQ(longTmp.size(), 1014u);
  setenv("TMP", longTmp.c_str(), 1);
  EXPECT_FALSE(CreateTempDir(buf, sizeof buf));
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(qvtest::ListDir(longTmp), std::vector<std::string>{});
  // One that fits exactly is made.
  std::string fits = qvtest::DirOfLength(dir_ + "/fits", 1013);
  setenv("TMP", fits.c_str(), 1);
  ASSERT_TRUE(CreateTempDir(buf, sizeof buf));
  EXPECT_EQ(std::string(buf), fits + "/kx001.tmp");
  EXPECT_EQ(strlen(buf), 1023u);
  EXPECT_TRUE(qvtest::IsDir(buf));
  // A missing temporary directory is no taken name: one try, then false
  // with the name that failed.
  setenv("TMP", (dir_ + "/missing").c_str(), 1);
  EXPECT_FALSE(CreateTempDir(buf, sizeof buf));
  EXPECT_EQ(std::string(buf), dir_ + "/missing/kx001.tmp");
}

TEST_F(TempFile, CounterGrowsPast999AndGivesUpAfter17575) {
  for (unsigned i = 1; i <= 999; ++i) {
    char name[32];
    snprintf(name, sizeof name, "/kx%03u.tmp", i);
    qvtest::WriteFile(dir_ + name, "");
  }
  EXPECT_EQ(Name(), dir_ + "/kx1000.tmp");
  for (unsigned i = 1000; i <= 17574; ++i)
    qvtest::WriteFile(dir_ + "/kx" + std::to_string(i) + ".tmp", "");
  EXPECT_EQ(Name(), dir_ + "/kx17575.tmp");
  qvtest::WriteFile(dir_ + "/kx17575.tmp", "");
  EXPECT_EQ(Name(), "unchanged");  // 17576 is not tried
}

TEST_F(TempFile, NameIsCutToTheCallersBufferAndTmpTo1023) {
  EXPECT_EQ(Name(8), (dir_ + "/kx001.tmp").substr(0, 7));
  std::string longTmp = dir_ + "/" + std::string(1500 - dir_.size(), 'l');
  setenv("TMP", longTmp.c_str(), 1);
  EXPECT_EQ(Name(4096), longTmp.substr(0, 1023) + "/kx001.tmp");
  EXPECT_EQ(Name(), longTmp.substr(0, 1023));
}

TEST(KillDir, RemovesNestedContentAndOnlyLinksThatPointOut) {
  std::string root = MakeTempDir();
  std::string stage = root + "/stage", outside = root + "/outside";
  qvtest::MakeDir(stage);
  qvtest::MakeDir(outside);
  qvtest::WriteFile(outside + "/keep.txt", "keep");
  qvtest::MakeDir(stage + "/a");
  qvtest::MakeDir(stage + "/a/b");
  qvtest::WriteFile(stage + "/a/b/f", "x");
  qvtest::WriteFile(stage + "/top", "x");
  ASSERT_EQ(symlink(outside.c_str(), (stage + "/dirlink").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/keep.txt").c_str(), (stage + "/a/filelink").c_str()), 0);
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(chdir(stage.c_str()), 0);
  DIR* d = opendir(".");
  KillDir(d);
  closedir(d);
  char now[4096];
  ASSERT_NE(getcwd(now, sizeof now), nullptr);
  EXPECT_EQ(std::string(now), stage);  // back where it started
  ASSERT_EQ(chdir(saved), 0);
  EXPECT_EQ(qvtest::ListDir(stage), std::vector<std::string>{});
  EXPECT_EQ(qvtest::ReadFile(outside + "/keep.txt"), "keep");
  qvtest::RemoveTree(root);
}

TEST(KillSetupDir, RemovesTheStagingDirectoryWhereverTheRunStands) {
  std::string root = MakeTempDir();
  std::string stage = root + "/kx001.tmp", program = root + "/inst";
  qvtest::MakeDir(stage);
  qvtest::MakeDir(program);
  qvtest::WriteFile(stage + "/setup", "staged");
  qvtest::WriteFile(program + "/setup", "the user's own file");
  CopyBounded(gaTempDir, kPathSize, stage.c_str());
  CopyBounded(gaProgramDir, kPathSize, program.c_str());
  m_bDeleteTemp = true;
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  // Standing in the launcher's directory, not in the staging directory.
  ASSERT_EQ(chdir(program.c_str()), 0);
  KillSetupDir();
  char now[4096];
  ASSERT_NE(getcwd(now, sizeof now), nullptr);
  EXPECT_EQ(std::string(now), program);
  ASSERT_EQ(chdir(saved), 0);
  EXPECT_FALSE(qvtest::Exists(stage));
  EXPECT_EQ(qvtest::ReadFile(program + "/setup"), "the user's own file");
  qvtest::RemoveTree(root);
}

}  // namespace
