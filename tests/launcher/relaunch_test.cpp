// Faults caught: a library search path handed to the setup program without
// "." in front, a relaunch that drops or mangles the user's value (empty,
// relative, "." elsewhere in the list), a relaunch loop, and arguments not
// reaching the setup program unchanged. Observed through what the demo
// setup program prints.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/launcher/harness.h"

namespace {

using namespace qvtest;

std::string LineStartingWith(const std::string& text, const std::string& prefix) {
  size_t pos = text.find("\n" + prefix);
  if (pos == std::string::npos) return "<no " + prefix + " line>";
  size_t end = text.find('\n', pos + 1);
  return text.substr(pos + 1, end - pos - 1);
}

class RelaunchRun : public ::testing::Test {
 protected:
  void SetUp() override {
    set_ = MakeInstallSet();
    WriteStandardArchives(set_.inst);
    InstallPlainLauncher(set_);
  }
  void TearDown() override { RemoveTree(set_.root); }
  InstallSet set_;
};

TEST_F(RelaunchRun, EveryCaseOfTheSearchPathTable) {
  struct Case {
    std::optional<std::string> value;
    std::string seen;
  } cases[] = {
      {std::nullopt, "."},           // unset: relaunch with "."
      {".", "."},                    // no relaunch
      {".:/usr/lib", ".:/usr/lib"},  // no relaunch
      {".:", ".:"},                  // no relaunch
      {"./lib", ".:./lib"},
      {"", ".:"},  // set but empty
      {"/usr/lib:.", ".:/usr/lib:."},
      {"..", ".:.."},
  };
  for (const Case& c : cases) {
    std::vector<std::string> env = LauncherEnv(set_.tmp);
    if (c.value) SetEnv(&env, "LD_LIBRARY_PATH", *c.value);
    RunResult r = RunProgram(set_.Launcher(), {set_.Launcher(), "-r"}, env, set_.inst);
    SCOPED_TRACE(c.value ? "'" + *c.value + "'" : "unset");
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(LineStartingWith(r.out, "setup: LD_LIBRARY_PATH="), "setup: LD_LIBRARY_PATH=" + c.seen);
    // Whatever the path, the work is done once: one set of host-check
    // output and one run of the setup program.
    EXPECT_EQ(r.out.find(GlibcLine()), 0u);
    EXPECT_EQ(r.out.find(GlibcLine(), 1), std::string::npos);
    EXPECT_EQ(r.out.find("setup: argv[0]="), r.out.rfind("setup: argv[0]="));
  }
}

TEST_F(RelaunchRun, ArgumentsReachTheSetupProgramUnchanged) {
  RunResult r = RunLauncher(set_, {"-r", "-patch:", "-display", ":7", "-dontdeletetempx", "a b", ""});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string want = "setup: argv[0]=" + set_.Launcher() +
                     "\nsetup: argv[1]=-r\nsetup: argv[2]=-patch:\nsetup: argv[3]=-display\n"
                     "setup: argv[4]=:7\nsetup: argv[5]=-dontdeletetempx\nsetup: argv[6]=a b\n"
                     "setup: argv[7]=\nsetup: cwd=" +
                     set_.inst + "\n";
  EXPECT_NE(r.out.find(want), std::string::npos) << r.out;
}

TEST_F(RelaunchRun, RelativeInvocationKeepsArgvZeroAsGiven) {
  std::vector<std::string> env = LauncherEnv(set_.tmp);
  RunResult r = RunProgram(set_.Launcher(), {"./setup.bin", "-r"}, env, set_.inst);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("setup: argv[0]=./setup.bin\n"), std::string::npos) << r.out;
  // setup.ini names the directory found by the walk, not the relative name.
  EXPECT_NE(r.out.find("path=" + set_.inst + "\n"), std::string::npos) << r.out;
}

}  // namespace
