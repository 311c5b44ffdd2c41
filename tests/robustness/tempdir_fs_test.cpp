// Faults caught with an unusual temporary directory: an empty TMP (the
// current directory) that breaks the run, and file systems (a private tmpfs
// mounted by the test, so root only; skipped otherwise):
// - mounted noexec: the launcher unpacks everything and only then fails to
//   start the setup program, instead of refusing at once with a message
//   that says what to do;
// - full during the second pass although the space check passed: the
//   engine's disk-full question, answered by an empty standard input, must
//   end the run with the unpack-failure message and status 255, the staging
//   directory removed, and no setup program started on a half-staged set;
// - a Ctrl-C at that question must not be swallowed by a read that restarts.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "tests/robustness/support.h"

namespace {

using namespace qvtest;
using namespace qvrob;

class TempFileSystem : public ::testing::Test {
 protected:
  void SetUp() override { set_ = MakeInstallSet(); }
  void TearDown() override {
    if (mounted_) Unmount(mount_);
    RemoveTree(set_.root);
  }
  // Mounts a tmpfs on set_.tmp (or another directory); skips the test when
  // that is not possible.
  bool Mount(const std::string& options, const std::string& dir = "") {
    mount_ = dir.empty() ? set_.tmp : dir;
    std::string why;
    mounted_ = MountTmpfs(mount_, options, &why);
    if (!mounted_) skipWhy_ = why;
    return mounted_;
  }

  InstallSet set_;
  std::string mount_, skipWhy_;
  bool mounted_ = false;
};

std::string NoExecMessage(const std::string& launcher, const std::string& tmp) {
  return launcher + ": programs cannot be run from the temporary directory " + tmp +
         " (mounted noexec); set TMP to another directory\n";
}

TEST_F(TempFileSystem, ANoexecTemporaryDirectoryIsRefusedBeforeAnythingIsUnpacked) {
  if (!Mount("size=8m,noexec")) GTEST_SKIP() << skipWhy_;
  WriteStandardArchives(set_.inst);
  InstallPlainLauncher(set_);
  struct Case {
    std::string tmp, cwd, shown;
  } cases[] = {
      {set_.tmp, "", set_.tmp},
      {set_.tmp + "/", "", set_.tmp + "/"},
      // An empty TMP puts the staging directory into the current directory,
      // which is then the one that is checked.
      {"", set_.tmp, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("TMP=" + c.tmp);
    RunResult r = RunLauncher(set_, {"-r"}, {"TMP=" + c.tmp}, c.cwd);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, GlibcLine());
    EXPECT_EQ(r.err, NoExecMessage(set_.Launcher(), c.shown));
    EXPECT_EQ(ListDir(set_.tmp), std::vector<std::string>{});
  }
}

TEST_F(TempFileSystem, TheSameSetRunsFromAnExecutableTmpfs) {
  if (!Mount("size=8m")) GTEST_SKIP() << skipWhy_;
  WriteStandardArchives(set_.inst);
  InstallPlainLauncher(set_);
  RunResult r = RunLauncher(set_, {"-r"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("setup: staging=" + set_.Staging() + "\n"), std::string::npos) << r.out;
  EXPECT_EQ(ListDir(set_.tmp), std::vector<std::string>{});
}

// An empty TMP puts the staging directory into the current directory under
// a relative name; the run changes to the launcher's directory to start the
// setup program, so a relative name then points elsewhere: the setup program
// was not found and the staging directory stayed.
TEST_F(TempFileSystem, AnEmptyTmpStagesInTheCurrentDirectoryAndCleansUp) {
  WriteStandardArchives(set_.inst);
  InstallPlainLauncher(set_);
  std::string work = set_.root + "/work";
  MakeDir(work);
  RunResult r = RunLauncher(set_, {"-r"}, {"TMP="}, work);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("setup: staging=" + work + "/kx001.tmp\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("setup: cwd=" + set_.inst + "\n"), std::string::npos) << r.out;
  EXPECT_EQ(ListDir(work), std::vector<std::string>{});
}

// A member whose directory lists 1000 bytes but whose deflated data
// unpacks to 8 MiB: the space check counts the listed size and passes, the
// unpacking then fills the 2 MiB file system. Filling it from the test
// instead would race with the launcher.
class FullTempFileSystem : public TempFileSystem {
 protected:
  static constexpr size_t kRealSize = 8u << 20;
  bool Prepare() {
    if (!Mount("size=2m")) return false;
    ZipEntry m = DeflatedEntry("big.dat", std::string(kRealSize, 'x'), 9);
    m.uncompressed_size = 1000;
    WriteFile(set_.inst + "/f0_001", BuildZip({m}));
    WriteZip(set_.inst + "/f0_002", {{"setup", "#!/bin/sh\necho setup ran\n"}});
    InstallPlainLauncher(set_);
    return true;
  }
  std::string Question() const { return "big.dat:  write error (disk full?).  Continue? (y/n/^C) "; }
};

TEST_F(FullTempFileSystem, TheDiskFullQuestionWithoutAnAnswerEndsTheRun) {
  if (!Prepare()) GTEST_SKIP() << skipWhy_;
  RunResult r = RunLauncher(set_, {"-r"});
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, Question() + "\n" + set_.Launcher() + ": cannot unpack " + set_.inst +
                       "/f0_001 (error 504: disk full, stopped)\n");
  ASSERT_EQ(r.out.compare(0, GlibcLine().size(), GlibcLine()), 0) << r.out;
  EXPECT_TRUE(IsProgressSoFar(r.out.substr(GlibcLine().size()))) << r.out;
  EXPECT_EQ(ListDir(set_.tmp), std::vector<std::string>{});
}

TEST_F(FullTempFileSystem, CtrlCAtTheDiskFullQuestionCleansUp) {
  if (!Prepare()) GTEST_SKIP() << skipWhy_;
  // Standard input stays open, so the question really waits for an answer.
  StartOptions options;
  options.stdinPipe = true;
  Running run = StartLauncher(set_, {"-r"}, {}, "", options);
  ASSERT_TRUE(WaitFor(run, [&] { return ErrSoFar(run) == Question(); })) << ErrSoFar(run);
  ASSERT_TRUE(WaitFor(run, [&] { return BlockedReadingStdin(run); }));
  kill(run.pid, SIGINT);
  RunResult r = Finish(run);
  EXPECT_TRUE(r.exited) << "ended by signal " << r.signal;
  EXPECT_EQ(r.status, 128 + SIGINT);
  EXPECT_EQ(r.err, Question());
  EXPECT_EQ(ListDir(set_.tmp), std::vector<std::string>{});
}

}  // namespace
