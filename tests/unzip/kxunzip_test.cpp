// Catches faults of kxunzip as a program and of the engine's console
// dialogue: wrong exit statuses or result lines, option arguments not joined,
// letters that are not options taken as such, a listing in the wrong format
// or without the other letters, a last line left open, overwrite and rename
// questions that act on the wrong answer, ask again after a valid one, or
// loop forever when standard input ends; the VMS question; links over
// existing files.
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

// The whole text is compared byte for byte: on standard output after -h or no arguments, on
// standard error after the complaint of a usage error. Any change to the program's wording has to
// be repeated here. QV_PROJECT_VERSION has to be a string literal macro, because it is joined to
// its neighbours at compile time.
const char kUsage[] =
    "usage: kxunzip [-LETTERS]... ARCHIVE [PATTERN]   (Quorvane " QV_PROJECT_VERSION ")\n"  // from the project() line
    "  Extracts the entries of ARCHIVE that match PATTERN (default \"*\") into the\n"
    "  current directory. LETTERS are the engine's option letters; several\n"
    "  arguments are joined in their order (-t -q is the same as -tq):\n"
    "    c  write the entries to standard output     f  freshen existing files\n"
    "    j  junk paths (d does the same)             n  never overwrite\n"
    "    o  overwrite without asking                 q  quiet (qq: quieter)\n"
    "    t  test the entries, write nothing          u  update: new or newer only\n"
    "    v  list: size and name of each entry        y  append to existing files\n"
    "  With c, standard output carries the entries' data alone; the status lines\n"
    "  go to standard error. v takes the other letters as well (-vq lists without\n"
    "  the archive comment). Any other letter, and an argument that begins with\n"
    "  \"--\", is a usage error.\n"
    "  Exit status: 0 success (a listing that showed entries, too); 1 for the\n"
    "  results 1 (warning) and 1111 (nothing matched); 2 for every other result,\n"
    "  which is named on standard error by its number and in words, and for a\n"
    "  usage error.\n";

// Base of the fixtures here. Each test builds its archive in the temporary directory, runs the
// real program there and compares status, output and error text exactly. Relative names in the
// helpers and paths built on dir_ reach the same files.
class Kx : public uztest::TempDirTest {
 protected:
  void Zip(const std::vector<Member>& m, const std::string& name = "t.zip") {
    uztest::WriteFile(name, BuildZip(m));
  }
  // With the default empty input the program meets the end of standard input at its first
  // question. Tests that need standard output on a device call Kxunzip directly, since this helper
  // has no argument for that.
  RunResult K(const std::vector<std::string>& args, const std::string& input = "") {
    return Kxunzip(args, dir_, input);
  }
  // An existing file newer than every fixture entry.
  void Newer(const char* name, const char* content = "old") {
    uztest::WriteFile(name, content);
  }
};

TEST_F(Kx, UsageWithoutArgumentsOrWithH) {
  // No t.zip is made in this test, so status 0 for the third list shows that -h is answered before
  // the archive is looked for. It has to be an argument of its own: -th is a usage error, checked
  // further down.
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
  // Joining the two streams checks in one comparison that both are empty.
  EXPECT_EQ(ok.out + ok.err, "");

  // The engine's result and the exit status are different numbers: 1001 becomes status 2 here,
  // while 1111 below becomes 1. The program names the result on standard error even under -qq.
  RunResult missing = K({"absent"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "kxunzip: result 1001 (archive not found)\n");

  RunResult nomatch = K({"-qq", "t.zip", "zzz*"});
  EXPECT_EQ(nomatch.status, 1);
  EXPECT_EQ(nomatch.err, "kxunzip: result 1111 (no entry matched)\n");

  uztest::WriteFile("junk.zip", "no archive here, only text that goes on for a while");
  RunResult bad = K({"junk.zip"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err,
            "File:  junk.zip     End-of-central-directory signature not found.  Either this file is not"
            "     a zipfile, or it constitutes one disk of a multi-part archive.  In the"
            "     latter case the central directory and zipfile comment will be found on"
            "     the last disk(s) of this archive.\n"
            "kxunzip: result 2 (error in the archive or an entry)\n");

  // Bit 0 of the flags marks an entry as encrypted. The engine skips it and goes on, so the run
  // ends with the mild result 1 and not with an error.
  Member enc = File("e", "x");
  enc.flags = 1;
  Zip({enc, File("b", "2")}, "w.zip");
  RunResult warn = K({"-qq", "w.zip"});
  EXPECT_EQ(warn.status, 1);
  EXPECT_EQ(warn.err, " skipping: " + Pad("e") +
                          "  encrypted (not supported)\nkxunzip: result 1 (warning: something was odd or left out)\n");

  // The stored CRC is forced to 1, so the message must give the computed value first and 00000001
  // as the expected one. In test mode this line goes to standard output, and only the result line
  // goes to standard error.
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
  }() + "  (should be 00000001)\n");
  EXPECT_EQ(badcrc.err, "kxunzip: result 103 (an entry's crc does not match)\n");
}

