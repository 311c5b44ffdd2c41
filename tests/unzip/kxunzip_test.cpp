// Catches faults of kxunzip as a program and of the engine's console
// dialogue: wrong exit statuses or result lines, option arguments not joined,
// a listing in the wrong format, overwrite and rename questions that act on
// the wrong answer, ask again after a valid one, or loop forever when
// standard input ends; the VMS question; links over existing files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/unzip/unzip_test_util.h"

namespace {

using uztest::BuildZip;
using uztest::Exists;
using uztest::File;
using uztest::Kxunzip;
using uztest::Member;
using uztest::Pad;
using uztest::ReadFile;
using uztest::RunResult;

const char kUsage[] =
    "usage: kxunzip [-LETTERS]... ARCHIVE [PATTERN]\n"
    "  Extracts the entries of ARCHIVE that match PATTERN (default \"*\") into the\n"
    "  current directory. LETTERS are the engine's option letters; several\n"
    "  arguments are joined in their order (-t -q is the same as -tq):\n"
    "    c  write the entries to standard output     f  freshen existing files\n"
    "    j  junk paths (d does the same)             n  never overwrite\n"
    "    o  overwrite without asking                 q  quiet (qq: quieter)\n"
    "    t  test the entries, write nothing          u  update: new or newer only\n"
    "    v  list: size and name of each entry        y  append to existing files\n"
    "  Exit status: 0 success; 1 for the results 1 (warning) and 1111 (nothing\n"
    "  matched); 2 for every other result, which is named on standard error.\n";

class Kx : public uztest::TempDirTest {
 protected:
  void Zip(const std::vector<Member>& m, const std::string& name = "t.zip") {
    uztest::WriteFile(name, BuildZip(m));
  }
  RunResult K(const std::vector<std::string>& args, const std::string& input = "") {
    return Kxunzip(args, dir_, input);
  }
  // An existing file newer than every fixture entry.
  void Newer(const char* name, const char* content = "old") {
    uztest::WriteFile(name, content);
  }
};

TEST_F(Kx, UsageWithoutArgumentsOrWithH) {
  for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"-h"},
                    std::vector<std::string>{"-t", "-h", "t.zip"}}) {
    RunResult r = K(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(Kx, ExitStatusFollowsTheResult) {
  Zip({File("a", "1")});
  RunResult ok = K({"-qq", "t.zip"});
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out + ok.err, "");

  RunResult missing = K({"absent"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "kxunzip: result 1001\n");

  RunResult nomatch = K({"-qq", "t.zip", "zzz*"});
  EXPECT_EQ(nomatch.status, 1);
  EXPECT_EQ(nomatch.err, "kxunzip: result 1111\n");

  uztest::WriteFile("junk.zip", "no archive here, only text that goes on for a while");
  RunResult bad = K({"junk.zip"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err,
            "File:  junk.zip     End-of-central-directory signature not found.  Either this file is not"
            "     a zipfile, or it constitutes one disk of a multi-part archive.  In the"
            "     latter case the central directory and zipfile comment will be found on"
            "     the last disk(s) of this archive.\n"
            "kxunzip: result 2\n");

  Member enc = File("e", "x");
  enc.flags = 1;
  Zip({enc, File("b", "2")}, "w.zip");
  RunResult warn = K({"-qq", "w.zip"});
  EXPECT_EQ(warn.status, 1);
  EXPECT_EQ(warn.err, " skipping: " + Pad("e") + "  encrypted (not supported)\nkxunzip: result 1\n");

  Member crc = File("c", "data");
  crc.crc_set = true;
  crc.crc = 1;
  Zip({crc}, "c.zip");
  RunResult badcrc = K({"-tqq", "c.zip"});
  EXPECT_EQ(badcrc.status, 2);
  EXPECT_EQ(badcrc.out, Pad("c") + ":  Bad CRC " + [] {
    char b[16];
    snprintf(b, sizeof b, "%08x", uztest::Crc32("data"));
    return std::string(b);
  }() + "  (should be 00000001)");
  EXPECT_EQ(badcrc.err, "kxunzip: result 103\n");
}

TEST_F(Kx, LetterArgumentsAreJoined) {
  Zip({File("a", "1"), File("b", "2")});
  RunResult joined = K({"-tq", "t.zip"});
  RunResult split = K({"-t", "-q", "t.zip"});
  EXPECT_EQ(joined.status, 0);
  EXPECT_EQ(joined.out, "No errors detected in t.zip for the 2 files tested.");
  EXPECT_EQ(split.out, joined.out);
  EXPECT_EQ(split.status, 0);
  RunResult two_q = K({"-t", "-q", "-q", "t.zip"});
  EXPECT_EQ(two_q.out, "");
}

TEST_F(Kx, ListsSizesAndNames) {
  Zip({File("lib/", ""), File("lib/a.so", std::string(1234567, 'a'), 8), File("doc/x", "xyz")});
  RunResult all = K({"-v", "t.zip"});
  EXPECT_EQ(all.status, 1);  // "*" never counts as a match
  EXPECT_EQ(all.out,
            "         0  lib/\n"
            "   1234567  lib/a.so\n"
            "         3  doc/x\n");
  EXPECT_EQ(all.err, "kxunzip: result 1111\n");
  RunResult lib = K({"-v", "t.zip", "lib/*"});
  EXPECT_EQ(lib.status, 0);
  EXPECT_EQ(lib.out, "   1234567  a.so\n");
  EXPECT_EQ(lib.err, "");
}

TEST_F(Kx, StandardOutputMode) {
  Zip({File("one", "first\n"), File("two", "second\n", 8)});
  RunResult r = K({"-cqq", "t.zip"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "first\nsecond\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(Exists(dir_ + "/one"));
}

// --- The replace question ---------------------------------------------------------

std::string Ask(const std::string& name) { return "replace " + name + "? [y]es, [n]o, [A]ll, [N]one, [r]ename: "; }

class Questions : public Kx {
 protected:
  void SetUp() override {
    Kx::SetUp();
    Zip({File("a", "new a"), File("b", "new b"), File("c", "new c")});
    Newer("a");
    Newer("b");
    Newer("c");
  }
};

TEST_F(Questions, NoSkipsOnlyThatEntry) {
  RunResult r = K({"-qq", "t.zip"}, "n\ny\nn\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, Ask("a") + Ask("b") + Ask("c"));
  EXPECT_EQ(ReadFile("a"), "old");
  EXPECT_EQ(ReadFile("b"), "new b");
  EXPECT_EQ(ReadFile("c"), "old");
}

TEST_F(Questions, AllReplacesTheRestWithoutAsking) {
  RunResult r = K({"-qq", "t.zip"}, "n\nA\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, Ask("a") + Ask("b"));
  EXPECT_EQ(ReadFile("a"), "old");
  EXPECT_EQ(ReadFile("b"), "new b");
  EXPECT_EQ(ReadFile("c"), "new c");
}

TEST_F(Questions, NoneSkipsTheRestWithoutAsking) {
  RunResult r = K({"-qq", "t.zip"}, "y\nN\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, Ask("a") + Ask("b"));
  EXPECT_EQ(ReadFile("a"), "new a");
  EXPECT_EQ(ReadFile("b"), "old");
  EXPECT_EQ(ReadFile("c"), "old");
}

TEST_F(Questions, InvalidAnswerAsksAgain) {
  RunResult r = K({"-qq", "t.zip", "a"}, "x\n\nyes\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, Ask("a") + "error:  invalid response [x]" + Ask("a") +
                       "error:  invalid response [\n]" + Ask("a"));
  EXPECT_EQ(ReadFile("a"), "new a");
}

TEST_F(Questions, RenameWritesUnderTheNewName) {
  RunResult r = K({"-qq", "t.zip", "a"}, "r\n\nnew/dir/a2\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, Ask("a") + "new name: new name: ");
  EXPECT_EQ(ReadFile("a"), "old");
  EXPECT_EQ(ReadFile("new/dir/a2"), "new a");
}

TEST_F(Questions, RenamedOntoAnotherExistingFileAsksAgain) {
  RunResult r = K({"-qq", "t.zip", "a"}, "r\nb\ny\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, Ask("a") + "new name: " + Ask("b"));
  EXPECT_EQ(ReadFile("b"), "new a");
}

TEST_F(Questions, FreshenWithRenameCreatesTheDirectory) {
  uztest::WriteFile("a", "old");
  struct timespec t[2] = {{1000, 0}, {1000, 0}};  // older than the entry
  ASSERT_EQ(utimensat(AT_FDCWD, (dir_ + "/a").c_str(), t, 0), 0);
  RunResult r = K({"-qqf", "t.zip", "a"}, "r\nfresh/dir/a\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, Ask("a") + "new name: ");
  EXPECT_EQ(ReadFile("fresh/dir/a"), "new a");
}

TEST_F(Questions, UpdateAsksAboutOlderFilesOnly) {
  struct timespec t[2] = {{1000, 0}, {1000, 0}};  // "a" is older than its entry
  ASSERT_EQ(utimensat(AT_FDCWD, (dir_ + "/a").c_str(), t, 0), 0);
  RunResult r = K({"-qqu", "t.zip"}, "y\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, Ask("a"));
  EXPECT_EQ(ReadFile("a"), "new a");
  EXPECT_EQ(ReadFile("b"), "old");
}

TEST_F(Questions, EndOfInputSkipsInsteadOfAskingForever) {
  RunResult r = K({"-qq", "t.zip"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, Ask("a") + Ask("b") + Ask("c"));
  EXPECT_EQ(ReadFile("a"), "old");
  // An invalid answer and then the end: asked once more, then skipped.
  RunResult r2 = K({"-qq", "t.zip", "b"}, "?");
  EXPECT_EQ(r2.err, Ask("b") + "error:  invalid response [?]" + Ask("b"));
  // Rename and then the end of input at the name.
  RunResult r3 = K({"-qq", "t.zip", "c"}, "r\n");
  EXPECT_EQ(r3.status, 0);
  EXPECT_EQ(r3.err, Ask("c") + "new name: ");
  EXPECT_EQ(ReadFile("c"), "old");
}

TEST_F(Questions, NoQuestionInTestOrStandardOutputMode) {
  RunResult t = K({"-tqq", "t.zip"});
  EXPECT_EQ(t.status, 0);
  EXPECT_EQ(t.err, "");
  RunResult c = K({"-cqq", "t.zip"});
  EXPECT_EQ(c.out, "new anew bnew c");
  EXPECT_EQ(c.err, "");
}

TEST_F(Questions, LinkOverAnExistingFileNeedsOverwriteAll) {
  Member ln = File("a", "target");
  ln.attributes = 0120777u << 16;
  Zip({ln}, "l.zip");
  RunResult r = K({"-qq", "l.zip"}, "y\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, Ask("a") + "symlink error: File exists\n");
  EXPECT_EQ(ReadFile("a"), "old");
  RunResult o = K({"-qqo", "l.zip"});
  EXPECT_EQ(o.err, "");
  char buf[64];
  ssize_t n = readlink((dir_ + "/a").c_str(), buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "target");
}

// --- The disk-full question (standard output on a full device) ---------------------

class DiskFull : public Kx {
 protected:
  void SetUp() override {
    Kx::SetUp();
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "/dev/full is missing";
    Zip({File("big", std::string(5000, 'b')), File("small", "s"), File("last", "l")});
  }
  std::string Question(const std::string& name) {
    return name + ":  write error (disk full?).  Continue? (y/n/^C) ";
  }
};

TEST_F(DiskFull, NoInTheMiddleOfAnEntryEndsTheRun) {
  RunResult r = Kxunzip({"-cqq", "t.zip"}, dir_, "n\n", "/dev/full");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, Question("big") + "\nkxunzip: result 504\n");
}

TEST_F(DiskFull, NoAtTheLastWriteOfAnEntryEndsTheRun) {
  RunResult r = Kxunzip({"-cqq", "t.zip", "small"}, dir_, "n\n", "/dev/full");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, Question("small") + "\nkxunzip: result 505\n");
}

TEST_F(DiskFull, YesGoesOnWithTheNextEntry) {
  // "big" stops after its first block, so its CRC covers only that block and
  // the entry counts as bad (103); a failed last write leaves the CRC whole.
  RunResult r = Kxunzip({"-cqq", "t.zip"}, dir_, "y\ny\ny\n", "/dev/full");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, Question("big") + Question("small") + "small:  probably corrupt" +
                       Question("last") + "last:  probably corrupt" + "\nkxunzip: result 103\n");
}

// --- The VMS question ------------------------------------------------------------------

class VmsQuestion : public Kx {
 protected:
  void SetUp() override {
    Kx::SetUp();
    Member m = File("vms.dat", "vms data");
    m.version_host = 2;
    Zip({m});
  }
  const std::string kVms = "vms.dat:  stored in VMS format.  Extract anyway? (y/n) ";
};

TEST_F(VmsQuestion, YesExtracts) {
  RunResult r = K({"-qq", "t.zip"}, "Y\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, kVms);
  EXPECT_EQ(ReadFile("vms.dat"), "vms data");
}

TEST_F(VmsQuestion, NoOrEndOfInputSkips) {
  RunResult r = K({"-qq", "t.zip"}, "n\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kVms + "\nkxunzip: result 1\n");
  EXPECT_FALSE(Exists(dir_ + "/vms.dat"));
  RunResult eof = K({"-qq", "t.zip"});
  EXPECT_EQ(eof.status, 1);
  EXPECT_EQ(eof.err, kVms + "\nkxunzip: result 1\n");
}

TEST_F(VmsQuestion, NotAskedWhenTestingOrForced) {
  RunResult t = K({"-tqq", "t.zip"});
  EXPECT_EQ(t.status, 0);
  EXPECT_EQ(t.err, "");
  RunResult o = K({"-qqo", "t.zip"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
}

}  // namespace
