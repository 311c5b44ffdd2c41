// Faults caught: size totals kept outside the size-counting phases, library
// flags that survive a later file, a runtime-library name not kept, wrong
// progress arithmetic (banking a file too early or twice, dividing when the
// total is too small), free-space arithmetic for block sizes below, at and
// above 1 KiB (and wrap-around on big file systems), version links with
// the wrong name or count, and setup.ini/zebrc not byte for byte.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <string>

#include "display/display.h"
#include "staging/staging.h"
#include "tests/launcher/harness.h"
#include "tests/staging/reset_state.h"

namespace {

using qvtest::ResetAll;

TEST(EnumFilesCallBack, TotalsOnlyWhileCountingAndFlagsDescribeTheLastFile) {
  ResetAll();
  __EnumFilesCallBack("a.txt", 100, 0);
  EXPECT_EQ(nMinTempSize, 0u);
  EXPECT_EQ(gnTotalSize, 0);
  gbSize = true;
  __EnumFilesCallBack("libkor.so.3.1.0", 1000, 0);
  EXPECT_TRUE(bIsKorLib);
  EXPECT_FALSE(bUnpackLib);
  EXPECT_STREQ(gaRuntimeLibName, "libkor.so.3.1.0");
  __EnumFilesCallBack("libgcc_s.so.1", 10, 0);
  EXPECT_FALSE(bIsKorLib);
  EXPECT_TRUE(bUnpackLib);
  __EnumFilesCallBack(nullptr, 5, 0);  // a patch file: counted, flags cleared
  EXPECT_FALSE(bIsKorLib);
  EXPECT_FALSE(bUnpackLib);
  EXPECT_EQ(nMinTempSize, 1015u);
  EXPECT_EQ(gnTotalSize, 1015);
  EXPECT_STREQ(gaRuntimeLibName, "libkor.so.3.1.0");  // never cleared
  struct Case {
    const char* name;
    bool kor, lib;
  } cases[] = {{"libkor.so", true, false},          {"libkorcore.so", false, false},
               {"libstlport_gcc.so", false, true},  {"libstdc++.so.3.0.1", false, true},
               {"libstdc++.so.5", false, false},    {"LIBGCC_S.SO.1", false, false},
               {"libgcc_s.so.1.bak", false, false}, {"sub/libkor.so.3", false, false}};
  for (const Case& c : cases) {
    __EnumFilesCallBack(c.name, 0, 0);
    EXPECT_EQ(bIsKorLib, c.kor) << c.name;
    EXPECT_EQ(bUnpackLib, c.lib) << c.name;
  }
  EXPECT_STREQ(gaRuntimeLibName, "libkor.so");
}

TEST(UnzipCallback, BanksAFileWhenTheNextReportIsNotLarger) {
  ResetAll();
  gnTotalSize = 1000000;
  testing::internal::CaptureStdout();
  __UnzipCallback(500000);  // 50 %
  EXPECT_EQ(gnLastPercent, 10);
  __UnzipCallback(1000000);  // 100 %
  EXPECT_EQ(gnLastPercent, 20);
  __UnzipCallback(2048);  // next file: (1000000 + 2048) / 10000 = 100
  EXPECT_EQ(gnTotalBytesWritten, 1000000);
  EXPECT_EQ(gnLastBytesWritten, 2048);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "..\n");
}

TEST(UnzipCallback, ProgressAcrossFiles) {
  ResetAll();
  gnTotalSize = 10000;  // 100 bytes per percent
  testing::internal::CaptureStdout();
  __UnzipCallback(25);  // 0 %: the heading
  __UnzipCallback(2048);
  EXPECT_EQ(gnTotalBytesWritten, 0);  // a larger report: same file
  __UnzipCallback(5000);
  __UnzipCallback(2048);  // a new file banks 5000 (the 25 was never banked)
  EXPECT_EQ(gnTotalBytesWritten, 5000);
  __UnzipCallback(2048);  // equal counts as new: banks 2048
  EXPECT_EQ(gnTotalBytesWritten, 7048);
  EXPECT_EQ(gnLastPercent, (2048 + 7048) / 100 / 5);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nInitializing installation program....");
}

TEST(UnzipCallback, SmallTotalsDrawNothing) {
  for (int32_t total : {0, 1, 99}) {
    ResetAll();
    gnTotalSize = total;
    testing::internal::CaptureStdout();
    __UnzipCallback(50);
    __UnzipCallback(10);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(gnLastPercent, -1);
    EXPECT_EQ(gnLastBytesWritten, 0);  // returns before any bookkeeping
  }
}

