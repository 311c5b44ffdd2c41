// Faults caught: a wrong exit status handed back (the setup program's own
// status, 1 after a signal, 255 when it cannot be started), a staging
// directory left behind or removed against -dontdeletetemp, a working
// directory or KOR_PSPRINT not as the setup program expects, and the
// messages of the driver's own failures not byte for byte.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "tests/launcher/harness.h"

namespace {

using namespace qvtest;

class PhaseRun : public ::testing::Test {
 protected:
  void SetUp() override {
    set_ = MakeInstallSet();
    archives_ = WriteStandardArchives(set_.inst);
    InstallPlainLauncher(set_);
  }
  void TearDown() override { RemoveTree(set_.root); }
  InstallSet set_;
  std::vector<std::string> archives_;
};

TEST_F(PhaseRun, ExitStatusOfTheSetupProgramBecomesTheLaunchers) {
  struct Case {
    std::vector<std::string> env;
    int status;
  } cases[] = {{{}, 0}, {{"QV_DEMO_EXIT=3"}, 3}, {{"QV_DEMO_EXIT=255"}, 255},
               {{"QV_DEMO_KILL=1"}, 1}};  // killed by SIGKILL: 1
  for (const Case& c : cases) {
    RunResult r = RunLauncher(set_, {"-r"}, c.env);
    SCOPED_TRACE(c.env.empty() ? "plain" : c.env[0]);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("setup: cwd=" + set_.inst + "\n"), std::string::npos) << r.out;
    // The staging directory is gone in every case.
    EXPECT_EQ(ListDir(set_.tmp), std::vector<std::string>{});
  }
}

TEST_F(PhaseRun, MissingSetupProgramEndsWith255AfterCleanUp) {
  RemoveTree(archives_[2]);  // the archive holding "setup"
  RunResult r = RunLauncher(set_, {"-r"});
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "execv failed with file:" + set_.Staging() + "/setup with 2.\n");
  EXPECT_EQ(ListDir(set_.tmp), std::vector<std::string>{});
}

