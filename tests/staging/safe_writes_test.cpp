// Faults caught, in whole runs of the built launcher: a file the launcher
// writes that follows a link standing at its name. Another user can plant
// links in a shared folder given to -extract, and an archive of the set can
// make links in the staging directory; a write through one overwrote (or
// created) the link's target, and the mode set afterwards made it
// executable for everyone, even when the set has no setup program. Now
// every such file is created afresh without following a link, and modes are
// set on the file just written. A patch list line that climbs out of the
// installation or the staging directory is refused.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/launcher/harness.h"

namespace {

using namespace qvtest;

// A stored ZIP entry that is a symbolic link to target.
ZipEntry LinkEntry(const std::string& name, const std::string& target) {
  ZipEntry e = StoredEntry(name, target);
  e.external_attributes = 0120777u << 16;
  return e;
}

bool IsLink(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

class SafeWrites : public InstallSetTest {
 protected:
  void SetUp() override {
    InstallSetTest::SetUp();
    elsewhere_ = set_.root + "/elsewhere";
    MakeDir(elsewhere_);
  }
  // A file of the user's that no run may change.
  std::string Victim(const std::string& name) {
    std::string path = elsewhere_ + "/" + name;
    WriteFile(path, "the user's " + name + "\n", 0644);
    return path;
  }
  void ExpectUntouched(const std::string& victim) {
    std::string name = victim.substr(victim.rfind('/') + 1);
    EXPECT_EQ(ReadFile(victim), "the user's " + name + "\n");
    EXPECT_EQ(ModeOf(victim), 0644u) << victim;
  }
  std::string elsewhere_;
};

// -extract into a shared folder (sticky, writable for all) where links
// stand at the names of three members.
TEST_F(SafeWrites, ExtractReplacesLinksInTheTargetFolder) {
  std::vector<std::string> members = WriteStandardArchives(setDir_);
  WriteFile(setDir_ + "/setup", "#!/bin/sh\n", 0600);
  members.push_back(setDir_ + "/setup");
  InstallBigLauncher(set_, members);
  std::string shared = set_.root + "/shared";
  MakeDir(shared);
  chmod(shared.c_str(), 01777);
  std::string victim = Victim("data"), setupVictim = Victim("tool");
  ASSERT_EQ(symlink(victim.c_str(), (shared + "/f0_001").c_str()), 0);
  ASSERT_EQ(symlink((elsewhere_ + "/created").c_str(), (shared + "/f0_002").c_str()), 0);
  ASSERT_EQ(symlink(setupVictim.c_str(), (shared + "/setup").c_str()), 0);

  RunResult r = RunLauncher(set_, {"-extract", shared, "-r"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, " extracting files please wait...\n");
  for (const std::string& m : members) {
    std::string name = m.substr(m.rfind('/') + 1);
    EXPECT_FALSE(IsLink(shared + "/" + name)) << name;
    EXPECT_TRUE(ReadFile(shared + "/" + name) == ReadFile(m)) << name;
  }
  EXPECT_EQ(ModeOf(shared + "/setup"), 0775u);
  ExpectUntouched(victim);
  ExpectUntouched(setupVictim);
  EXPECT_FALSE(Exists(elsewhere_ + "/created"));
}

// Without a setup program in the set nothing is made executable: a link
// named "setup" stays as it is, and so does its target.
TEST_F(SafeWrites, ExtractWithoutSetupChangesNoMode) {
  InstallBigLauncher(set_, WriteStandardArchives(setDir_));
  std::string out = set_.root + "/out";
  MakeDir(out);
  std::string victim = Victim("tool");
  ASSERT_EQ(symlink(victim.c_str(), (out + "/setup").c_str()), 0);
  RunResult r = RunLauncher(set_, {"-extract", out, "-r"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, " extracting files please wait...\n");
  EXPECT_TRUE(IsLink(out + "/setup"));
  ExpectUntouched(victim);
}

// Archives of the set make links in the staging directory at the names of
// a member still to be copied out, of setup.ini and zebrc, and of a file
// the launcher makes executable.
TEST_F(SafeWrites, LinksMadeByArchivesInTheStagingDirectoryAreNotFollowed) {
  std::vector<std::string> archives = WriteStandardArchives(setDir_);
  std::string member = Victim("member"), ini = Victim("ini"), tool = Victim("tool");
  // Unpacked in pass 1 (its last file is the runtime library), before
  // f0_002 is copied out of the launcher.
  WriteFile(archives[0], BuildZip({LinkEntry("f0_002", member),
                                   StoredEntry("libkor.so.3.1.0", "runtime library stand-in\n")}));
  // Unpacked in pass 2, before setup.ini, zebrc and the modes.
  WriteFile(archives[3], BuildZip({StoredEntry("README.txt", "Demo product.\n"),
                                   LinkEntry("setup.ini", ini),
                                   LinkEntry("zebrc", elsewhere_ + "/zebrc-created"),
                                   LinkEntry("setup.bin", tool)}));
  InstallBigLauncher(set_, archives);
  RunResult r = RunLauncher(set_, {"-r"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::string offset = std::to_string(ReadFile(SETUP_BIN).size());
  std::string iniText = "[source]\npath=" + set_.Launcher() + "\nbig=1\noffset=" + offset + "\n";
  EXPECT_NE(r.out.find("setup: --- setup.ini (" + std::to_string(iniText.size()) + " bytes)\n" +
                       iniText),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(StagedLine("zebrc", "67 bytes")), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(StagedLine("setup.bin", "-> " + tool)), std::string::npos) << r.out;
  ExpectUntouched(member);
  ExpectUntouched(ini);
  ExpectUntouched(tool);
  EXPECT_FALSE(Exists(elsewhere_ + "/zebrc-created"));
}

class SafePatchWrites : public SafeWrites {
 protected:
  void SetUp() override {
    SafeWrites::SetUp();
    product_ = set_.root + "/q6";
    MakeDirs(product_ + "/program/fonts");
    WriteFile(product_ + "/program/libfoo.so", "foo library\n");
    WriteFile(product_ + "/outside.dat", "beside the program folder\n");
  }
  RunResult Run() { return RunLauncher(set_, {"-r", "-patch", product_}); }
  std::string product_;
};

// A dangling link that an archive made at the name of a patch file: the
// copy replaces it instead of creating the link's target.
TEST_F(SafePatchWrites, APatchCopyReplacesALinkAtItsName) {
  std::vector<std::string> archives = WriteStandardArchives(set_.inst);
  WriteFile(archives[3], BuildZip({StoredEntry("README.txt", "Demo product.\n"),
                                   LinkEntry("libfoo.so", elsewhere_ + "/created")}));
  WriteFile(set_.inst + "/patch.inf", "Quorvane 6.1\nlibfoo.so\n");
  InstallPlainLauncher(set_);
  RunResult r = Run();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find(StagedLine("libfoo.so", "12 bytes")), std::string::npos) << r.out;
  EXPECT_FALSE(Exists(elsewhere_ + "/created"));
}

// Lines that leave the program folder or would land outside the staging
// directory: each ends the run with the copy-error text, whether it is the
// last line (reported by the size-only step) or not (by the copy step).
TEST_F(SafePatchWrites, LinesLeavingTheirFoldersAreRefused) {
  WriteStandardArchives(set_.inst);
  InstallPlainLauncher(set_);
  for (const char* line : {"fonts/../../outside.dat", "../outside.dat", "/etc/hostname",
                           "fonts\\../../outside.dat", "../*.dat"}) {
    for (const char* rest : {"", "libfoo.so\n"}) {
      SCOPED_TRACE(std::string(line) + (*rest ? " and another line" : ""));
      WriteFile(set_.inst + "/patch.inf", std::string("Quorvane 6.1\n") + line + "\n" + rest);
      RunResult r = Run();
      EXPECT_TRUE(r.exited);
      EXPECT_EQ(r.status, 255);
      EXPECT_EQ(r.err, std::string("\nerror copying file '") + line + "'\nfrom: " + product_ +
                           "/program\nto: " + set_.Staging() + "\n");
      EXPECT_EQ(r.out.find("setup: "), std::string::npos);
      EXPECT_EQ(ListDir(set_.tmp), std::vector<std::string>{});
      EXPECT_FALSE(Exists(set_.root + "/outside.dat"));
    }
  }
}

}  // namespace