TEST(FreeKiB, BlockSizesBelowAtAndAbove1KiB) {
  EXPECT_EQ(FreeKiB(4096, 250), 1000u);
  EXPECT_EQ(FreeKiB(512, 250), 125u);
  EXPECT_EQ(FreeKiB(1024, 250), 250u);
  EXPECT_EQ(FreeKiB(512, 251), 125u);   // truncates
  EXPECT_EQ(FreeKiB(1536, 10), 10u);    // 1536 / 1024 truncates to 1
  EXPECT_EQ(FreeKiB(300, 1000), 333u);  // 1024 / 300 = 3
  // 16 TiB free would wrap to 0 in 32 bits; it must still read as plenty.
  EXPECT_EQ(FreeKiB(4096, 4294967296ull), 17179869184ull);
  // Only a product beyond 64 bits saturates.
  EXPECT_EQ(FreeKiB(1ull << 40, 1ull << 40), UINT64_MAX);
}

class StagingFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetAll();
    dir_ = qvtest::MakeTempDir();
    CopyBounded(gaTempDir, kPathSize, dir_.c_str());
  }
  void TearDown() override { qvtest::RemoveTree(dir_); }
  std::string dir_;
};

TEST_F(StagingFiles, VersionLinks) {
  struct Case {
    const char *name, *link;
  } cases[] = {
      {"libx.so", nullptr},
      {"libgcc_s.so.1", nullptr},
      {"libicudata.so.22.0", "libicudata.so.22"},
      {"libkor.so.3.1.0", "libkor.so.3"},
      {"libstdc++.so.3.0.1", "libstdc++.so.3"},
      {"libx.so.1.2.3.4", "libx.so.1.2"},
      {"liby.so.1a.2", "liby.so.1a"},
      {"setup.ini", nullptr},
      {"zebrc", nullptr},
      {"a.1.2", "a.1"},
      {"v.x1.2.3", "v.x1.2"},
  };
  for (const Case& c : cases) {
    qvtest::WriteFile(dir_ + "/" + c.name, "x");
    makeSymLink(c.name);
  }
  std::vector<std::string> want;
  for (const Case& c : cases) {
    want.push_back(c.name);
    if (!c.link) continue;
    want.push_back(c.link);
    char target[4096] = "";
    ssize_t n = readlink((dir_ + "/" + c.link).c_str(), target, sizeof target - 1);
    ASSERT_GT(n, 0) << c.link;
    target[n] = '\0';
    EXPECT_EQ(std::string(target), dir_ + "/" + c.name);
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(qvtest::ListDir(dir_), want);
  // A name that already exists is left as it is.
  qvtest::WriteFile(dir_ + "/libz.so.4", "real");
  qvtest::WriteFile(dir_ + "/libz.so.4.5", "x");
  makeSymLink("libz.so.4.5");
  EXPECT_EQ(qvtest::ReadFile(dir_ + "/libz.so.4"), "real");
  EXPECT_EQ(qvtest::ModeOf(dir_ + "/libz.so.4") & 0170000, 0u);
}

TEST_F(StagingFiles, SetupIniAndZebrcByteForByte) {
  CopyBounded(gaProgramPath, kPathSize, "/opt/inst/setup.bin");
  CopyBounded(gaProgramDir, kPathSize, "/opt/inst");
  nSetupSize = 85564;
  WriteSetupIni(true);
  EXPECT_EQ(qvtest::ReadFile(dir_ + "/setup.ini"),
            "[source]\npath=/opt/inst/setup.bin\nbig=1\noffset=85564\n");
  WriteSetupIni(false);  // replaces the file
  EXPECT_EQ(qvtest::ReadFile(dir_ + "/setup.ini"), "[source]\npath=/opt/inst\n");
  WriteZebrc(false);
  std::string zebrc = qvtest::ReadFile(dir_ + "/zebrc");
  EXPECT_EQ(zebrc, "[bootstrap]\nZEB_TYPES = types.rdb\nZEB_SERVICES = setup_services.rdb");
  EXPECT_EQ(zebrc.size(), 67u);
  WriteZebrc(true);
  zebrc = qvtest::ReadFile(dir_ + "/zebrc");
  EXPECT_EQ(zebrc, "[bootstrap]\nZEB_TYPES = types.rdb\nZEB_SERVICES = services.rdb");
  EXPECT_EQ(zebrc.size(), 61u);
}

}  // namespace