TEST_F(Kx, LetterArgumentsAreJoined) {
  Zip({File("a", "1"), File("b", "2")});
  RunResult joined = K({"-tq", "t.zip"});
  RunResult split = K({"-t", "-q", "t.zip"});
  EXPECT_EQ(joined.status, 0);
  // One q still leaves the summary line; the second q, below, removes that too. This difference
  // shows that repeated letters from separate arguments are counted and not merged.
  EXPECT_EQ(joined.out, "No errors detected in t.zip for the 2 files tested.\n");
  EXPECT_EQ(split.out, joined.out);
  EXPECT_EQ(split.status, 0);
  RunResult two_q = K({"-t", "-q", "-q", "t.zip"});
  EXPECT_EQ(two_q.out, "");
}

TEST_F(Kx, ListsSizesAndNames) {
  // The second file is deflated, so its line shows that the listing gives the uncompressed size.
  // Sizes are right-aligned in ten columns, followed by two spaces: 1234567 has seven digits and
  // gets three leading spaces.
  Zip({File("lib/", ""), File("lib/a.so", std::string(1234567, 'a'), 8), File("doc/x", "xyz")});
  RunResult all = K({"-v", "t.zip"});
  EXPECT_EQ(all.status, 0);  // entries shown: success, though "*" never counts as a match
  EXPECT_EQ(all.out,
            "         0  lib/\n"
            "   1234567  lib/a.so\n"
            "         3  doc/x\n");
  EXPECT_EQ(all.err, "");
  RunResult lib = K({"-v", "t.zip", "lib/*"});
  EXPECT_EQ(lib.status, 0);
  EXPECT_EQ(lib.out, "   1234567  a.so\n");
  EXPECT_EQ(lib.err, "");
}

TEST_F(Kx, ListingTakesTheOtherLettersAndShowingEntriesIsSuccess) {
  uztest::ZipOptions commented;
  commented.comment = "About this set";
  uztest::WriteFile("t.zip", BuildZip({File("a", "1"), File("b/c", "22")}, commented));
  RunResult plain = K({"-v", "t.zip"});
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.out, "[t.zip] comment:About this set\n         1  a\n         2  b/c\n");
  EXPECT_EQ(plain.err, "");
  RunResult quiet = K({"-vq", "t.zip"});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, "         1  a\n         2  b/c\n");
  EXPECT_EQ(quiet.err, "");
  // The order of the letters makes no difference: q before v gives the same listing as -vq.
  EXPECT_EQ(K({"-q", "-v", "t.zip"}).out, quiet.out);

  // Nothing shown: the result stands.
  RunResult none = K({"-v", "t.zip", "x/*"});
  // The archive comment is printed before it is known that no entry matches, so output on its own
  // does not make the listing a success; a shown entry does.
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "[t.zip] comment:About this set\n");
  EXPECT_EQ(none.err, "kxunzip: result 1111 (no entry matched)\n");
  Zip({}, "empty.zip");
  RunResult empty = K({"-v", "empty.zip"});
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.err, "warning:  zipfile is empty\nkxunzip: result 1 (warning: something was odd or left out)\n");
}