TEST_F(PhaseRun, DontDeleteTempKeepsTheStagingDirectory) {
  RunResult r = RunLauncher(set_, {"-r", "-dontdeletetemp"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, set_.Staging() + " will not delete.");
  EXPECT_EQ(ListDir(set_.tmp), std::vector<std::string>{"kx001.tmp"});
  std::vector<std::string> want = {"README.txt", "docs",  "libgcc_s.so.1", "libkor.so.3",
                                   "libkor.so.3.1.0", "setup", "setup.ini", "zebrc"};
  EXPECT_EQ(ListDir(set_.Staging()), want);
  EXPECT_EQ(ReadFile(set_.Staging() + "/docs/about.txt"), std::string(3000, 'a') + "\n");
}

TEST_F(PhaseRun, NestedStagingContentIsRemovedButLinkTargetsStay) {
  // A link inside the staging directory to a directory elsewhere: only the
  // link goes.
  std::string outside = set_.root + "/outside";
  MakeDir(outside);
  WriteFile(outside + "/keep.txt", "keep\n");
  ASSERT_EQ(symlink(outside.c_str(), (set_.inst + "/outlink").c_str()), 0);
  WriteZip(set_.inst + "/f0_005", {{"a/", ""}, {"a/b/", ""}, {"a/b/c/", ""},
                                   {"a/b/c/deep.txt", "deep\n"}, {"a/top.txt", "top\n"}});
  RunResult r = RunLauncher(set_, {"-r"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(StagedLine("a/b/c/deep.txt", "5 bytes")), std::string::npos) << r.out;
  EXPECT_EQ(ListDir(set_.tmp), std::vector<std::string>{});
  EXPECT_EQ(ReadFile(outside + "/keep.txt"), "keep\n");
}

TEST_F(PhaseRun, PrintDirectoryIsHandedOverAsKorPsprint) {
  RunResult r = RunLauncher(set_, {"-r"});
  EXPECT_NE(r.out.find("setup: KOR_PSPRINT=(unset)\n"), std::string::npos) << r.out;
  WriteZip(set_.inst + "/f0_005", {{"psprint/", ""}, {"psprint/psprint.conf", "[ps]\n"}});
  r = RunLauncher(set_, {"-r"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("setup: KOR_PSPRINT=" + set_.Staging() + "/psprint\n"), std::string::npos)
      << r.out;
}

TEST_F(PhaseRun, OwnPathThatCannotBeBuiltEndsWith255) {
  RunResult r = RunProgram(set_.Launcher(), {"nodir/setup.bin", "-r"}, LauncherEnv(set_.tmp), set_.inst);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "nodir/setup.bin: absolute programpath cannot be found.\n");
}

TEST_F(PhaseRun, WithoutDisplayOrResponseFileTheXConnectionFails) {
  RunResult r = RunLauncher(set_, {});
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, GlibcLine());
  const std::string hint = set_.Launcher() + ": without X, install unattended with -r or -r:FILE, or set DISPLAY; see " +
                           set_.Launcher() + " --installer-help\n";
  EXPECT_EQ(r.err, set_.Launcher() + ": cannot connect to X server \n" + hint);
  EXPECT_EQ(ListDir(set_.tmp), std::vector<std::string>{});
  // A display given with -display is the one named in the message.
  r = RunLauncher(set_, {"-display", ":999"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, set_.Launcher() + ": cannot connect to X server :999\n" + hint);
  EXPECT_EQ(ListDir(set_.tmp), std::vector<std::string>{});
}

// The whole run with the progress window in a real X server: the phase
// events travel through the server and the run ends as in console mode.
TEST_F(PhaseRun, UnderXvfbTheRunCompletes) {
  std::string reason = XvfbUnavailableReason();
  if (!reason.empty()) GTEST_SKIP() << reason;
  XvfbServer xvfb;
  if (!StartXvfb(&xvfb, MiscFontDir())) GTEST_SKIP() << "Xvfb did not start";
  const std::string& display = xvfb.name;
  // Through the environment, and through -display without DISPLAY set.
  RunResult viaEnv = RunLauncher(set_, {}, {"DISPLAY=" + display});
  RunResult viaOption = RunLauncher(set_, {"-display", display});
  StopXvfb(&xvfb);
  for (const RunResult& r : {viaEnv, viaOption}) {
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0) << r.err;
    // No console progress with the window: the setup program's output
    // follows the host check's line directly.
    EXPECT_EQ(r.out.find(GlibcLine() + "setup: argv[0]=" + set_.Launcher() + "\n"), 0u) << r.out;
    EXPECT_EQ(ListDir(set_.tmp), std::vector<std::string>{});
  }
}

}  // namespace

namespace {

using namespace qvtest;

// Faults caught: a staging directory that cannot be made reported wrongly
// or not at all (the run must end with 255 before unpacking anything).
class StagingDirRun : public PhaseRun {};

TEST_F(StagingDirRun, TempDirectoryThatCannotHoldIt) {
  RunResult r = RunLauncher(set_, {"-r"}, {"TMP=" + set_.root + "/missing"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, GlibcLine());
  EXPECT_EQ(r.err, set_.Launcher() + ": could not create temporary directory (" + set_.root +
                       "/missing/kx001.tmp)\n");
}

TEST_F(StagingDirRun, NoFreeName) {
  for (unsigned i = 1; i <= 17575; ++i) {
    char name[32];
    snprintf(name, sizeof name, "/kx%03u.tmp", i);
    WriteFile(set_.tmp + name, "");
  }
  RunResult r = RunLauncher(set_, {"-r"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, GlibcLine());
  EXPECT_EQ(r.err, set_.Launcher() + ": cannot find temppath!\n");
}

}  // namespace
