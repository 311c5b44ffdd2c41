// Faults caught when the temporary directory fills up (a private tmpfs
// mounted by the test, so root only; skipped otherwise): a member that
// cannot be copied out of the launcher for lack of room reported as an
// unspecific copy failure instead of the full directory the user can do
// something about, and a staging directory left behind by that failure
// (three tries on a full tmpfs once left three).
#include <gtest/gtest.h>

#include <string>

#include "tests/robustness/support.h"

namespace {

using namespace qvtest;
using namespace qvrob;

class FullStaging : public InstallSetTest {
 protected:
  std::string Full() const {
    return set_.Launcher() + ": The temporary directory is full. (" + set_.Staging() + ")\n";
  }
};

// The second archive is 2 MiB of noise, stored: its copy out of the
// launcher, in pass 1 before anything is counted, overflows a 1 MiB tmpfs.
TEST_F(FullStaging, AMemberCopyWithoutRoomSaysTheDirectoryIsFull) {
  TmpfsMount tmpfs(set_.tmp, 1 << 20);  // detached before the fixture's TearDown
  if (!tmpfs.mounted) GTEST_SKIP() << tmpfs.error;
  std::vector<std::string> archives = WriteStandardArchives(setDir_);
  WriteFile(archives[1], BuildZip({StoredEntry("big.dat", Noise(2 << 20, 7))}));
  InstallBigLauncher(set_, archives);
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    RunResult r = RunLauncher(set_, {"-r"});
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, GlibcLine());
    EXPECT_EQ(r.err, Full());
    EXPECT_EQ(ListDir(set_.tmp), std::vector<std::string>{});
  }
  RunResult r = RunLauncher(set_, {"-r", "-dontdeletetemp"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, Full() + set_.Staging() + " will not delete.");
  EXPECT_EQ(ListDir(set_.Staging()), (std::vector<std::string>{"f0_002", "libkor.so.3.1.0"}));
}

}  // namespace
