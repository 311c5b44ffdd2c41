// Faults caught: an installation set split into volumes not staged
// completely (a member crossing from one volume into the next cut or
// misread), and a missing volume not reported with its name before
// anything is staged.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/launcher/harness.h"

namespace {

using namespace qvtest;

class Volumes : public InstallSetTest {
 protected:
  void SetUp() override {
    InstallSetTest::SetUp();
    const std::string& dir = setDir_;
    std::vector<std::string> members = WriteStandardArchives(dir);
    // Volume 0 holds the image, the directory and 3000 bytes of data, so
    // f0_001 and f0_002 lie in it and the setup program's archive f0_003
    // runs on into volume 1.
    size_t f1 = ReadFile(members[0]).size(), f2 = ReadFile(members[1]).size();
    ASSERT_LT(f1 + f2, 3000u);
    size_t directory = 8 + 4 * (8 + 7);
    size_t volume = ReadFile(SETUP_BIN).size() + directory + 3000;
    set_.exe = set_.inst + "/setup.bin";
    InstallBigLauncher(set_, members, {"--volume-size", std::to_string(volume)});
    set_.exe = set_.inst + "/setup-000.bin";
    std::vector<std::string> want = {"setup-000.bin", "setup-001.bin"};
    ASSERT_EQ(ListDir(set_.inst), want);
    for (const std::string& v : want) chmod((set_.inst + "/" + v).c_str(), 0755);
  }
};

TEST_F(Volumes, AMemberCrossingTheBoundaryIsStagedWhole) {
  RunResult r = RunLauncher(set_, {"-r", "-dontdeletetemp"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ReadFile(set_.Staging() + "/setup") == ReadFile(DEMO_SETUP_BIN));
  EXPECT_NE(r.out.find("setup: argv[0]=" + set_.Launcher() + "\n"), std::string::npos) << r.out;
}

TEST_F(Volumes, AMissingVolumeIsNamed) {
  RemoveTree(set_.inst + "/setup-001.bin");
  RunResult r = RunLauncher(set_, {"-r"});
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, GlibcLine());
  EXPECT_EQ(r.err, "\nfile not found '" + set_.inst +
                       "/setup-001.bin'\n\nerror: One or more files are missing! Please ensure "
                       "that all necessary files are present.\n\n");
  EXPECT_EQ(ListDir(set_.tmp), std::vector<std::string>{});
}

}  // namespace
