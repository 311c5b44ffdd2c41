// Faults caught: a big-mode installer that was cut short in a download or
// a copy, or damaged inside its archive directory, that crashes, stages a
// partial set and starts the setup program on it, ends with a status other
// than 255, leaves a staging directory behind, or says nothing that points
// at the damaged file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/robustness/support.h"

namespace {

using namespace qvtest;
using namespace qvrob;

constexpr char kMissing[] =
    "\n\nerror: One or more files are missing! Please ensure that all necessary files are "
    "present.\n\n";

class DamagedInstaller : public InstallSetTest {
 protected:
  void SetUp() override {
    InstallSetTest::SetUp();
    const std::string& dir = setDir_;
    InstallBigLauncher(set_, WriteStandardArchives(dir));
    whole_ = ReadFile(set_.Launcher());
    // The directory begins where the launcher image ends: header word,
    // member count, then offset, size and name of each member.
    dirOffset_ = ReadFile(SETUP_BIN).size();
    dataStart_ = dirOffset_ + 8 + 4 * (8 + sizeof "f0_001");
  }

  void Install(const std::string& image) { WriteFile(set_.Launcher(), image, 0755); }
  // The "file not found" lines for a launcher of `size` bytes whose
  // directory reaches up to `end`: all volumes that the installer seems to
  // consist of, under volume names made from its own name.
  std::string NotFoundLines(size_t size, uint64_t end) const {
    uint64_t volumes = (end + size - 1) / size;
    std::string lines;
    for (uint64_t k = 0; k < volumes; ++k) {
      char suffix[32];
      snprintf(suffix, sizeof suffix, "-%03llu.bin", static_cast<unsigned long long>(k));
      lines += "\nfile not found '" + set_.Launcher() + suffix + "'";
    }
    return lines;
  }
  std::string CutShort() const {
    return "\nthe installer file '" + set_.Launcher() +
           "' is shorter than its directory says (cut short?)";
  }
  void ExpectFailedCleanly(const RunResult& r, const std::string& err) {
    EXPECT_TRUE(r.exited) << "ended by signal " << r.signal;
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, GlibcLine());
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(ListDir(set_.tmp), std::vector<std::string>{});
  }

  std::string whole_;
  size_t dirOffset_ = 0, dataStart_ = 0;
};

TEST_F(DamagedInstaller, ACutInstallerIsReportedAsCutShort) {
  ASSERT_GT(whole_.size(), dataStart_ + 100);
  std::string cannotOpen =
      set_.Launcher() + ": cannot open archivefile " + set_.Launcher() + "\n";
  struct Case {
    const char* where;
    size_t size;
    bool inDirectory;
  } cases[] = {
      {"inside the directory's header", dirOffset_ + 5, true},
      {"inside the second entry's name", dirOffset_ + 8 + 15 + 8 + 3, true},
      {"at the start of the data area", dataStart_, false},
      {"in the middle of the data area", dataStart_ + (whole_.size() - dataStart_) / 2, false},
      {"one byte short", whole_.size() - 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    Install(whole_.substr(0, c.size));
    RunResult r = RunLauncher(set_, {"-r"});
    if (c.inDirectory)
      ExpectFailedCleanly(r, cannotOpen);
    else
      ExpectFailedCleanly(r, NotFoundLines(c.size, whole_.size()) + CutShort() + kMissing);
  }
}

// Damage to the directory's member count, the one field that sizes the
// whole read: it ends in a message and 255, never in a read beyond the table
// or a crash.
TEST_F(DamagedInstaller, ADamagedMemberCountEndsInAMessage) {
  std::string cannotOpen =
      set_.Launcher() + ": cannot open archivefile " + set_.Launcher() + "\n";
  std::string image = whole_;
  // 10001 entries: more than the entry table holds.
  image.replace(dirOffset_ + 4, 4, std::string("\x11\x27\0\0", 4));
  Install(image);
  ExpectFailedCleanly(RunLauncher(set_, {"-r"}), cannotOpen);

  // Five entries where there are four: the fifth is read from the start of
  // the first member, a stored ZIP archive: its signature "PK\3\4" as the
  // offset, "version needed" 20 and flags 0 as the size, and the stored
  // method's zero byte as an empty name. The directory then reaches far
  // beyond the file.
  image = whole_;
  image.replace(dirOffset_ + 4, 4, std::string("\x05\0\0\0", 4));
  Install(image);
  uint64_t end = dataStart_ + (8 + 1) + 0x04034b50u + 20;
  ExpectFailedCleanly(RunLauncher(set_, {"-r"}),
                      NotFoundLines(whole_.size(), end) + CutShort() + kMissing);
}

// Plain mode: an archive beside the launcher cut short, wherever the cut
// falls, is not a ZIP archive for the engine any more (its end record is
// gone or incomplete); the run stops with the engine's report and the
// launcher's own line.
TEST(DamagedPlainSet, ACutArchiveBesideTheLauncherStopsTheRun) {
  InstallSet plain = MakeInstallSet();
  std::vector<std::string> archives = WriteStandardArchives(plain.inst);
  InstallPlainLauncher(plain);
  const std::string readme = ReadFile(archives[3]);
  for (size_t cut : {size_t{10}, readme.size() / 2, readme.size() - 22, readme.size() - 1}) {
    SCOPED_TRACE("cut to " + std::to_string(cut) + " of " + std::to_string(readme.size()));
    WriteFile(archives[3], readme.substr(0, cut));
    RunResult r = RunLauncher(plain, {"-r"});
    EXPECT_TRUE(r.exited) << "ended by signal " << r.signal;
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err,
              "File:  " + archives[3] +
                  "     End-of-central-directory signature not found.  Either this file is not "
                  "    a zipfile, or it constitutes one disk of a multi-part archive.  In the   "
                  "  latter case the central directory and zipfile comment will be found on     "
                  "the last disk(s) of this archive.\n" +
                  plain.Launcher() + ": cannot unpack " + archives[3] + " (error 2: error in the archive or an entry)\n");
    EXPECT_EQ(r.out.find("setup: "), std::string::npos) << "the setup program ran";
    EXPECT_EQ(ListDir(plain.tmp), std::vector<std::string>{});
  }
  RemoveTree(plain.root);
}

}  // namespace
