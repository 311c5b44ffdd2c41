// Catches faults that single entries of crafted or unusual archives reach:
// an empty local name that writes the entry under another entry's name (or
// the previous call's), a link that cannot be made reported as success, a
// Unix mode word of 0 that makes a file its owner cannot read, status lines
// and CRC texts mixed into the data of standard-output mode, and mixed-case
// names from FAT hosts folded to lower case.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/unzip/unzip_test_util.h"
#include "unzip/unzip.h"

namespace {

using uztest::BuildZip;
using uztest::CaptureOutput;
using uztest::Exists;
using uztest::File;
using uztest::Link;
using uztest::Member;
using uztest::Pad;
using uztest::ReadFile;
using uztest::RunResult;
using uztest::ZipOptions;

// Fixture for runs over one small archive built in memory. out_, err_ and dir_ come from the base
// class. The tests compare whole output strings, so the order and spacing of messages count as
// well as the files written.
class Entries : public uztest::EngineTest {
 protected:
  int Unzip(const std::vector<Member>& m, const char* options, const char* pattern = "*",
            const ZipOptions& o = {}) {
    return RunEngine("t.zip", BuildZip(m, o), pattern, options);
  }
};

// Changes the local header's name and leaves the central one alone. The flag is needed because an
// empty string is itself a value under test and could not also stand for "not set".
Member LocalName(Member m, const std::string& local) {
  m.local_name_set = true;
  m.local_name = local;
  return m;
}

// --- Empty local names ------------------------------------------------------------

TEST_F(Entries, AnEmptyLocalNameKeepsTheCentralName) {
  // Position 0 has no entry before it whose name could be left over; positions 1 and 2 do. The
  // contents differ, so data written under a neighbour's name shows up in the reads below.
  for (size_t empty = 0; empty < 3; ++empty) {
    SCOPED_TRACE("entry " + std::to_string(empty) + " has no local name");
    std::vector<Member> m = {File("a.txt", "AAAA"), File("b.txt", "BBBB", 8), File("c.txt", "CCCC")};
    m[empty] = LocalName(m[empty], "");
    uztest::WriteFile("t.zip", BuildZip(m));
    RunResult r = uztest::Kxunzip({"-o", "t.zip"}, dir_);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, " Extracting: " + Pad("a.txt") + " " + "  Inflating: " + Pad("b.txt") + " " +
                         " Extracting: " + Pad("c.txt") + " \n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ReadFile("a.txt"), "AAAA");
    EXPECT_EQ(ReadFile("b.txt"), "BBBB");
    EXPECT_EQ(ReadFile("c.txt"), "CCCC");
    // Without this, files left from one round would satisfy the reads of the next, even if an
    // entry had gone to the wrong name.
    for (const char* f : {"a.txt", "b.txt", "c.txt"}) unlink(f);
  }
}

TEST_F(Entries, AnEmptyLocalNameDoesNotTakeTheLastCallsName) {
  // Both calls run in one process, so a name kept from the first could reach the second. Since 'o'
  // permits replacing, such a mix-up would leave "two" in first and create no second.
  ASSERT_EQ(Unzip({File("first", "one")}, "qqo"), 0);
  ASSERT_EQ(Unzip({LocalName(File("second", "two"), "")}, "qqo"), 0) << err_;
  EXPECT_EQ(ReadFile("first"), "one");
  EXPECT_EQ(ReadFile("second"), "two");
}

TEST_F(Entries, ALocalNameThatDiffersIsTheOneWritten) {
  // The central name is only the fallback for an empty local one. When both are present and
  // differ, the file on disk takes the local name.
  ASSERT_EQ(Unzip({LocalName(File("central", "data"), "local")}, "qqo"), 0) << err_;
  EXPECT_EQ(ReadFile("local"), "data");
  EXPECT_FALSE(Exists(dir_ + "/central"));
}

// --- Links that cannot be made ----------------------------------------------------

TEST_F(Entries, ALinkThatCannotBeMadeIsAWarningAndCounts) {
  // 300 characters exceed the usual limit of 255 bytes for one path component, so symlink() itself
  // fails.
  const std::string longname(300, 'l');
  struct Case {
    const char* what;
    std::string name;
    const char* error;
  };
  const Case cases[] = {
      {"name too long", longname, "symlink error: File name too long\n"},
      {"a directory in the way", "ln", "symlink error: File exists\n"},
  };
  // 'o' replaces an existing file, but this directory stays in the way and the second case gets
  // EEXIST.
  qvtest::MakeDir(dir_ + "/ln");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Unzip({Link(c.name, "target"), File("after", "x")}, "qqo"), 1);
    EXPECT_EQ(out_, "");
    EXPECT_EQ(err_, c.error);
    // The count is 1 in both rounds, so it covers one run and does not add up over calls. The
    // successful run below brings it back to 0.
    EXPECT_EQ(kx_entries_not_written, 1);
    EXPECT_EQ(ReadFile("after"), "x");
  }
  // A link that can be made is still a success.
  EXPECT_EQ(Unzip({Link("good", "target")}, "qqo"), 0);
  EXPECT_EQ(kx_entries_not_written, 0);
  char buf[16];
  ssize_t n = readlink("good", buf, sizeof buf);
  // readlink() writes no terminating zero, so the length must come from its result. A failure (-1)
  // becomes an empty string and fails the comparison.
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "target");
}

