// Shared helpers for the tests that run the built launcher: an installation
// set of its own per test, ZIP fixtures, packing with the project's qvpack,
// and runs of the launcher with a minimal environment (the general helpers
// come from tests/support).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tests/support/test_support.h"

namespace qvtest {

struct ZipMember {
  std::string name;
  std::string data;
  bool deflate = false;
};
// A ZIP archive of the given members, made here with zlib, with a fixed time
// stamp; a name ending in '/' is a directory entry.
void WriteZip(const std::string& path, const std::vector<ZipMember>& members);

// A minimal environment for launcher runs: PATH, and TMP pointing at tmp;
// then the "NAME=value" entries of extra, each replacing one of the same name.
std::vector<std::string> LauncherEnv(const std::string& tmp,
                                     const std::vector<std::string>& extra = {});

// Runs the project's packaging tool; fails the test when it fails.
void Qvpack(const std::vector<std::string>& args);

// The line the host check prints on every run.
std::string GlibcLine();

}  // namespace qvtest

namespace qvtest {

// A launcher test's own world: root/inst holds the launcher (and in plain
// mode the archives), root/tmp is the TMP of the run, so the staging
// directory is root/tmp/kx001.tmp.
struct InstallSet {
  std::string root, inst, tmp;
  std::string exe;  // the launcher to start when not inst/setup.bin
  std::string Launcher() const { return exe.empty() ? inst + "/setup.bin" : exe; }
  std::string Staging() const { return tmp + "/kx001.tmp"; }
};
InstallSet MakeInstallSet();

// The demo setup program, the runtime library, a support library and two
// product files, as four archives in dir (names f0_001 to f0_004); returns
// their paths in directory order.
std::vector<std::string> WriteStandardArchives(const std::string& dir);
// The plain launcher image as set.Launcher().
void InstallPlainLauncher(const InstallSet& set);
// A big-mode launcher made by qvpack from the given member files.
void InstallBigLauncher(const InstallSet& set, const std::vector<std::string>& members,
                        const std::vector<std::string>& extra_qvpack_args = {});

// Runs the set's launcher in its inst directory (or cwd) with the given
// arguments after argv[0] (the launcher's absolute path) and the minimal
// environment plus `env`.
RunResult RunLauncher(const InstallSet& set, const std::vector<std::string>& args,
                      const std::vector<std::string>& env = {}, const std::string& cwd = "");

// What the demo setup program prints about a staged file.
std::string StagedLine(const std::string& name, const std::string& what);
std::string DemoSetupSize();

// A fixture with an installation set of its own and an empty folder
// root/set (setDir_) for the files a test packs or installs.
class InstallSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_ = MakeInstallSet();
    setDir_ = set_.root + "/set";
    MakeDir(setDir_);
  }
  void TearDown() override { RemoveTree(set_.root); }
  InstallSet set_;
  std::string setDir_;
};

}  // namespace qvtest
