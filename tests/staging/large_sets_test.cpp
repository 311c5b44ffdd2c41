// Faults caught in whole runs with a set that unpacks to more than 4 GiB:
// the space need kept in 32 bits wrapped to a few MiB, so that the check
// passed on a file system far too small and the unpacking then filled it
// (ending at the engine's disk-full question) instead of refusing at once.
// The files are zeros, so the archives stay small; the refusal comes before
// anything of pass 2 is written. A private tmpfs tells the free space, so
// the test needs root and is skipped otherwise.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/launcher/harness.h"

namespace {

using namespace qvtest;

class LargeSet : public InstallSetTest {
 protected:
  std::string Full() const {
    return set_.Launcher() + ": The temporary directory is full. (" + set_.Staging() + ")\n";
  }
};

// 1536 + 1536 + 1024 + 1 MiB: 1 MiB past 4 GiB, where a 32-bit need asked
// for a few MiB with the reserve and the standard set.
TEST_F(LargeSet, ASetPast4GiBIsRefusedOnASmallFileSystem) {
  TmpfsMount tmpfs(set_.tmp, 32u << 20);
  if (!tmpfs.mounted) GTEST_SKIP() << tmpfs.error;
  std::vector<std::string> archives = WriteStandardArchives(setDir_);
  const uint32_t chunks[] = {96, 96, 64};
  for (int i = 0; i < 3; ++i) {
    archives.push_back(setDir_ + "/f0_00" + std::to_string(5 + i));
    std::string name = "zeros" + std::to_string(i) + ".dat";
    WriteFile(archives.back(), BuildZip({ZerosEntry(name, chunks[i])}));
  }
  WriteZip(setDir_ + "/f0_008", {{"one-mib.dat", std::string(1 << 20, '\0'), true}});
  archives.push_back(setDir_ + "/f0_008");
  struct Mode {
    const char* what;
    bool big;
  } modes[] = {{"plain mode", false}, {"big mode", true}};
  for (const Mode& m : modes) {
    SCOPED_TRACE(m.what);
    if (m.big) {
      // The engine test of qvpack would decode all 4 GiB.
      InstallBigLauncher(set_, archives, {"--no-check"});
    } else {
      for (const std::string& a : archives) CopyFileTo(a, set_.inst + a.substr(a.rfind('/')), 0644);
      InstallPlainLauncher(set_);
    }
    RunResult r = RunLauncher(set_, {"-r"});
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, Full());
    // Refused before pass 2: no progress at all.
    EXPECT_EQ(r.out, GlibcLine());
    EXPECT_EQ(ListDir(set_.tmp), std::vector<std::string>{});
    RemoveTree(set_.inst);
    MakeDir(set_.inst);
  }
}

}  // namespace
