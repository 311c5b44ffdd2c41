// Fault caught: the relaunch puts "." first in LD_LIBRARY_PATH (for the
// setup program), and the relaunched launcher then loaded its own
// libraries from the user's current directory: a libXau.so.6 planted
// beside a downloaded installer ran its code in the launcher. The launcher
// must take its dependencies from the system's directories whatever
// LD_LIBRARY_PATH says. A program linked the ordinary way, run the same
// way, shows that the planted library would be loaded.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/launcher/harness.h"

namespace {

using namespace qvtest;

class OwnLibraries : public InstallSetTest {
 protected:
  void SetUp() override {
    InstallSetTest::SetUp();
    InstallBigLauncher(set_, WriteStandardArchives(setDir_));
    marker_ = set_.root + "/planted-ran";
  }
  std::vector<std::string> Env(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> env = LauncherEnv(set_.tmp, extra);
    SetEnv(&env, "QV_PLANTED_MARKER", marker_);
    return env;
  }
  std::string marker_;
};

// Libraries that the launcher loads through libX11 (libxcb needs them).
const char* const kPlantedNames[] = {"libXau.so.6", "libXdmcp.so.6"};

TEST_F(OwnLibraries, PlantedLibraryInTheCurrentDirectoryIsNeverLoaded) {
  for (const char* name : kPlantedNames) {
    SCOPED_TRACE(name);
    std::string planted = set_.inst + "/" + name;
    CopyFileTo(QV_PLANTED_LIBRARY, planted, 0755);

    // The control: an ordinary program loads it from ".".
    unlink(marker_.c_str());
    RunResult control =
        RunProgram(QV_PLAIN_X11_PROBE, {"probe"}, Env({"LD_LIBRARY_PATH=."}), set_.inst);
    ASSERT_EQ(control.status, 0) << control.err;
    ASSERT_EQ(ReadFile(marker_), "planted library loaded\n") << "the plant does not work here";

    // The launcher, from the directory that holds it, as a user starts a
    // download: once with the relaunch that puts "." in front, once with
    // "." there already.
    for (const char* path : {"", "LD_LIBRARY_PATH=.", "LD_LIBRARY_PATH=.:/usr/lib"}) {
      SCOPED_TRACE(*path ? path : "LD_LIBRARY_PATH unset");
      unlink(marker_.c_str());
      std::vector<std::string> extra;
      if (*path) extra.push_back(path);
      RunResult r = RunProgram(set_.Launcher(), {"./setup.bin", "-r"}, Env(extra), set_.inst);
      EXPECT_TRUE(r.exited);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      // The setup program still gets "." first.
      EXPECT_NE(r.out.find("setup: LD_LIBRARY_PATH=."), std::string::npos) << r.out;
      EXPECT_FALSE(Exists(marker_)) << "the launcher loaded the planted " << name;
    }
    unlink(planted.c_str());
  }
}

}  // namespace
