// Faults caught: an installer option that reaches a setup program or starts
// one, makes a staging directory, needs X, the host checks or the relaunch;
// an argument that begins with "--installer-" but names none of them, or one
// in company it cannot take, slipping through to a normal run instead of a
// usage error; the value of -patch taken for an installer option (it is the
// patch path, as before); and a help text that differs from the documented
// one. What the options find in the set is tested in tests/staging.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/launcher.h"
#include "tests/launcher/harness.h"

namespace {

using namespace qvtest;

// --- The option scan -----------------------------------------------------------

int InstallerOptionOf(std::vector<std::string> args) {
  ResetLauncherState();
  args.insert(args.begin(), "setup.bin");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ScanOptions(static_cast<int>(args.size()), argv.data());
  return gnInstallerOption;
}

TEST(InstallerOptionScan, FindsTheFirstOneThatIsNoOtherOptionsValue) {
  struct Case {
    std::vector<std::string> args;
    int index;
  } cases[] = {
      {{"--installer-list"}, 1},
      {{"-r", "--INSTALLER-List"}, 2},
      {{"--installer-bogus", "--installer-help"}, 1},
      {{"-patch", "--installer-help"}, 0},  // the patch path
      {{"-patch:--installer-help"}, 0},
      {{"-extract", "--installer-help"}, 2},  // -extract takes no value that begins with '-'
      {{"-display", "--installer-info"}, 2},  // nor does -display consume its own
      {{"-installer-help"}, 0},
      {{"--installer"}, 0},
      {{}, 0},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& a : c.args) label += a + " ";
    EXPECT_EQ(InstallerOptionOf(c.args), c.index) << label;
  }
}

// --- Whole runs ------------------------------------------------------------------

class InstallerOptions : public InstallSetTest {
 protected:
  void SetUp() override {
    InstallSetTest::SetUp();
    marker_ = set_.root + "/setup-ran";
    WriteZip(setDir_ + "/f0_001", {{"libkor.so.3.1.0", "runtime library stand-in\n"}});
    WriteZip(setDir_ + "/f0_002", {{"setup", "#!/bin/sh\necho ran >> " + marker_ + "\n", true}});
    archives_ = {setDir_ + "/f0_001", setDir_ + "/f0_002"};
  }

  void UseMode(const std::string& mode) {
    RemoveTree(set_.inst);
    MakeDir(set_.inst);
    if (mode == "big") {
      InstallBigLauncher(set_, archives_);
      return;
    }
    for (const std::string& a : archives_) CopyFileTo(a, set_.inst + a.substr(a.rfind('/')), 0644);
    InstallPlainLauncher(set_);
  }

  // The run left nothing behind and started no setup program.
  void ExpectNoTrace() {
    EXPECT_FALSE(Exists(marker_)) << "the setup program ran";
    EXPECT_EQ(ListDir(set_.tmp), std::vector<std::string>{});
  }

  std::string marker_;
  std::vector<std::string> archives_;
};

std::string HelpText(const std::string& self) {
  return "usage: " + self + " [OPTION...]\n"
         "Installs Quorvane: unpacks the installation set (appended to this file, or\n"
         "the f0_ archives beside it) into a staging directory under $TMP, else\n"
         "$TEMP, else /tmp, and runs its setup program with every argument given here.\n"
         "\n"
         "Options of the installation (the setup program sees them too; case does\n"
         "not matter):\n"
         "  -r, -r:FILE, -rsp1..., -rsp2...  unattended: no window, dots on the console\n"
         "  -display NAME                    the X display for the progress window\n"
         "  -extract [DIR]                   copy every member of an appended set into\n"
         "                                   DIR (default: the current directory), exit\n"
         "  -patch PATH, -patch:PATH         patch the installation at PATH\n"
         "  -dontdeletetemp                  keep the staging directory at the end\n"
         "\n"
         "Options of the installer itself (alone on the command line; no X, no setup\n"
         "program, no staging directory):\n"
         "  --installer-help                 this text\n"
         "  --installer-info                 mode, path, version, volumes, members, the\n"
         "                                   unpacked size and the archive with setup\n"
         "  --installer-list                 every file of the set: size, archive, name\n"
         "  --installer-check                every volume there and whole, every f0_\n"
         "                                   archive tested; status 0 when all is well\n"
         "  --installer-extract DIR          unpack the set's files into DIR (made when\n"
         "                                   missing), then exit\n"
         "\n"
         "Exit status: the setup program's; 255 for an error of the installer.\n";
}