TEST_F(Kx, OtherLettersAndDoubleDashArgumentsAreUsageErrors) {
  Zip({File("a", "new")});
  // The archive holds "new" under the same name, so an extraction that replaced the file despite
  // the usage error would show in its content.
  uztest::WriteFile("a", "old");
  struct Case {
    std::vector<std::string> args;
    const char* complaint;
  };
  const Case cases[] = {
      {{"-x", "t.zip"}, "kxunzip: unknown option letter 'x' in -x\n"},
      {{"-oq", "-oz", "t.zip"}, "kxunzip: unknown option letter 'z' in -oz\n"},
      {{"-th", "t.zip"}, "kxunzip: unknown option letter 'h' in -th\n"},
      // Read letter by letter, this would be d, r, y: append to existing files.
      {{"--dry", "t.zip"}, "kxunzip: unknown option --dry\n"},
      {{"--", "t.zip"}, "kxunzip: unknown option --\n"},
      {{"--help"}, "kxunzip: unknown option --help\n"},
      {{"-o", "t.zip", "a", "b"}, "kxunzip: too many arguments, from b on\n"},
  };
  // Standard output stays empty, and the complaint comes before the usage text on standard error.
  // In the second case the first argument is valid and contains o, so acting on it before checking
  // the rest would overwrite the file.
  for (const Case& c : cases) {
    RunResult r = K(c.args);
    EXPECT_EQ(r.status, 2) << c.complaint;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string(c.complaint) + kUsage);
    EXPECT_EQ(ReadFile("a"), "old") << c.complaint;
  }
}

TEST_F(Kx, TestOutputEndsWithALineFeed) {
  Zip({File("a", "1"), File("b", "2", 8)});
  RunResult r = K({"-t", "t.zip"});
  EXPECT_EQ(r.status, 0);
  // The engine puts no line feed between entries: "  OK" is followed directly by the next "
  // Testing: ". The single line feed at the end closes the line before the program exits.
  EXPECT_EQ(r.out, "  Testing: " + Pad("a") + "  OK  Testing: " + Pad("b") + "  OK\n");
  EXPECT_EQ(r.err, "");
  RunResult quiet = K({"-tqq", "t.zip"});
  EXPECT_EQ(quiet.out, "");  // nothing shown, no empty line either
}

TEST_F(Kx, StandardOutputMode) {
  // One entry is stored and one deflated, so both ways of decoding have to reach standard output,
  // in archive order and with nothing between them.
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
    // The base has to run first, because the archive and the three files go into the directory it
    // prepares. All three files exist and are newer than their entries, so a plain extraction asks
    // once for each, in the order a, b, c.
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
  // The questions run together because no line feed follows an answer read from redirected input.
  // The last "\n" is the one that closes the open line at the end of the run. Declining is no
  // warning: the status stays 0.
  EXPECT_EQ(r.err, Ask("a") + Ask("b") + Ask("c") + "\n");
  EXPECT_EQ(ReadFile("a"), "old");
  EXPECT_EQ(ReadFile("b"), "new b");
  EXPECT_EQ(ReadFile("c"), "old");
}

