// Fault caught: a launcher started with standard input, output or error
// closed (from a service, a cron job, "setup.bin <&-") hands the closed
// numbers to its own opens: the first archive opened becomes descriptor 0,
// which counts as a failed open, and a message meant for standard error
// would be written into a staged file. Every such start must install the
// set as an ordinary one does.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/launcher/harness.h"

namespace {

using namespace qvtest;

class ClosedDescriptors : public InstallSetTest {};

TEST_F(ClosedDescriptors, EveryCombinationInstallsTheSet) {
  std::vector<std::string> archives = WriteStandardArchives(setDir_);
  const std::vector<std::vector<int>> cases = {{0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}, {0, 1, 2}};
  for (const char* mode : {"big", "plain"}) {
    if (std::string(mode) == "big") {
      InstallBigLauncher(set_, archives);
    } else {
      RemoveTree(set_.Launcher());
      for (const std::string& a : archives)
        CopyFileTo(a, set_.inst + "/" + a.substr(a.rfind('/') + 1), 0644);
      InstallPlainLauncher(set_);
    }
    for (const std::vector<int>& closed : cases) {
      std::string label = std::string(mode) + " without";
      for (int fd : closed) label += " " + std::to_string(fd);
      SCOPED_TRACE(label);
      std::string target = set_.root + "/installed";
      RemoveTree(target);
      SpawnOptions options;
      options.closed = closed;
      RunResult r = RunProgramWith(set_.Launcher(),
                                   {set_.Launcher(), "-r", "--install-dir", target},
                                   LauncherEnv(set_.tmp), set_.inst, options);
      EXPECT_TRUE(r.exited);
      EXPECT_EQ(r.status, 0) << r.err;
      bool outOpen = std::find(closed.begin(), closed.end(), 1) == closed.end();
      if (outOpen)
        EXPECT_NE(r.out.find("setup: installed 4 files into " + target + "\n"), std::string::npos)
            << r.out;
      else
        EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(ReadFile(target + "/README.txt"), "Demo product.\n");
      EXPECT_TRUE(ReadFile(target + "/docs/about.txt") == std::string(3000, 'a') + "\n");
      EXPECT_EQ(ReadFile(target + "/libgcc_s.so.1"), "support library stand-in\n");
      EXPECT_EQ(ReadFile(target + "/libkor.so.3.1.0"), "runtime library stand-in\n");
      EXPECT_EQ(ListDir(set_.tmp), std::vector<std::string>{});
    }
  }
}

}  // namespace
