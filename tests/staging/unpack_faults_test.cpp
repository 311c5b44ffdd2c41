// Faults caught: a broken installation set that the unpack passes pass
// over, so that the setup program runs on an incomplete staging directory
// (an archive the engine cannot read, a member that cannot be copied out of
// the launcher), the staging directory left behind after such a failure,
// and an exit status other than 255.
#include <gtest/gtest.h>

#include <string>

#include "tests/launcher/harness.h"

namespace {

using namespace qvtest;

class UnpackFaults : public InstallSetTest {};

TEST_F(UnpackFaults, AnArchiveTheEngineCannotReadStopsTheRun) {
  WriteStandardArchives(set_.inst);
  WriteFile(set_.inst + "/f0_005", "this is not a ZIP archive, just text\n");
  InstallPlainLauncher(set_);
  RunResult r = RunLauncher(set_, {"-r"});
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 255);
  // The engine's own report (which never ends in a line feed) comes first,
  // the launcher's starts on a line of its own; the archive is named as the
  // pass names it, with its full path.
  EXPECT_EQ(r.err, "File:  " + set_.inst +
                       "/f0_005     End-of-central-directory signature not found.  Either this "
                       "file is not     a zipfile, or it constitutes one disk of a multi-part "
                       "archive.  In the     latter case the central directory and zipfile "
                       "comment will be found on     the last disk(s) of this archive.\n" +
                       set_.Launcher() + ": cannot unpack " + set_.inst + "/f0_005 (error 2: error in the archive or an entry)\n");
  EXPECT_EQ(r.out.find("setup: "), std::string::npos) << "the setup program ran";
  EXPECT_EQ(ListDir(set_.tmp), std::vector<std::string>{});
}

TEST_F(UnpackFaults, ADamagedMemberStopsTheRunInBigMode) {
  std::vector<std::string> archives = WriteStandardArchives(setDir_);
  // Flip one byte of the stored README's data: the listing still works,
  // the CRC check of the unpacking does not.
  std::string zip = ReadFile(archives[3]);
  size_t at = zip.find("Demo product.");
  ASSERT_NE(at, std::string::npos);
  zip[at] = 'd';
  WriteFile(archives[3], zip);
  InstallBigLauncher(set_, archives, {"--no-check"});  // qvpack would refuse the damaged set
  RunResult r = RunLauncher(set_, {"-r", "-dontdeletetemp"});
  EXPECT_EQ(r.status, 255);
  // A CRC error (103); with -dontdeletetemp the removal says it keeps the
  // directory.
  EXPECT_EQ(r.err, set_.Launcher() + ": cannot unpack f0_004 (error 103: an entry's crc does not match)\n" + set_.Staging() +
                       " will not delete.");
  EXPECT_EQ(r.out.find("setup: "), std::string::npos);
}

TEST_F(UnpackFaults, AMemberThatCannotBeCopiedOutStopsTheRun) {
  std::vector<std::string> archives = WriteStandardArchives(setDir_);
  // Unpacked in pass 2, the first archive leaves a directory named like
  // the next one, so that copying f0_002 out of the launcher fails.
  WriteZip(archives[0], {{"libkor.so.3.1.0", "runtime\n"}, {"f0_002/", ""}, {"f0_002/x", "x"}});
  InstallBigLauncher(set_, archives);
  RunResult r = RunLauncher(set_, {"-r"});
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out.find("setup: "), std::string::npos);
  EXPECT_EQ(r.err, set_.Launcher() + ": cannot copy f0_002 out of " + set_.Launcher() + "\n");
  EXPECT_EQ(ListDir(set_.tmp), std::vector<std::string>{});
}

}  // namespace