TEST_F(Questions, AllReplacesTheRestWithoutAsking) {
  // A counts from the entry it answers: a was declined before and stays old, b is replaced by this
  // answer, and c is replaced without a question.
  RunResult r = K({"-qq", "t.zip"}, "n\nA\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, Ask("a") + Ask("b") + "\n");
  EXPECT_EQ(ReadFile("a"), "old");
  EXPECT_EQ(ReadFile("b"), "new b");
  EXPECT_EQ(ReadFile("c"), "new c");
}

TEST_F(Questions, NoneSkipsTheRestWithoutAsking) {
  // The mirror case: a was already replaced and stays so, while N skips b and then c without
  // asking.
  RunResult r = K({"-qq", "t.zip"}, "y\nN\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, Ask("a") + Ask("b") + "\n");
  EXPECT_EQ(ReadFile("a"), "new a");
  EXPECT_EQ(ReadFile("b"), "old");
  EXPECT_EQ(ReadFile("c"), "old");
}

TEST_F(Questions, InvalidAnswerAsksAgain) {
  // Three answers to one question: "x" is refused, the empty line is refused and reported as its
  // line feed, and "yes" is accepted by its first letter.
  RunResult r = K({"-qq", "t.zip", "a"}, "x\n\nyes\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, Ask("a") + "error:  invalid response [x]" + Ask("a") +
                       "error:  invalid response [\n]" + Ask("a") + "\n");
  EXPECT_EQ(ReadFile("a"), "new a");
}

TEST_F(Questions, RenameWritesUnderTheNewName) {
  // An empty name repeats only the request for a name, not the replace question. The accepted name
  // may hold directories that do not exist yet; they are created.
  RunResult r = K({"-qq", "t.zip", "a"}, "r\n\nnew/dir/a2\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, Ask("a") + "new name: new name: \n");
  EXPECT_EQ(ReadFile("a"), "old");
  EXPECT_EQ(ReadFile("new/dir/a2"), "new a");
}

TEST_F(Questions, RenamedOntoAnotherExistingFileAsksAgain) {
  // A new name goes through the same check for an existing file as the original one, so b is asked
  // about before it is overwritten.
  RunResult r = K({"-qq", "t.zip", "a"}, "r\nb\ny\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, Ask("a") + "new name: " + Ask("b") + "\n");
  EXPECT_EQ(ReadFile("b"), "new a");
}

TEST_F(Questions, FreshenWithRenameCreatesTheDirectory) {
  uztest::WriteFile("a", "old");
  struct timespec t[2] = {{1000, 0}, {1000, 0}};  // older than the entry
  // The time has to be set after the file is written, since writing makes it new. Second 1000
  // after the epoch is older than the entry, which lets freshening select a. Freshening by itself
  // creates no directories, so a renamed target needs them made separately.
  ASSERT_EQ(utimensat(AT_FDCWD, (dir_ + "/a").c_str(), t, 0), 0);
  RunResult r = K({"-qqf", "t.zip", "a"}, "r\nfresh/dir/a\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, Ask("a") + "new name: \n");
  EXPECT_EQ(ReadFile("fresh/dir/a"), "new a");
}

TEST_F(Questions, UpdateAsksAboutOlderFilesOnly) {
  struct timespec t[2] = {{1000, 0}, {1000, 0}};  // "a" is older than its entry
  ASSERT_EQ(utimensat(AT_FDCWD, (dir_ + "/a").c_str(), t, 0), 0);
  // One answer is enough: b and c are newer than their entries and are passed over in silence.
  RunResult r = K({"-qqu", "t.zip"}, "y\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, Ask("a") + "\n");
  EXPECT_EQ(ReadFile("a"), "new a");
  EXPECT_EQ(ReadFile("b"), "old");
}

TEST_F(Questions, EndOfInputSkipsInsteadOfAskingForever) {
  // The end of input counts as a skip. Treating it as an invalid answer would ask again, meet the
  // end again and never finish. All three questions still appear, and the status is 0 although
  // nothing was written.
  RunResult r = K({"-qq", "t.zip"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, Ask("a") + Ask("b") + Ask("c") + "\n");
  EXPECT_EQ(ReadFile("a"), "old");
  // An invalid answer and then the end: asked once more, then skipped.
  RunResult r2 = K({"-qq", "t.zip", "b"}, "?");
  EXPECT_EQ(r2.err, Ask("b") + "error:  invalid response [?]" + Ask("b") + "\n");
  // Rename and then the end of input at the name.
  RunResult r3 = K({"-qq", "t.zip", "c"}, "r\n");
  EXPECT_EQ(r3.status, 0);
  EXPECT_EQ(r3.err, Ask("c") + "new name: \n");
  EXPECT_EQ(ReadFile("c"), "old");
}

TEST_F(Questions, NoQuestionInTestOrStandardOutputMode) {
  // Neither mode writes to the existing files, so there is nothing to ask. A question would show
  // in the error text even with no input to answer it.
  RunResult t = K({"-tqq", "t.zip"});
  EXPECT_EQ(t.status, 0);
  EXPECT_EQ(t.err, "");
  RunResult c = K({"-cqq", "t.zip"});
  EXPECT_EQ(c.out, "new anew bnew c");
  EXPECT_EQ(c.err, "");
}

TEST_F(Questions, LinkOverAnExistingFileNeedsOverwriteAll) {
  Zip({uztest::Link("a", "target")}, "l.zip");
  RunResult r = K({"-qq", "l.zip"}, "y\n");
  // Answering y does not remove the old file, so creating the link fails because the name is
  // taken. With -o, below, the old file is removed first and the link can be made.
  EXPECT_EQ(r.status, 1);  // the link could not be made
  EXPECT_EQ(r.err, Ask("a") + "symlink error: File exists\nkxunzip: result 1 (warning: something was odd or left out)\n");
  EXPECT_EQ(ReadFile("a"), "old");
  RunResult o = K({"-qqo", "l.zip"});
  EXPECT_EQ(o.err, "");
  char buf[64];
  ssize_t n = readlink((dir_ + "/a").c_str(), buf, sizeof buf);
  // readlink adds no terminating zero, so the string is built from the returned length. A failure
  // gives -1, which becomes length 0 and so a plain mismatch instead of a huge size.
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "target");
}

// --- The disk-full question (standard output on a full device) ---------------------

class DiskFull : public Kx {
 protected:
  void SetUp() override {
    Kx::SetUp();
    // On Linux each write to /dev/full fails as if the disk were full. A skip in SetUp also keeps
    // the test body from running.
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "/dev/full is missing";
    // The sizes choose the point of failure: 5000 bytes need a write before the entry ends, giving
    // result 504 when stopped there, while one byte is written only at the entry's end, giving
    // 505.
    Zip({File("big", std::string(5000, 'b')), File("small", "s"), File("last", "l")});
  }
};

TEST_F(DiskFull, NoInTheMiddleOfAnEntryEndsTheRun) {
  RunResult r = Kxunzip({"-cqq", "t.zip"}, dir_, "n\n", "/dev/full");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, uztest::DiskFullQuestion("big") + "\nkxunzip: result 504 (disk full, stopped)\n");
}

TEST_F(DiskFull, NoAtTheLastWriteOfAnEntryEndsTheRun) {
  RunResult r = Kxunzip({"-cqq", "t.zip", "small"}, dir_, "n\n", "/dev/full");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, uztest::DiskFullQuestion("small") + "\nkxunzip: result 505 (disk full at an entry's last write, stopped)\n");
}

TEST_F(DiskFull, YesGoesOnWithTheNextEntry) {
  // "big" stops after its first block, so its CRC covers only that block and
  // the entry counts as bad (103); a failed last write leaves the CRC whole.
  RunResult r = Kxunzip({"-cqq", "t.zip"}, dir_, "y\ny\ny\n", "/dev/full");
  EXPECT_EQ(r.status, 2);
  // y does not retry the write; it gives up on the entry and goes on, so three entries need three
  // answers. The two later entries are only called probably corrupt, and the final result remains
  // 103 from the first.
  EXPECT_EQ(r.err, uztest::DiskFullQuestion("big") + "big                   :  Bad CRC faca3f79  (should be d09108fc)" +
                       uztest::DiskFullQuestion("small") + "small:  probably corrupt" +
                       uztest::DiskFullQuestion("last") + "last:  probably corrupt" +
                       "\nkxunzip: result 103 (an entry's crc does not match)\n");
}

// --- The VMS question ------------------------------------------------------------------

class VmsQuestion : public Kx {
 protected:
  void SetUp() override {
    Kx::SetUp();
    Member m = File("vms.dat", "vms data");
    // Host system 2 in the central record means VMS, which is what triggers the question.
    m.version_host = 2;
    Zip({m});
  }
  const std::string kVms = "vms.dat:  stored in VMS format.  Extract anyway? (y/n) ";
};

TEST_F(VmsQuestion, YesExtracts) {
  // A capital letter is accepted as well, though the prompt shows small ones.
  RunResult r = K({"-qq", "t.zip"}, "Y\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, kVms + "\n");
  EXPECT_EQ(ReadFile("vms.dat"), "vms data");
}

TEST_F(VmsQuestion, NoOrEndOfInputSkips) {
  RunResult r = K({"-qq", "t.zip"}, "n\n");
  // Unlike a declined replacement, which leaves status 0, a declined VMS entry counts as a
  // warning. The end of input has the same effect as n.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kVms + "\nkxunzip: result 1 (warning: something was odd or left out)\n");
  EXPECT_FALSE(Exists(dir_ + "/vms.dat"));
  RunResult eof = K({"-qq", "t.zip"});
  EXPECT_EQ(eof.status, 1);
  EXPECT_EQ(eof.err, kVms + "\nkxunzip: result 1 (warning: something was odd or left out)\n");
}

TEST_F(VmsQuestion, NotAskedWhenTestingOrForced) {
  // Both runs have no input, so a question would be skipped as unanswered and would give status 1
  // and error text. Status 0 with no error text shows that -t and -o bypass it.
  RunResult t = K({"-tqq", "t.zip"});
  EXPECT_EQ(t.status, 0);
  EXPECT_EQ(t.err, "");
  RunResult o = K({"-qqo", "t.zip"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
}

}  // namespace
