// Faults caught, in whole runs of the built launcher: setup.ini or zebrc
// not byte for byte in big mode, plain mode and a patch run; version links
// missing or wrong in the staging directory; an archive in another case
// taken for part of the set; the console progress text not as specified;
// and a space check that passes a file system too small (or stops one that
// is big enough).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tests/launcher/harness.h"

namespace {

using namespace qvtest;

class StagedFiles : public InstallSetTest {};

TEST_F(StagedFiles, BigModeSetupIniAndZebrc) {
  std::vector<std::string> archives = WriteStandardArchives(setDir_);
  InstallBigLauncher(set_, archives);
  RunResult r = RunLauncher(set_, {"-r", "-dontdeletetemp"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The directory offset is the size of the plain image.
  std::string offset = std::to_string(ReadFile(SETUP_BIN).size());
  EXPECT_EQ(ReadFile(set_.Staging() + "/setup.ini"),
            "[source]\npath=" + set_.Launcher() + "\nbig=1\noffset=" + offset + "\n");
  EXPECT_EQ(ReadFile(set_.Staging() + "/zebrc"),
            "[bootstrap]\nZEB_TYPES = types.rdb\nZEB_SERVICES = setup_services.rdb");
  EXPECT_EQ(ModeOf(set_.Staging() + "/setup"), 0700u);
  EXPECT_EQ(ModeOf(set_.Staging()), 0700u);
  // The archives were copied out, unpacked and deleted again.
  for (const char* name : {"f0_001", "f0_002", "f0_003", "f0_004"})
    EXPECT_FALSE(Exists(set_.Staging() + "/" + name)) << name;
}

TEST_F(StagedFiles, PlainModeSetupIniAndZebrc) {
  WriteStandardArchives(set_.inst);
  InstallPlainLauncher(set_);
  RunResult r = RunLauncher(set_, {"-r", "-dontdeletetemp", "-extract"});  // no effect here
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(set_.Staging() + "/setup.ini"), "[source]\npath=" + set_.inst + "\n");
  EXPECT_EQ(ReadFile(set_.Staging() + "/zebrc"),
            "[bootstrap]\nZEB_TYPES = types.rdb\nZEB_SERVICES = setup_services.rdb");
}

TEST_F(StagedFiles, PatchRunNamesTheInstalledServicesAndFonts) {
  WriteStandardArchives(set_.inst);
  InstallPlainLauncher(set_);
  std::string product = set_.root + "/q6";
  MakeDir(product);
  MakeDir(product + "/program");
  WriteFile(product + "/program/fix.dat", "patched\n");
  WriteFile(set_.inst + "/patch.inf", "Quorvane 6.1\nfix.dat\n");
  RunResult r = RunLauncher(set_, {"-r", "-dontdeletetemp", "-patch", product});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(set_.Staging() + "/zebrc"),
            "[bootstrap]\nZEB_TYPES = types.rdb\nZEB_SERVICES = services.rdb");
  EXPECT_EQ(ReadFile(set_.Staging() + "/fix.dat"), "patched\n");
  EXPECT_NE(r.out.find("setup: KOR_FONTPATH_PRIVATE=" + product + "/share/fonts/truetype\n"),
            std::string::npos)
      << r.out;
}

TEST_F(StagedFiles, VersionLinksAndOnlyLowerCaseF0Archives) {
  WriteStandardArchives(set_.inst);
  WriteZip(set_.inst + "/f0_005", {{"libicudata.so.22.0", "icu"}});
  WriteZip(set_.inst + "/f0_006", {{"libstdc++.so.3.0.1", "stdc++"}});
  WriteZip(set_.inst + "/f0_007", {{"libx.so.1.2.3.4", "x"}, {"libx.so", "x"}});
  WriteZip(set_.inst + "/f0_008", {{"liby.so.1a.2", "y"}});
  WriteZip(set_.inst + "/F0_009", {{"upper.txt", "not part of the set"}});
  WriteZip(set_.inst + "/f_010", {{"other.txt", "not part of the set"}});
  InstallPlainLauncher(set_);
  RunResult r = RunLauncher(set_, {"-r"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string s = set_.Staging();
  std::string want = StagedLine("README.txt", "14 bytes") + StagedLine("docs", "dir") +
                     StagedLine("docs/about.txt", "3001 bytes") +
                     StagedLine("libgcc_s.so.1", "25 bytes") +
                     StagedLine("libicudata.so.22", "-> " + s + "/libicudata.so.22.0") +
                     StagedLine("libicudata.so.22.0", "3 bytes") +
                     StagedLine("libkor.so.3", "-> " + s + "/libkor.so.3.1.0") +
                     StagedLine("libkor.so.3.1.0", "25 bytes") +
                     StagedLine("libstdc++.so.3", "-> " + s + "/libstdc++.so.3.0.1") +
                     StagedLine("libstdc++.so.3.0.1", "6 bytes") +
                     StagedLine("libx.so", "1 bytes") +
                     StagedLine("libx.so.1.2", "-> " + s + "/libx.so.1.2.3.4") +
                     StagedLine("libx.so.1.2.3.4", "1 bytes") +
                     StagedLine("liby.so.1a", "-> " + s + "/liby.so.1a.2") +
                     StagedLine("liby.so.1a.2", "1 bytes") +
                     StagedLine("setup", DemoSetupSize() + " bytes") +
                     StagedLine("setup.ini", std::to_string(15 + set_.inst.size()) + " bytes") +
                     StagedLine("zebrc", "67 bytes");
  EXPECT_NE(r.out.find(want), std::string::npos) << r.out;
}

// Big mode keeps the directory's order, so the progress reports are fixed:
// 10000 listed bytes make one percent per 100 bytes; the engine reports
// after every 2048 bytes written and at the end of each file.
TEST_F(StagedFiles, ConsoleProgressTextByteForByte) {
  const std::string script = "#!/bin/sh\necho setup ran\n";  // 25 bytes
  ASSERT_EQ(script.size(), 25u);
  WriteZip(setDir_ + "/f0_001", {{"libkor.so.3.1.0", std::string(1000, 'k')}});  // pass 1
  WriteZip(setDir_ + "/f0_002", {{"setup", script}});                // 0 %: the heading
  WriteZip(setDir_ + "/f0_003", {{"a.dat", std::string(5000, 'a')}});  // 20, 40, 50 %
  WriteZip(setDir_ + "/f0_004", {{"b.dat", std::string(3975, 'b'), true}});  // 70, 89 %
  InstallBigLauncher(set_, {setDir_ + "/f0_001", setDir_ + "/f0_002", setDir_ + "/f0_003",
                            setDir_ + "/f0_004"});
  RunResult r = RunLauncher(set_, {"-rsp1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // Staging's closing 100 % gives the sixth dot and the newline.
  EXPECT_EQ(r.out, GlibcLine() + "\nInitializing installation program......\nsetup ran\n");
}

// A tmpfs of our own tells how much room there is.
TEST_F(StagedFiles, SpaceCheckAgainstASmallFileSystem) {
  WriteStandardArchives(set_.inst);
  InstallPlainLauncher(set_);
  std::string small = set_.root + "/small";
  MakeDir(small);
  // Room for the set plus the 500 KiB reserve of plain mode and 1 MiB more.
  size_t listed = std::stoul(DemoSetupSize()) + 25 + 25 + 14 + 3001;
  TmpfsMount tmpfs(small, (listed + 512000 + 1048576 + 4095) / 4096 * 4096);
  if (!tmpfs.mounted) GTEST_SKIP() << tmpfs.error;
  RunResult r = RunLauncher(set_, {"-r"}, {"TMP=" + small});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // 2 MiB more listed (zeros, so the archive itself stays small) is too much.
  WriteZip(set_.inst + "/f0_005", {{"zeros.dat", std::string(2 << 20, '\0'), true}});
  r = RunLauncher(set_, {"-r"}, {"TMP=" + small});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, set_.Launcher() + ": The temporary directory is full. (" + small +
                       "/kx001.tmp)\n");
  // The run stops before pass 2 and removes the staging directory, or
  // keeps it with -dontdeletetemp.
  EXPECT_EQ(ListDir(small), std::vector<std::string>{});
  r = RunLauncher(set_, {"-r", "-dontdeletetemp"}, {"TMP=" + small});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, set_.Launcher() + ": The temporary directory is full. (" + small +
                       "/kx001.tmp)\n" + small + "/kx001.tmp will not delete.");
  EXPECT_TRUE(IsDir(small + "/kx001.tmp"));
  EXPECT_FALSE(Exists(small + "/kx001.tmp/zeros.dat"));
}

}  // namespace