TEST_F(InstallerOptions, HelpInEitherModeAndAnyCase) {
  for (const char* mode : {"big", "plain"}) {
    UseMode(mode);
    for (const char* option : {"--installer-help", "--INSTALLER-HELP", "--Installer-Help"}) {
      SCOPED_TRACE(std::string(mode) + " " + option);
      RunResult r = RunLauncher(set_, {option});
      EXPECT_TRUE(r.exited);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, HelpText(set_.Launcher()));
      EXPECT_EQ(r.err, "");
      ExpectNoTrace();
    }
  }
  // Started by a relative name, the text names the program as invoked.
  RunResult r = RunProgram(set_.Launcher(), {"./setup.bin", "--installer-help"}, LauncherEnv(set_.tmp), set_.inst);
  EXPECT_EQ(r.out, HelpText("./setup.bin"));
}

TEST_F(InstallerOptions, WhatIsNoneOfThemIsAUsageError) {
  UseMode("big");
  const std::string self = set_.Launcher();
  const std::string help = "; '" + self + " --installer-help' lists the options\n";
  auto unknown = [&](const std::string& arg) { return self + ": unknown installer option " + arg + help; };
  auto alone = [&](const std::string& option, const std::string& other) {
    return self + ": " + option + " stands alone on the command line, not with " + other + help;
  };
  const std::string noDir =
      self + ": --installer-extract needs a directory: " + self + " --installer-extract DIR\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--installer-bogus"}, unknown("--installer-bogus")},
      {{"--installer-"}, unknown("--installer-")},
      {{"--installer-helpme"}, unknown("--installer-helpme")},
      {{"--INSTALLER-EXTRAKT", "out"}, unknown("--INSTALLER-EXTRAKT")},
      {{"-r", "--installer-nothing"}, unknown("--installer-nothing")},
      {{"--installer-extract"}, noDir},
      {{"--installer-extract", ""}, noDir},
      {{"--installer-list", "extra"}, alone("--installer-list", "extra")},
      {{"--installer-info", "--installer-list"}, alone("--installer-info", "--installer-list")},
      {{"-r", "--installer-info"}, alone("--installer-info", "-r")},
      {{"-display", "--installer-check"}, alone("--installer-check", "-display")},
      {{"--installer-extract", "out", "-r"}, alone("--installer-extract", "-r")},
      {{"--installer-help", "-r:resp.txt"}, alone("--installer-help", "-r:resp.txt")},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& a : c.args) label += a + " ";
    SCOPED_TRACE(label);
    RunResult r = RunLauncher(set_, c.args);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(Exists(set_.inst + "/out"));
    ExpectNoTrace();
  }
}

// No X, no host checks (they print the glibc line), no relaunch: the answer
// is the same with any display and any library search path.
TEST_F(InstallerOptions, NeedNeitherXNorHostChecksNorTheRelaunch) {
  UseMode("big");
  RunResult first = RunLauncher(set_, {"--installer-info"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(first.out.find("glibc version"), std::string::npos);
  EXPECT_EQ(first.out.rfind("mode:             big\n", 0), 0u) << first.out;
  const std::vector<std::vector<std::string>> environments = {
      {"DISPLAY=:59999"}, {"LD_LIBRARY_PATH=/nowhere"}, {"LD_LIBRARY_PATH=."}, {"LD_LIBRARY_PATH="}};
  for (const std::vector<std::string>& env : environments) {
    SCOPED_TRACE(env[0]);
    RunResult r = RunLauncher(set_, {"--installer-info"}, env);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, first.out);
    EXPECT_EQ(r.err, "");
    ExpectNoTrace();
  }
}

// Everything else is as it was: an installer option as the value of -patch
// is the patch path, and the run installs.
TEST_F(InstallerOptions, AsTheValueOfPatchItIsThePatchPath) {
  UseMode("big");
  RunResult r = RunLauncher(set_, {"-r", "-patch", "--installer-help"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind(GlibcLine(), 0), 0u) << r.out;
  EXPECT_EQ(r.out.find("usage:"), std::string::npos);
  EXPECT_EQ(ReadFile(marker_), "ran\n");
  EXPECT_EQ(ListDir(set_.tmp), std::vector<std::string>{});
}

}  // namespace
