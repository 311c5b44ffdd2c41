// Faults caught: -extract writing somewhere else than the current or the
// given directory, creating a staging directory or running the setup
// program, "setup" not made executable, a missing target not refused, a
// member that could not be written reported as success (or stopping the
// other members), and an empty last member reported as not written.
#include <gtest/gtest.h>

#include <string>

#include "tests/launcher/harness.h"

namespace {

using namespace qvtest;

class Extract : public InstallSetTest {
 protected:
  void SetUp() override {
    InstallSetTest::SetUp();
    const std::string& dir = setDir_;
    members_ = WriteStandardArchives(dir);
    // A plain member named "setup" too, which extraction makes executable.
    WriteFile(dir + "/setup", "#!/bin/sh\n", 0600);
    WriteFile(dir + "/README", "read me\n", 0600);
    members_.push_back(dir + "/setup");
    members_.push_back(dir + "/README");
    InstallBigLauncher(set_, members_);
    out_ = set_.root + "/out";
    MakeDir(out_);
  }
  void ExpectAllMembersIn(const std::string& dir) {
    std::vector<std::string> want = {"README", "f0_001", "f0_002", "f0_003", "f0_004", "setup"};
    EXPECT_EQ(ListDir(dir), want);
    for (const std::string& m : members_) {
      std::string name = m.substr(m.rfind('/') + 1);
      EXPECT_TRUE(ReadFile(dir + "/" + name) == ReadFile(m)) << name;
    }
    EXPECT_EQ(ModeOf(dir + "/setup"), 0775u);
  }
  std::vector<std::string> members_;
  std::string out_;
};

TEST_F(Extract, IntoTheCurrentDirectory) {
  RunResult r = RunLauncher(set_, {"-extract", "-r"}, {}, out_);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, GlibcLine());
  EXPECT_EQ(r.err, " extracting files please wait...\n");
  ExpectAllMembersIn(out_);
  EXPECT_EQ(ListDir(set_.tmp), std::vector<std::string>{});
}

TEST_F(Extract, IntoAGivenDirectory) {
  RunResult r = RunLauncher(set_, {"-EXTRACT", out_, "-r"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, GlibcLine());
  EXPECT_EQ(r.err, " extracting files please wait...\n");
  ExpectAllMembersIn(out_);
  EXPECT_EQ(ListDir(set_.inst), std::vector<std::string>{"setup.bin"});
}

TEST_F(Extract, MissingTargetIsRefused) {
  RunResult r = RunLauncher(set_, {"-extract", set_.root + "/nonexistent", "-r"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, GlibcLine());
  EXPECT_EQ(r.err, set_.Launcher() + ": could not change directory (" + set_.root +
                       "/nonexistent)\n");
}

TEST_F(Extract, AMemberThatCannotBeWrittenFailsTheRunButNotTheOthers) {
  MakeDir(out_ + "/f0_002");  // a directory where the member should go
  MakeDir(out_ + "/README");
  RunResult r = RunLauncher(set_, {"-extract", out_, "-rsp2"});
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, " extracting files please wait...\n" + set_.Launcher() +
                       ": cannot extract f0_002\n" + set_.Launcher() + ": cannot extract README\n");
  for (const char* name : {"f0_001", "f0_003", "f0_004"})
    EXPECT_TRUE(ReadFile(out_ + "/" + name) == ReadFile(set_.root + "/set/" + name)) << name;
  EXPECT_EQ(ModeOf(out_ + "/setup"), 0775u);
}

// A member of size 0 at the end of the set starts where the launcher file
// ends; it was once looked for in a volume past the end and reported as
// "cannot extract" with status 255, although it had been written.
class ExtractLastMember : public InstallSetTest {};

TEST_F(ExtractLastMember, AnEmptyOneIsExtracted) {
  std::vector<std::string> members = WriteStandardArchives(setDir_);
  WriteFile(setDir_ + "/EMPTY.txt", "");
  members.push_back(setDir_ + "/EMPTY.txt");
  InstallBigLauncher(set_, members);
  std::string out = set_.root + "/out";
  MakeDir(out);
  RunResult r = RunLauncher(set_, {"-extract", out, "-r"});
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, " extracting files please wait...\n");
  EXPECT_EQ(ListDir(out),
            (std::vector<std::string>{"EMPTY.txt", "f0_001", "f0_002", "f0_003", "f0_004"}));
  EXPECT_EQ(FileSize(out + "/EMPTY.txt"), 0);
}

}  // namespace
