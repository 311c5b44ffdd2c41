// Faults caught, in whole runs of the built launcher, in how the unpack
// passes take the engine's results: an archive whose selected entries the
// engine skips or cannot write (encrypted, an unknown method, a newer
// version, a method the local header contradicts, a folder where a file
// must go) ends in a mere warning, and the setup program used to start on
// a staging directory without them (once on a 0-byte library). Such a run
// must end with the number of entries left out, status 255 and no staging
// directory, while harmless warnings about an archive as a whole still
// pass. Also: a launcher message behind the engine's text (which never ends
// its line) starts a line of its own, and a failure names the engine's
// result in words as well as by its number.
#include <gtest/gtest.h>

#include <string>

#include "tests/launcher/harness.h"

namespace {

using namespace qvtest;

// The standard set's product archive with one more entry, "lib.so", whose
// headers are changed by `spoil`.
std::string WithSpoiledEntry(void (*spoil)(ZipEntry*)) {
  ZipEntry bad = StoredEntry("lib.so", "library code\n");
  spoil(&bad);
  return BuildZip({StoredEntry("README.txt", "Demo product.\n"), bad,
                   StoredEntry("notes.txt", "notes\n")});
}

// The local header of the entry at `at` gets another method than the
// central one.
std::string LocalMethod(std::string zip, size_t at, uint16_t method) {
  zip[at + 8] = static_cast<char>(method & 0xff);
  zip[at + 9] = static_cast<char>(method >> 8);
  return zip;
}

class UnpackResults : public InstallSetTest {
 protected:
  std::string Product() const { return set_.inst + "/f0_004"; }
  std::string NotWritten(int n) const {
    return set_.Launcher() + ": cannot unpack " + Product() + " (" + std::to_string(n) +
           " entries were not written)\n";
  }
  RunResult RunWith(const std::string& product) {
    WriteStandardArchives(set_.inst);
    WriteFile(Product(), product);
    InstallPlainLauncher(set_);
    return RunLauncher(set_, {"-r"});
  }
  void ExpectFailed(const RunResult& r, const std::string& err) {
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.out.find("setup: "), std::string::npos) << "the setup program ran";
    EXPECT_EQ(ListDir(set_.tmp), std::vector<std::string>{});
  }
};

TEST_F(UnpackResults, SkippedEntriesFailTheRun) {
  std::string stored = BuildZip({StoredEntry("README.txt", "Demo product.\n")});
  size_t second = stored.find("PK\1\2");  // where the second local header will begin
  struct Case {
    const char* what;
    std::string zip;
    std::string engine;  // what the engine says on standard error
    int notWritten;
  } cases[] = {
      {"encrypted", WithSpoiledEntry([](ZipEntry* e) { e->flags = 1; }),
       " skipping: lib.so                  encrypted (not supported)", 1},
      {"unknown method", WithSpoiledEntry([](ZipEntry* e) { e->method = 99; }),
       " skipping: lib.so                  compression method 99", 1},
      {"newer version", WithSpoiledEntry([](ZipEntry* e) { e->version_needed = 45; }),
       " skipping: lib.so                  need PK compat. v4.5 (can do v2.0)", 1},
      {"local method differs",
       LocalMethod(WithSpoiledEntry([](ZipEntry*) {}), second, 99),
       "lib.so:  unknown compression method", 1},
      {"a folder where a file must go",
       BuildZip({StoredEntry("docs/", ""), StoredEntry("docs", "a file\n"),
                 StoredEntry("README.txt", "Demo product.\n")}),
       // Standard input is at its end: the question goes unanswered.
       "replace docs? [y]es, [n]o, [A]ll, [N]one, [r]ename: ", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RemoveTree(set_.tmp);
    MakeDir(set_.tmp);
    RunResult r = RunWith(c.zip);
    ExpectFailed(r, c.engine + "\n" + NotWritten(c.notWritten));
  }
}

// Two entries left out in one archive, and a library archive of pass 1.
TEST_F(UnpackResults, EveryEntryLeftOutIsCountedInEitherPass) {
  ZipEntry enc = StoredEntry("a.so", "a\n");
  enc.flags = 1;
  ZipEntry odd = StoredEntry("b.so", "b\n");
  odd.method = 99;
  RunResult r = RunWith(BuildZip({enc, StoredEntry("README.txt", "Demo product.\n"), odd}));
  ExpectFailed(r, " skipping: a.so                    encrypted (not supported)"
                  " skipping: b.so                    compression method 99\n" +
                      NotWritten(2));

  RemoveTree(set_.tmp);
  MakeDir(set_.tmp);
  WriteStandardArchives(set_.inst);
  // Its last file is the runtime library, so pass 1 unpacks it.
  WriteFile(set_.inst + "/f0_001",
            BuildZip({enc, StoredEntry("libkor.so.3.1.0", "runtime library stand-in\n")}));
  r = RunLauncher(set_, {"-r"});
  ExpectFailed(r, " skipping: a.so                    encrypted (not supported)\n" + set_.Launcher() +
                      ": cannot unpack " + set_.inst + "/f0_001 (1 entries were not written)\n");
}

// Warnings about an archive as a whole leave every entry written: the run
// goes on, and the engine's text is all there is to see.
TEST_F(UnpackResults, HarmlessWarningsStillPass) {
  std::string zip = BuildZip({StoredEntry("README.txt", "Demo product.\n")});
  std::string cutComment = zip;
  cutComment[cutComment.size() - 2] = 10;  // a comment of 10 bytes that is not there
  const std::string extra =
      "warning:  extra 23 bytes at beginning or within zipfile          (attempting to process "
      "anyway)";
  const std::string cut = "caution:  zipfile comment truncated";
  struct Case {
    const char* what;
    std::string zip;
    std::string engine;  // once for each listing and the unpacking
  } cases[] = {
      {"bytes before the archive", "junk before the archive" + zip, extra + extra + extra},
      {"comment cut short", cutComment, cut + cut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RemoveTree(set_.tmp);
    MakeDir(set_.tmp);
    RunResult r = RunWith(c.zip);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, c.engine);
    EXPECT_NE(r.out.find(StagedLine("README.txt", "14 bytes")), std::string::npos) << r.out;
    EXPECT_EQ(ListDir(set_.tmp), std::vector<std::string>{});
  }
}

// A warning of the first archive's listing leaves the engine's line open;
// the launcher's message about the next archive starts a line of its own.
TEST_F(UnpackResults, ALauncherMessageStartsOnAFreshLine) {
  std::vector<std::string> archives = WriteStandardArchives(setDir_);
  // Unpacked in pass 1, it leaves a folder named like the next member, so
  // that the member cannot be copied out of the launcher.
  WriteFile(archives[0], "junk" + BuildZip({StoredEntry("f0_002/", ""),
                                            StoredEntry("libkor.so.3.1.0", "runtime\n")}));
  InstallBigLauncher(set_, archives);
  RunResult r = RunLauncher(set_, {"-r"});
  const std::string extra =
      "warning:  extra 4 bytes at beginning or within zipfile          (attempting to process "
      "anyway)";
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, extra + extra + "\n" + set_.Launcher() + ": cannot copy f0_002 out of " +
                       set_.Launcher() + "\n");
  EXPECT_EQ(ListDir(set_.tmp), std::vector<std::string>{});
}

}  // namespace
