// Faults caught, in whole runs of the built launcher: a staged tree of many
// directories not removed whole when several workers remove it, and a
// launcher whose program file is still busy after the launcher has ended
// (a process that ran several threads on several cores can keep it so for
// a tenth of a second), so that rewriting the installer right after a run
// fails with "Text file busy".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tests/launcher/harness.h"

namespace {

using namespace qvtest;

class RemovalRun : public InstallSetTest {};

TEST_F(RemovalRun, AManyFolderSetGoesAndTheLauncherCanBeRewrittenAtOnce) {
  WriteStandardArchives(set_.inst);
  std::vector<ZipMember> tree;
  for (int d = 0; d < 30; ++d)
    for (int f = 0; f < 4; ++f)
      tree.push_back({"tree/d" + std::to_string(d) + "/s" + std::to_string(f % 2) + "/f" +
                          std::to_string(f),
                      "data\n"});
  WriteZip(set_.inst + "/f0_010", tree);
  InstallPlainLauncher(set_);
  for (const char* jobs : {"QV_JOBS=8", "QV_JOBS=1"}) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(std::string(jobs) + " round " + std::to_string(round));
      RunResult r = RunLauncher(set_, {"-r"}, {jobs});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(ListDir(set_.tmp), std::vector<std::string>{});
      int fd = open(set_.Launcher().c_str(), O_WRONLY);
      EXPECT_GE(fd, 0) << strerror(errno);
      if (fd >= 0) close(fd);
    }
  }
}

}  // namespace
