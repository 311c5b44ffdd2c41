// Faults caught: the wrong archives unpacked in pass 1 (or again in pass 2):
// only an archive whose last listed file is the runtime library or one of
// the three support libraries, by exact name, belongs to pass 1; names in
// another case or without the 0 are not archives of the set at all; and
// the runtime library's name is kept even when its archive waits for pass 2.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "display/display.h"
#include "staging/staging.h"
#include "tests/launcher/harness.h"
#include "tests/staging/reset_state.h"

namespace {

using namespace qvtest;

class Passes : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetAll();
    root_ = MakeTempDir();
    set_ = root_ + "/inst";
    stage_ = root_ + "/stage";
    MakeDir(set_);
    MakeDir(stage_);
    CopyBounded(gaProgramDir, kPathSize, set_.c_str());
    CopyBounded(gaTempDir, kPathSize, stage_.c_str());
    ASSERT_NE(getcwd(saved_, sizeof saved_), nullptr);
    ASSERT_EQ(chdir(stage_.c_str()), 0);
  }
  void TearDown() override {
    ASSERT_EQ(chdir(saved_), 0);
    RemoveTree(root_);
  }
  std::string root_, set_, stage_;
  char saved_[4096];
};

TEST_F(Passes, LibraryArchivesFirstEverythingElseSecond) {
  WriteZip(set_ + "/f0_001", {{"libkor.so.3.1.0", "kor"}});
  WriteZip(set_ + "/f0_002", {{"libgcc_s.so.1", "gcc"}});
  WriteZip(set_ + "/f0_003", {{"libstlport_gcc.so", "stlport"}});
  WriteZip(set_ + "/f0_004", {{"libstdc++.so.3.0.1", "stdc++3"}});
  WriteZip(set_ + "/f0_005", {{"libstdc++.so.5", "stdc++5"}});  // not one of the three
  // The flags describe the last file listed: this archive waits for pass 2.
  WriteZip(set_ + "/f0_006", {{"libkor.so.9", "kor9"}, {"readme.txt", "r"}});
  WriteZip(set_ + "/f0_007", {{"a.txt", "a"}, {"libgcc_s.so.1.txt", "x"}});
  WriteZip(set_ + "/F0_008", {{"upper.txt", "u"}});
  WriteZip(set_ + "/f_009", {{"other.txt", "o"}});
  WriteFile(set_ + "/setup.ins", "not an archive either");

  Unpack2Temp(true);
  std::vector<std::string> first = {"libgcc_s.so.1", "libkor.so.3.1.0", "libstdc++.so.3.0.1",
                                    "libstlport_gcc.so"};
  EXPECT_EQ(ListDir(stage_), first);
  // The directory order decides which runtime library name is kept last:
  // both archives hold one, and both are listed.
  std::string kept = gaRuntimeLibName;
  EXPECT_TRUE(kept == "libkor.so.3.1.0" || kept == "libkor.so.9") << kept;

  // Pass 2 must leave the pass-1 files alone.
  WriteFile(stage_ + "/libkor.so.3.1.0", "changed after pass 1");
  Unpack2Temp(false);
  std::vector<std::string> all = {"a.txt",          "libgcc_s.so.1", "libgcc_s.so.1.txt",
                                  "libkor.so.3.1.0", "libkor.so.9",  "libstdc++.so.3.0.1",
                                  "libstdc++.so.5",  "libstlport_gcc.so", "readme.txt"};
  EXPECT_EQ(ListDir(stage_), all);
  EXPECT_EQ(ReadFile(stage_ + "/libkor.so.3.1.0"), "changed after pass 1");
  EXPECT_EQ(ReadFile(stage_ + "/libstdc++.so.5"), "stdc++5");
}

TEST_F(Passes, SizesCountOnlyWhileCounting) {
  WriteZip(set_ + "/f0_001", {{"libkor.so.3.1.0", std::string(1000, 'k')}});
  WriteZip(set_ + "/f0_002", {{"a.txt", std::string(234, 'a')}, {"b.txt", std::string(66, 'b')}});
  gbSize = true;
  Unpack2Temp(true);
  gbSize = false;
  EXPECT_EQ(nMinTempSize, 1300u);
  EXPECT_EQ(gnTotalSize, 1300);
  testing::internal::CaptureStdout();
  Unpack2Temp(false);
  EXPECT_EQ(nMinTempSize, 1300u);
  EXPECT_EQ(gnTotalSize, 1300);
  // 13 bytes per percent: a.txt ends at 18 %, b.txt at (234 + 66) / 13 = 23 %.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "..");
  EXPECT_EQ(gnLastPercent, 4);
}

TEST_F(Passes, UnreadableProgramDirectoryDoesNothing) {
  CopyBounded(gaProgramDir, kPathSize, (root_ + "/missing").c_str());
  EXPECT_EQ(Unpack2Temp(true), 0);
  EXPECT_EQ(ListDir(stage_), std::vector<std::string>{});
}

}  // namespace
