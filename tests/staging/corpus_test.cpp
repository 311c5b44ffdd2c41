// Faults caught with archives made by other tools (used in place from the
// shared corpus): an installation set of real-world archives not staged
// completely, and one holding an entry the engine cannot decode (so that
// the staged copy would be wrong) passed over instead of stopping the run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/launcher/harness.h"

namespace {

using namespace qvtest;

class CorpusSet : public ::testing::Test {
 protected:
  void SetUp() override {
    corpus_ = QV_CORPUS_DIR;
    if (access((corpus_ + "/README.md").c_str(), R_OK) != 0)
      GTEST_SKIP() << "no corpus at " << corpus_;
    set_ = MakeInstallSet();
    InstallPlainLauncher(set_);
    WriteZip(set_.inst + "/f0_000", {{"setup", ReadFile(DEMO_SETUP_BIN), true}});
  }
  void TearDown() override {
    if (!set_.root.empty()) RemoveTree(set_.root);
  }
  // The set names the archive as an "f0_" file beside the launcher.
  void Link(const std::string& corpus_name, const std::string& set_name) {
    ASSERT_EQ(symlink((corpus_ + "/" + corpus_name).c_str(), (set_.inst + "/" + set_name).c_str()),
              0);
  }
  std::string corpus_;
  InstallSet set_;
};

TEST_F(CorpusSet, ArchivesOfOtherToolsAreStagedWhole) {
  Link("imploding-8Kdict-3trees.zip", "f0_001");
  Link("mixed.zip", "f0_002");
  Link("ordertest.zip", "f0_003");
  Link("test-winzip.zip", "f0_004");
  RunResult r = RunLauncher(set_, {"-r", "-dontdeletetemp"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Names from a FAT host arrive in lower case.
  EXPECT_EQ(ReadFile(set_.Staging() + "/license.txt").size(), 11560u);
  EXPECT_TRUE(ReadFile(set_.Staging() + "/inflated.txt") == ReadFile(set_.Staging() + "/stored.txt"));
  EXPECT_EQ(ReadFile(set_.Staging() + "/stored.txt").size(), 48891u);
  EXPECT_NE(r.out.find("setup: staged src/main/java/org/apache/commons/compress/archivers/zip/"
                       "ZipFile.java (26101 bytes)\n"),
            std::string::npos)
      << r.out;
}

TEST_F(CorpusSet, AnEntryThatCannotBeDecodedStopsTheRun) {
  Link("SHRUNK.ZIP", "f0_001");
  RunResult r = RunLauncher(set_, {"-r"});
  EXPECT_EQ(r.status, 255);
  // Its shrunk entries leave empty files with a bad CRC (103).
  EXPECT_EQ(r.err,
            set_.Launcher() + ": cannot unpack " + set_.inst + "/f0_001 (error 103: an entry's crc does not match)\n");
  EXPECT_EQ(r.out.find("setup: "), std::string::npos);
  EXPECT_EQ(ListDir(set_.tmp), std::vector<std::string>{});
}

}  // namespace
