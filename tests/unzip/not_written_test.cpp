// Catches a caller being told that a call went well while selected entries
// were left unwritten: kx_entries_not_written must count every selected
// entry the call did not produce (each kind of skip, each kind of failure)
// and nothing else (entries the pattern left out, entries passed over by
// choice, warnings about the archive as a whole), and start from 0 on every
// call. Also the result codes in words.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/unzip/unzip_test_util.h"
#include "unzip/unzip.h"

namespace {

using uztest::BuildZip;
using uztest::File;
using uztest::Member;
using uztest::ReadFile;
using uztest::ZipOptions;

class NotWritten : public uztest::EngineTest {
 protected:
  // Runs KXUnzip on the bytes with standard input at its end.
  int Unzip(const std::string& zip, const char* options, const char* pattern = "*") {
    int saved_in = dup(0);
    int null_in = open("/dev/null", O_RDONLY);
    dup2(null_in, 0);
    close(null_in);
    clearerr(stdin);
    int r = RunEngine("t.zip", zip, pattern, options);
    dup2(saved_in, 0);
    close(saved_in);
    clearerr(stdin);
    return r;
  }
  // Everything but the archive goes, so that no case meets another's files.
  void RemoveFiles() {
    for (const std::string& name : qvtest::ListDir(dir_))
      if (name != "t.zip") uztest::RemoveTree(dir_ + "/" + name);
  }
  uztest::ZoneGuard zone_{"UTC"};
};

Member Encrypted() {
  Member m = File("enc", "xx");
  m.flags = 1;
  return m;
}
Member MethodInCentral(uint16_t method) {
  Member m = File("odd", "xx");
  m.method = method;
  m.raw = true;
  m.raw_bytes = "xx";
  return m;
}
Member NeedsVersion(uint8_t version) {
  Member m = File("new", "xx");
  m.version_needed = version;
  return m;
}
Member Vms() {
  Member m = File("vms", "xx");
  m.version_host = 2;
  return m;
}
Member BadCrc() {
  Member m = File("crc", "data");
  m.crc_set = true;
  m.crc = 1;
  return m;
}
Member DamagedDeflate() {
  Member m = File("bad.z", "whatever");
  m.method = 8;
  m.raw = true;
  m.raw_bytes = "\xff\xff\xff\xff";  // block type 3
  return m;
}
Member DeflatedLink() { return uztest::Link("ln", "target", 8); }

// The archive of `m` between two good entries, with the local method of the
// middle one set to `local_method` when it is not -1.
std::string Between(const Member& m, int local_method = -1) {
  uztest::ZipLayout layout;
  std::string zip = BuildZip({File("g1", "1"), m, File("g2", "2")}, {}, &layout);
  if (local_method >= 0) uztest::Put16(zip, layout.local_offsets[1] + 8, static_cast<uint16_t>(local_method));
  return zip;
}

struct Case {
  const char* what;
  std::string zip;
  const char* options;
  int result;
  int not_written;
  const char* pattern = "*";
};

TEST_F(NotWritten, EachKindOfSkipOrFailureCountsOnce) {
  const Case cases[] = {
      {"encrypted", Between(Encrypted()), "qqo", 1, 1},
      {"unknown method in the central record", Between(MethodInCentral(12)), "qqo", 1, 1},
      {"needs PK compat. v4.5", Between(NeedsVersion(45)), "qqo", 1, 1},
      {"VMS entry not confirmed", Between(Vms()), "qq", 1, 1},
      {"local method differs and is unknown", Between(File("m", "xx"), 7), "qqo", 1, 1},
      {"local method shrunk: nothing decoded", Between(File("m", "xx"), 1), "qqo", 103, 1},
      {"bad CRC", Between(BadCrc()), "qqo", 103, 1},
      {"damaged deflate stream", Between(DamagedDeflate()), "qqo", 2, 1},
      {"deflated link", Between(DeflatedLink()), "qqo", 1, 1},
      {"two skipped and one failed", BuildZip({File("g1", "1"), Encrypted(), BadCrc(), NeedsVersion(21), File("g2", "2")}),
       "qqo", 103, 3},
      {"test mode: skipped", Between(Encrypted()), "tqq", 1, 1},
      {"test mode: failed its test", Between(BadCrc()), "tqq", 103, 1},
      {"standard output: skipped", Between(Encrypted()), "cqq", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RemoveFiles();
    EXPECT_EQ(Unzip(c.zip, c.options), c.result) << err_;
    EXPECT_EQ(kx_entries_not_written, c.not_written) << err_;
    if (c.options[0] == 'q') {
      EXPECT_EQ(ReadFile("g1"), "1");
      EXPECT_EQ(ReadFile("g2"), "2");
    }
  }
}

TEST_F(NotWritten, LocalHeaderThatCannotBeReadCounts) {
  uztest::ZipLayout layout;
  std::string zip = BuildZip({File("a", "1"), File("b", "2")}, {}, &layout);
  zip[layout.local_offsets[1]] = 'X';  // no local signature there
  EXPECT_EQ(Unzip(zip, "qqo"), 3);
  EXPECT_EQ(kx_entries_not_written, 1);
  EXPECT_EQ(err_, "file #1:  bad zipfile offset (can't find local header sig)");
}

TEST_F(NotWritten, OutputThatCannotBeMadeCounts) {
  // A directory where the file must go: its old copy cannot be deleted.
  qvtest::MakeDir(dir_ + "/a");
  EXPECT_EQ(Unzip(BuildZip({File("a", "1"), File("b", "2")}), "qqo"), 1);
  EXPECT_EQ(kx_entries_not_written, 1);
  EXPECT_EQ(err_, "a:  cannot delete old copy");

  // A file where a directory of the path must be.
  uztest::WriteFile("f", "plain");
  EXPECT_EQ(Unzip(BuildZip({File("f/x", "1"), File("b", "2")}), "qqo"), 2);
  EXPECT_EQ(kx_entries_not_written, 1);
  EXPECT_EQ(err_, "mapname:  f exists but is not a directory"
                  "mapame:  unable to process [f/x]");

  // A name the file system refuses.
  std::string longname(300, 'n');
  EXPECT_EQ(Unzip(BuildZip({File(longname, "1"), File("b", "2")}), "qqo"), 502);
  EXPECT_EQ(kx_entries_not_written, 1);
  EXPECT_EQ(err_, longname + ":  cannot create");
}

TEST_F(NotWritten, AnUnansweredQuestionCounts) {
  uztest::WriteFile("a", "old");
  EXPECT_EQ(Unzip(BuildZip({File("a", "new"), File("b", "2")}), "qq"), 0);
  EXPECT_EQ(kx_entries_not_written, 1);
  EXPECT_EQ(ReadFile("a"), "old");
}

TEST_F(NotWritten, EntriesPassedOverOrNotSelectedDoNotCount) {
  uztest::WriteFile("kept", "old");
  const Case cases[] = {
      {"pattern selects one of two", BuildZip({File("a", "1"), File("b", "2")}), "qqo", 0, 0, "a"},
      {"never overwrite", BuildZip({File("kept", "new"), File("c", "3")}), "qqn", 0, 0},
      {"freshen: no such file", BuildZip({File("absent", "new")}), "qqf", 0, 0},
      {"update: existing file as new", BuildZip({File("kept", "new")}), "qqu", 0, 0},
      {"directory entry", BuildZip({File("d/", ""), File("d/x", "1")}), "qqo", 0, 0},
      {"no entry matched", BuildZip({File("b", "2")}), "qqo", 1111, 0, "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Unzip(c.zip, c.options, c.pattern), c.result) << err_;
    EXPECT_EQ(kx_entries_not_written, 0) << err_;
  }
  EXPECT_EQ(ReadFile("kept"), "old");
}

TEST_F(NotWritten, WarningsAboutTheArchiveAsAWholeDoNotCount) {
  ZipOptions leading;
  leading.prefix = std::string(100, 'x');
  EXPECT_EQ(Unzip(BuildZip({File("a", "1")}, leading), "qqo"), 1);
  EXPECT_EQ(kx_entries_not_written, 0);

  // A comment that claims more bytes than the file holds.
  ZipOptions commented;
  commented.comment = "short";
  std::string zip = BuildZip({File("a", "1")}, commented);
  uztest::Put16(zip, zip.size() - 5 - 2, 50);
  EXPECT_EQ(Unzip(zip, "o"), 1);
  EXPECT_EQ(err_, "caution:  zipfile comment truncated");
  EXPECT_EQ(kx_entries_not_written, 0);
}

TEST_F(NotWritten, EveryCallStartsFromZero) {
  EXPECT_EQ(Unzip(Between(Encrypted()), "qqo"), 1);
  EXPECT_EQ(kx_entries_not_written, 1);
  EXPECT_EQ(Unzip(BuildZip({File("a", "1")}), "qqo"), 0);
  EXPECT_EQ(kx_entries_not_written, 0);
  EXPECT_EQ(Unzip(Between(Encrypted()), "qqo"), 1);
  EXPECT_EQ(KXUnzip("absent.zip", "*", "qq", nullptr), 1001);
  EXPECT_EQ(kx_entries_not_written, 0);
  EXPECT_EQ(Unzip(Between(Encrypted()), "qqo"), 1);
  KX_ResetState();
  EXPECT_EQ(kx_entries_not_written, 0);
}

TEST_F(NotWritten, EntriesLeftWhenTheUserStopsOnAFullDiskCount) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "/dev/full is missing";
  uztest::WriteFile("t.zip", BuildZip({File("big", std::string(5000, 'b')), File("a", "1"),
                                       File("c", "3"), File("d", "4")}));
  uztest::RunResult r = qvtest::RunInChild([] {
    int full = open("/dev/full", O_WRONLY);
    dup2(full, 1);
    close(full);
    int res = KXUnzip("t.zip", "*", "cqq", nullptr);
    return res == 504 ? kx_entries_not_written : 100 + res;
  }, "n\n");
  EXPECT_EQ(r.status, 4);  // big stopped at its first block, a, c and d never reached
}

TEST(ResultText, EveryCodeHasAShortPhrase) {
  EXPECT_STREQ(kx_result_text(0), "success");
  EXPECT_STREQ(kx_result_text(1), "warning: something was odd or left out");
  EXPECT_STREQ(kx_result_text(2), "error in the archive or an entry");
  EXPECT_STREQ(kx_result_text(3), "error in the archive's structure");
  EXPECT_STREQ(kx_result_text(5), "out of memory while decoding");
  EXPECT_STREQ(kx_result_text(9), "cannot open the archive or not a zipfile");
  EXPECT_STREQ(kx_result_text(11), "one part of a multi-disk archive");
  EXPECT_STREQ(kx_result_text(51), "unexpected end of the archive");
  EXPECT_STREQ(kx_result_text(103), "an entry's crc does not match");
  EXPECT_STREQ(kx_result_text(502), "cannot create an output file");
  EXPECT_STREQ(kx_result_text(504), "disk full, stopped");
  EXPECT_STREQ(kx_result_text(505), "disk full at an entry's last write, stopped");
  EXPECT_STREQ(kx_result_text(1001), "archive not found");
  EXPECT_STREQ(kx_result_text(1002), "no memory for the input or output block");
  EXPECT_STREQ(kx_result_text(1111), "no entry matched");
  for (int unknown : {-1, 4, 507, 508, 1000, 99999}) EXPECT_STREQ(kx_result_text(unknown), "unknown result");
}

}  // namespace