// --- Mode word 0 ----------------------------------------------------------------------

TEST_F(Entries, AModeWordOfZeroGivesTheUsualModeLessTheUmask) {
  struct Case {
    uint8_t host;
    mode_t umask_bits;
    unsigned file_mode, dir_mode;
  };
  const Case cases[] = {
      {3, 022, 0644, 0755},
      {3, 077, 0600, 0700},
      {2, 022, 0644, 0755},  // VMS entries carry the mode word the same way
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("host " + std::to_string(c.host) + " umask " + std::to_string(c.umask_bits));
    // With a mode word of 0 there are no file type bits, so the trailing slash is the only sign of
    // a directory.
    Member dir = File("d/", "", 0, 0);
    dir.host = c.host;
    Member f = File("d/f", "data", 0, 0);
    f.host = c.host;
    // The umask must not touch a mode that was given: under 077, 0604 would shrink to 0600, yet
    // 0604 is expected in every case.
    Member kept = File("kept", "x", 0, 0100604);  // a mode word that says something stays
    kept.host = c.host;
    mode_t old = umask(c.umask_bits);
    int r = Unzip({dir, f, kept}, "qqo");
    // The umask belongs to the whole process, so it is put back before any check and does not leak
    // into later cases or tests.
    umask(old);
    EXPECT_EQ(r, 0) << err_;
    EXPECT_EQ(qvtest::ModeOf("d/f") & 07777, c.file_mode);
    EXPECT_EQ(qvtest::ModeOf("d") & 07777, c.dir_mode);
    EXPECT_EQ(qvtest::ModeOf("kept") & 07777, 0604u);
    EXPECT_EQ(ReadFile("d/f"), "data");
    uztest::RemoveTree(dir_ + "/d");
    unlink("kept");
  }
}

// Calls the recording step directly, with the globals it reads filled in by hand. Under umask 027
// a directory gets 0777 & ~027 = 0750 and a file 0666 & ~027 = 0640.
TEST_F(Entries, ADirectoryEntryWithModeWordZeroIsTakenAsADirectory) {
  mode_t old = umask(027);
  for (const char* name : {"dir/", "file"}) {
    strcpy(filename, name);
    // The step stores its result through pInfo, so the pointer must be set to a slot before the
    // call.
    pInfo = info;
    crec = {};
    crec.version_needed_to_extract[0] = 20;
    pInfo->host_system = 3;
    ASSERT_EQ(record_entry_info(), 0);
    EXPECT_EQ(pInfo->file_mode, name[0] == 'd' ? 0750u : 0640u) << name;
  }
  umask(old);
}

// --- Standard-output mode -----------------------------------------------------------------

TEST_F(Entries, StandardOutputCarriesOnlyTheData) {
  const std::string text = qvtest::RandomBytes(5000, 7) + "end";
  Member bad = File("crc", "checked");
  // Only the recorded CRC is wrong. The data is sound and must still reach standard output in
  // full, although the run ends with 103.
  bad.crc_set = true;
  bad.crc = 0x12345678;
  std::vector<Member> m = {File("one", "first\n"), File("two", text, 8), bad};
  const std::string data = "first\n" + text + "checked";
  char crc_text[64];
  snprintf(crc_text, sizeof crc_text, " Bad CRC %08x  (should be 12345678)", uztest::Crc32("checked"));
  const std::string status = " Extracting: " + Pad("one") + " " + "  Inflating: " + Pad("two") + " " +
                             " Extracting: " + Pad("crc") + " ";
  struct Case {
    const char* options;
    std::string err;
  };
  // One 'q' keeps the status lines but puts the entry's name before the CRC text. A second 'q'
  // drops the status lines, and the name is then the only hint to which entry failed.
  const Case cases[] = {
      {"c", status + crc_text},
      {"cq", status + Pad("crc") + ": " + crc_text},
      {"cqq", Pad("crc") + ": " + crc_text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    EXPECT_EQ(Unzip(m, c.options), 103);
    // Compared inside EXPECT_TRUE so that a failure prints a size and not thousands of random
    // bytes.
    EXPECT_TRUE(out_ == data) << out_.size() << " bytes on standard output";
    EXPECT_EQ(err_, c.err);
    // The last text on standard error has no newline after it, and this flag tells the caller so.
    EXPECT_EQ(kx_stderr_line_open, 1);
  }
  // The archive comment is not data either.
  ZipOptions commented;
  commented.comment = "a comment";
  EXPECT_EQ(Unzip({File("one", "first\n")}, "c", "*", commented), 0);
  EXPECT_EQ(out_, "first\n");
  EXPECT_EQ(err_, "[t.zip] comment:a comment Extracting: " + Pad("one") + " ");
}

TEST_F(Entries, KxunzipWritesTheDataAloneToStandardOutput) {
  const std::string text = qvtest::RandomBytes(70000, 9);
  uztest::WriteFile("t.zip", BuildZip({File("a", text, 8), File("b", "tail")}));
  RunResult r = uztest::Kxunzip({"-c", "t.zip"}, dir_);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out == text + "tail") << r.out.size() << " bytes on standard output";
  EXPECT_EQ(r.err, "  Inflating: " + Pad("a") + " " + " Extracting: " + Pad("b") + " \n");
}

// --- Names from FAT hosts ------------------------------------------------------------

std::vector<std::string> g_listed;
// The enumeration takes a plain function, which cannot capture anything, so the names go to a
// global. Names are appended, so the list must be cleared before each enumeration.
void Collect(const char* name, uint32_t, int32_t) { g_listed.push_back(name); }

// 0x20 is the DOS archive bit. The upper 16 bits stay 0, so a member given a Unix host here has a
// mode word of 0.
Member FromHost(const std::string& name, uint8_t host) {
  Member m = File(name, "x");
  m.host = host;
  m.attributes = 0x20;
  return m;
}

// Folding is decided for the whole archive. One lower-case letter in a name from a folding host
// keeps every name as written, while names from other hosts neither prevent folding nor undergo
// it.
TEST_F(Entries, NamesFromFatHostsAreFoldedOnlyWhenAllAreInCapitals) {
  struct Case {
    const char* what;
    std::vector<Member> members;
    std::vector<std::string> listed;
  };
  // In the jar case the only mixed-case name comes last, yet META-INF/ is already reported
  // unfolded. The decision must therefore be made before the first name is handed out.
  const Case cases[] = {
      {"all in capitals", {FromHost("README.TXT", 0), FromHost("DOCS/INSTALL.DOC", 0)},
       {"readme.txt", "docs/install.doc"}},
      {"VM/CMS and CP/M too", {FromHost("PROFILE.EXEC", 4), FromHost("PIP.COM", 9)},
       {"profile.exec", "pip.com"}},
      {"a jar", {FromHost("META-INF/", 0), FromHost("META-INF/MANIFEST.MF", 0), FromHost("com/x/Main.class", 0)},
       {"META-INF/", "META-INF/MANIFEST.MF", "com/x/Main.class"}},
      {"one mixed-case name", {FromHost("README.TXT", 0), FromHost("Setup.ini", 0)},
       {"README.TXT", "Setup.ini"}},
      {"mixed case from another host does not count", {FromHost("notes.txt", 3), FromHost("README.TXT", 0)},
       {"notes.txt", "readme.txt"}},
      {"a Unix host is never folded", {FromHost("README.TXT", 3)}, {"README.TXT"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uztest::WriteFile("t.zip", BuildZip(c.members));
    g_listed.clear();
    CaptureOutput cap;
    int r = KXUnzipEnumFiles("t.zip", "*", Collect, 0);
    cap.Stop();
    // Enumeration returns 1111 even when it listed names, the same value a run gives when no entry
    // matches the pattern.
    EXPECT_EQ(r, 1111);
    EXPECT_EQ(g_listed, c.listed);
  }
}

TEST_F(Entries, AJarFromAFatHostKeepsItsNamesWhenExtracted) {
  std::vector<Member> m = {FromHost("META-INF/", 0), FromHost("META-INF/MANIFEST.MF", 0),
                           FromHost("com/x/Main.class", 0)};
  ASSERT_EQ(Unzip(m, "qqo"), 0) << err_;
  EXPECT_EQ(ReadFile("META-INF/MANIFEST.MF"), "x");
  EXPECT_EQ(ReadFile("com/x/Main.class"), "x");
  // A folded directory beside unfolded files would pass the two reads above, so its absence is
  // checked separately.
  EXPECT_FALSE(Exists(dir_ + "/meta-inf"));
}

TEST_F(Entries, APatternInCapitalsMatchesOnlyFoldedNames) {
  // Folded: the pattern's capitals are folded too.
  EXPECT_EQ(Unzip({FromHost("README.TXT", 0)}, "qqo", "README.TXT"), 0);
  EXPECT_EQ(ReadFile("readme.txt"), "x");
  // Kept as written: the pattern must match the case.
  EXPECT_EQ(Unzip({FromHost("Setup.ini", 0)}, "qqo", "SETUP.INI"), 1111);
  // The same archive as in the failed call, now with a pattern in the right case, which shows that
  // the 1111 came from the pattern alone.
  EXPECT_EQ(Unzip({FromHost("Setup.ini", 0)}, "qqo", "Setup.ini"), 0);
  EXPECT_EQ(ReadFile("Setup.ini"), "x");
}

}  // namespace
