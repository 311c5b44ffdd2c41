// Catches faults of the extraction run and the per-entry steps: entries the
// engine cannot handle taken in (or good ones dropped with them), wrong skip
// and error texts, a damaged or mis-checksummed entry stopping the run, the
// batch of 64 losing or reordering entries, wrong test summaries, files
// created with the wrong content, mode or time, links written through, and
// overwrite options that replace what they must keep.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/unzip/unzip_test_util.h"
#include "unzip/unzip.h"

namespace {

using uztest::BuildZip;
using uztest::CaptureOutput;
using uztest::Exists;
using uztest::File;
using uztest::g_progress;
using uztest::Link;
using uztest::Member;
using uztest::Pad;
using uztest::Progress;
using uztest::ReadFile;
using uztest::ZipLayout;
using uztest::ZipOptions;

// Fixture for full extraction runs with a progress callback. The results seen in these tests are 0
// for success, 1 for a warning or skipped entries, 2 for damaged data or a name that cannot be
// mapped, 3 for damaged archive structure and 103 for a CRC mismatch.
class Extract : public uztest::EngineTest {
 protected:
  void SetUp() override {
    uztest::EngineTest::SetUp();
    // The progress list is global and outlives a test. The helpers below do not clear it, so a
    // test that checks it after a second run has to clear it in between.
    g_progress.clear();
  }
  int Unzip(const std::vector<Member>& members, const char* options, const char* pattern = "*",
            const ZipOptions& o = {}) {
    return UnzipBytes(BuildZip(members, o), options, pattern);
  }
  // Takes finished archive bytes, for tests that patch header fields after building.
  int UnzipBytes(const std::string& zip, const char* options, const char* pattern = "*") {
    return RunEngine("t.zip", zip, pattern, options, Progress);
  }
  // Zip times carry no time zone and are read as local time. Holding the zone at UTC for the
  // fixture's lifetime makes the expected timestamps the same on every machine.
  uztest::ZoneGuard zone_{"UTC"};
};

// 2020-01-01 12:00:00 UTC, the fixtures' default time.
constexpr time_t kFixtureTime = 1577880000;

TEST_F(Extract, WritesFilesWithContentModeTimeAndProgress) {
  Member big = File("dir/big.bin", std::string(5000, 'q'), 8);
  // For Unix entries the upper 16 bits of the attributes hold the mode: 0100000 marks a regular
  // file and 0750 gives its permissions.
  big.attributes = 0100750u << 16;
  std::vector<Member> m = {File("a.txt", "alpha\n"), big};
  EXPECT_EQ(Unzip(m, ""), 0);
  EXPECT_EQ(out_, " Extracting: " + Pad("a.txt") + " " + "  Inflating: " + Pad("dir/big.bin") + " ");
  EXPECT_EQ(err_, "");
  EXPECT_EQ(ReadFile("a.txt"), "alpha\n");
  EXPECT_EQ(ReadFile("dir/big.bin"), std::string(5000, 'q'));
  EXPECT_EQ(uztest::StMode("a.txt") & 07777, 0644u);
  EXPECT_EQ(uztest::StMode("dir/big.bin") & 07777, 0750u);
  EXPECT_EQ(uztest::StMtime("a.txt"), kFixtureTime);
  EXPECT_EQ(uztest::StMtime("dir/big.bin"), kFixtureTime);
  // Progress counts the bytes written so far within one entry and starts again with the next. The
  // 6-byte file gives one call; 5000 bytes give calls at 2048 and 4096 and one for the remaining
  // 904.
  EXPECT_EQ(g_progress, (std::vector<int32_t>{6, 2048, 4096, 5000}));
}

TEST_F(Extract, WholeBlocksGiveOneProgressCallEach) {
  EXPECT_EQ(Unzip({File("exact", std::string(4096, 'e'))}, "qq"), 0);
  // 4096 is exactly two blocks of 2048, so there must be no third call for an empty remainder. The
  // empty file below gives no call at all but is still created.
  EXPECT_EQ(g_progress, (std::vector<int32_t>{2048, 4096}));
  g_progress.clear();
  EXPECT_EQ(Unzip({File("empty", "")}, "qqo"), 0);
  EXPECT_TRUE(g_progress.empty());
  EXPECT_EQ(ReadFile("empty"), "");
}

TEST_F(Extract, ModesFollowTheHostSystem) {
  // A fixed umask makes the expected modes independent of the environment the tests run in.
  mode_t old = umask(022);
  std::vector<Member> m(5);
  m[0] = File("dos_ro", "x");
  m[0].host = 0;
  m[0].attributes = 0x21;  // archive + read-only
  m[1] = File("dos_rw", "x");
  m[1].host = 0;
  m[1].attributes = 0x20;
  m[2] = File("unix", "x");
  m[2].attributes = 0100604u << 16;
  m[3] = File("amiga", "x");
  m[3].host = 1;
  m[3].attributes = 0;
  m[4] = File("hpfs", "x");
  m[4].host = 6;
  m[4].attributes = 1;
  EXPECT_EQ(Unzip(m, "qq"), 0);
  umask(old);
  EXPECT_EQ(uztest::StMode("dos_ro") & 07777, 0444u & ~022u);
  // 0666 & ~022 gives 0644, which shows that the umask applies to DOS entries. The read-only case
  // cannot show it, since 0444 has no write bits to lose.
  EXPECT_EQ(uztest::StMode("dos_rw") & 07777, 0666u & ~022u);
  EXPECT_EQ(uztest::StMode("unix") & 07777, 0604u);
  EXPECT_EQ(uztest::StMode("amiga") & 07777, 0666u);  // no umask for these hosts
  EXPECT_EQ(uztest::StMode("hpfs") & 07777, 0444u & ~022u);
}

// Each bad entry fails for a different reason, and good entries stand before and after them. The
// skip texts come out even with "qq", and the result is 1 because something was left out.
TEST_F(Extract, UnsupportedEntriesAreSkippedAndTheRestExtracted) {
  std::vector<Member> m;
  m.push_back(File("good1", "one"));
  Member enc = File("secret", "xx");
  // Bit 0 of the flags marks an encrypted entry.
  enc.flags = 1;
  m.push_back(enc);
  Member v21 = File("newer", "xx");
  v21.version_needed = 21;
  m.push_back(v21);
  Member vms = File("vmsfile", "xx");
  // Versions are written as ten times major plus minor, so 43 is 4.3, just above the 4.2 that can
  // be handled. The host value selects the VMS limit in place of the general 2.0.
  vms.version_needed = 43;
  vms.version_host = 2;
  m.push_back(vms);
  Member m7 = File("method7", "xx", 7);
  m.push_back(m7);
  Member m12 = File("method12", "xx", 12);
  m.push_back(m12);
  m.push_back(File("good2", "two"));
  EXPECT_EQ(Unzip(m, "qq"), 1);
  EXPECT_EQ(err_, " skipping: " + Pad("secret") + "  encrypted (not supported)" +
                      " skipping: " + Pad("newer") + "  need PK compat. v2.1 (can do v2.0)" +
                      " skipping: " + Pad("vmsfile") + "  need VMS compat. v4.3 (can do v4.2)" +
                      " skipping: " + Pad("method7") + "  compression method 7" +
                      " skipping: " + Pad("method12") + "  compression method 12");
  EXPECT_EQ(ReadFile("good1"), "one");
  EXPECT_EQ(ReadFile("good2"), "two");
  EXPECT_FALSE(Exists("secret"));
  EXPECT_FALSE(Exists("method7"));
  // In test mode the summary counts the skipped entries.
  EXPECT_EQ(Unzip(m, "tq"), 1);
  EXPECT_EQ(out_,
            "No errors detected in t.zip for the 2 files tested."
            "5 files skipped because of unsupported compression or encoding.");
}

TEST_F(Extract, VmsEntryIsTakenWithoutAQuestionWhenForced) {
  Member vms = File("vmsfile", "data");
  vms.version_host = 2;
  // 42 is the highest VMS version accepted, one below the 43 that is skipped in the test above.
  vms.version_needed = 42;
  EXPECT_EQ(Unzip({vms}, "qqo"), 0);
  EXPECT_EQ(ReadFile("vmsfile"), "data");
}

TEST_F(Extract, ShrunkEntryGivesAnEmptyFileAndABadCrc) {
  Member s = File("shrunk.txt", "payload", 1);
  // With raw set, the given bytes are stored as they are, while the recorded CRC is still that of
  // "payload".
  s.raw = true;
  s.raw_bytes = "\x01\x02\x03";
  EXPECT_EQ(Unzip({s}, ""), 103);
  char crc[80];
  // The computed CRC is 0 because no bytes are written, and the CRC-32 of empty data is 0.
  snprintf(crc, sizeof crc, " Bad CRC 00000000  (should be %08x)", uztest::Crc32("payload"));
  EXPECT_EQ(out_, "UnShrinking: " + Pad("shrunk.txt") + " " + crc);
  EXPECT_EQ(ReadFile("shrunk.txt"), "");
  EXPECT_EQ(Unzip({s}, "qo"), 103);
  EXPECT_EQ(out_, "UnShrinking: " + Pad("shrunk.txt") + " " + Pad("shrunk.txt") + ": " + crc);
  EXPECT_EQ(Unzip({s}, "qqo"), 103);
  EXPECT_EQ(out_, Pad("shrunk.txt") + ": " + crc);
}

TEST_F(Extract, UnknownLocalMethodLeavesAnEmptyFile) {
  ZipLayout l;
  std::string zip = BuildZip({File("odd", "abc"), File("fine", "def")}, {}, &l);
  // Offset 8 follows the 4-byte signature, the version and the flags. The central record still
  // says stored, so the entry passes the first selection and fails only when its data is to be
  // unpacked, after the file has been created.
  uztest::Put16(zip, l.local_offsets[0] + 8, 7);  // the local header says method 7
  EXPECT_EQ(UnzipBytes(zip, "qq"), 1);
  EXPECT_EQ(err_, "odd:  unknown compression method");
  EXPECT_EQ(ReadFile("odd"), "");
  EXPECT_EQ(ReadFile("fine"), "def");
}

TEST_F(Extract, DamagedDeflateStreamIsReportedAndTheRunGoesOn) {
  Member bad = File("bad.txt", "irrelevant", 8);
  bad.raw = true;
  bad.raw_bytes = "\x07\xff\xff\xff";  // last block, type 3: invalid
  std::vector<Member> m = {bad, File("after", "ok")};
  EXPECT_EQ(Unzip(m, "qq"), 2);
  EXPECT_EQ(err_, "  error:  invalid compressed (deflated) data for bad.txt");
  EXPECT_EQ(out_, "");
  EXPECT_TRUE(Exists("bad.txt"));
  EXPECT_EQ(uztest::StMtime("bad.txt"), kFixtureTime);  // closed and stamped
  EXPECT_EQ(ReadFile("after"), "ok");
  // Without 'q' the status line already names the entry, so the error text leaves the name out.
  // With 'q' the text has to carry it.
  EXPECT_EQ(Unzip(m, "o"), 2);
  EXPECT_EQ(err_, "  error:  invalid compressed data for inflate format");
  EXPECT_EQ(Unzip(m, "tq"), 2);
  EXPECT_EQ(err_, "  error:  invalid compressed (deflated) data for bad.txt");
  EXPECT_EQ(out_, "At least one error was detected in t.zip.");
}

TEST_F(Extract, CutDeflateStreamEnds) {
  std::string data;
  // The multiples repeat only after 10007 steps and start 0, 7919, 5831, 3743. Digits in such an
  // order compress poorly, so the stream is far longer than the 500 bytes kept below.
  for (int i = 0; i < 20000; ++i) data += std::to_string(i * 7919 % 10007);
  Member cut = File("cut.txt", data, 8);
  cut.raw = true;
  // The cut falls in the middle of the stream. The decoder has to report the missing input as
  // damaged data and not wait for more or make it up.
  cut.raw_bytes = uztest::RawDeflate(data).substr(0, 500);
  EXPECT_EQ(Unzip({cut}, "tqq"), 2);
  EXPECT_EQ(err_, "  error:  invalid compressed (deflated) data for cut.txt");
}

// The entry claims far more compressed bytes than the archive holds, and its
// data ends the file with a fixed block whose bits, repeated, decode as an
// endless run of literals. The decoder must see the end of the archive as
// the end of the entry instead of decoding its last byte forever.
TEST_F(Extract, ArchiveEndingInsideAnEntryEnds) {
  std::string name = "endless";
  std::string local;
  local += "PK\x03\x04";
  // The explicit lengths keep the zero bytes; a plain literal would end at the first one.
  local += std::string("\x14\x00", 2);          // version needed 2.0
  local += std::string("\x00\x00", 2);          // flags
  local += std::string("\x08\x00", 2);          // method 8
  local += std::string("\x00\x60\x21\x50", 4);  // time, date
  local += std::string("\x00\x00\x00\x00", 4);  // CRC
  local += std::string("\xf0\xff\xff\x7f", 4);  // compressed size: far beyond the file
  local += std::string("\x00\x00\x00\x01", 4);  // uncompressed size
  local += std::string("\x07\x00", 2);          // name length
  local += std::string("\x00\x00", 2);          // extra length
  local += name;
  // Bit 0: last block; bits 1-2: type 1 (fixed); then ones: 9-bit literal 255 codes.
  local += "\xfb\xff\xff";
  std::string central;
  central += "PK\x01\x02";
  central += std::string("\x14\x03\x14\x00", 4);  // made by Unix 2.0, needs 2.0
  // The central record repeats these 20 bytes in the same order: flags, method, time, date, CRC
  // and both sizes. Copying them keeps the two headers in agreement.
  central += local.substr(6, 20);                // flags .. uncompressed size, as local
  central += std::string("\x07\x00\x00\x00\x00\x00", 6);  // name, extra, comment lengths
  central += std::string("\x00\x00\x00\x00", 4);  // disk, internal attributes
  central += std::string("\x00\x00\xa4\x81", 4);  // external attributes: 0100644
  central += std::string(4, '\0');                   // local header offset, set below
  std::string end;
  end += "PK\x05\x06";
  end += std::string(4, '\0');                       // disks
  end += std::string("\x01\x00\x01\x00", 4);        // one entry
  std::string zip = central;                         // the central directory at 0,
  zip += name;
  // The central header is 46 bytes and the name 7, so the directory takes 53. With the 22-byte end
  // record after it, the local header starts at 75.
  uint32_t local_at = static_cast<uint32_t>(zip.size() + 22);
  uztest::Put32(zip, 42, local_at);                  // the local header after the end record
  end += std::string(4, '\0');
  uztest::Put32(end, 12, static_cast<uint32_t>(zip.size()));  // central size
  end += std::string(4, '\0');                       // central offset 0
  // The local part is 30 + 7 + 3 = 40 bytes, so its length fits the low byte of the comment length
  // and the high byte is 0. Counting it as comment keeps the end record valid while the entry's
  // data is the last thing in the file.
  end.push_back(static_cast<char>(local.size()));    // the local part is the "comment"
  end.push_back('\0');
  zip += end + local;
  EXPECT_EQ(UnzipBytes(zip, "tqq"), 2);
  EXPECT_EQ(err_, "  error:  invalid compressed (deflated) data for endless");
}

TEST_F(Extract, CrcMismatchIsReportedAndTheFileStays) {
  Member m = File("data.txt", "content", 8);
  m.crc_set = true;
  m.crc = 0x12345678;
  EXPECT_EQ(Unzip({m, File("next", "n")}, "qq"), 103);
  char crc[80];
  snprintf(crc, sizeof crc, " Bad CRC %08x  (should be 12345678)", uztest::Crc32("content"));
  // "qq" prints no status line, so the name comes before the CRC text. The mismatch does not
  // remove the file or stop the run, but it does set the final result.
  EXPECT_EQ(out_, Pad("data.txt") + ": " + crc);
  EXPECT_EQ(ReadFile("data.txt"), "content");
  EXPECT_EQ(ReadFile("next"), "n");
}

TEST_F(Extract, DataDescriptorTakesSizesFromTheCentralRecord) {
  ZipLayout l;
  Member m = File("dd.txt", std::string(3000, 'd'), 8);
  // Bit 3 says that the CRC and sizes were not known when the local header was written.
  m.flags = 8;
  std::string zip = BuildZip({m, File("after", "x")}, {}, &l);
  // The local header carries zeros for CRC and compressed size.
  uztest::Put32(zip, l.local_offsets[0] + 14, 0);
  // With a compressed size of 0 in the local header, an engine that trusted it would read no data
  // for this entry. The central record has the true size.
  uztest::Put32(zip, l.local_offsets[0] + 18, 0);
  EXPECT_EQ(UnzipBytes(zip, "qq"), 0);
  EXPECT_EQ(ReadFile("dd.txt"), std::string(3000, 'd'));
}

TEST_F(Extract, TestModeWritesNothingAndSummarises) {
  std::vector<Member> three = {File("a", "1"), File("b", "2", 8), File("c", "3")};
  EXPECT_EQ(Unzip(three, "t"), 0);
  EXPECT_EQ(out_, "  Testing: " + Pad("a") + "  OK" + "  Testing: " + Pad("b") + "  OK" +
                      "  Testing: " + Pad("c") + "  OK");
  EXPECT_FALSE(Exists("a"));
  EXPECT_TRUE(g_progress.empty());
  EXPECT_EQ(Unzip(three, "tq"), 0);
  EXPECT_EQ(out_, "No errors detected in t.zip for the 3 files tested.");
  EXPECT_EQ(Unzip({File("a", "1")}, "tq"), 0);
  EXPECT_EQ(out_, "No errors detected in t.zip for the 1 file tested.");
  EXPECT_EQ(Unzip(three, "tqq"), 0);
  EXPECT_EQ(out_, "");
  // A directory entry counts as a tested file in the summary.
  EXPECT_EQ(Unzip({File("dir/", "")}, "tq"), 0);
  EXPECT_EQ(out_, "No errors detected in t.zip for the 1 file tested.");
  std::vector<Member> skipped_only = three;
  // Marking every member as encrypted leaves nothing to test, which replaces the usual "No errors"
  // line with the caution and makes the result 1.
  for (Member& m : skipped_only) m.flags = 1;
  EXPECT_EQ(Unzip(skipped_only, "tq"), 1);
  EXPECT_EQ(out_,
            "Caution:  zero files tested in t.zip."
            "3 files skipped because of unsupported compression or encoding.");
}

TEST_F(Extract, StandardOutputModeWritesTheEntriesInOrder) {
  // Standard output is a file here, so the written bytes are what a pipe gets.
  std::vector<Member> m = {File("x/one", "first;"), File("two", std::string(3000, 's'), 8)};
  EXPECT_EQ(Unzip(m, "cqq"), 0);
  // The two contents follow each other directly, with no separator or name between them. No
  // directory x may appear either, since nothing is written to disk.
  EXPECT_EQ(out_, "first;" + std::string(3000, 's'));
  EXPECT_FALSE(Exists("x"));
  EXPECT_FALSE(Exists("two"));
}

// 150 entries fill two batches of 64 and leave 22 for a third, so both batch borders are crossed.
// The local parts lie in reverse order, which forces seeks backwards within and between batches.
TEST_F(Extract, BatchesKeepCentralOrderWhateverTheLocalOrder) {
  std::vector<Member> m;
  std::vector<size_t> order;
  std::string expected;
  for (int i = 0; i < 150; ++i) {
    char name[16];
    snprintf(name, sizeof name, "f%03d", i);
    // Length and letter both depend on the index, so swapped entries are noticed: f027 holds 27
    // times 'b' and is deflated, while f000 is empty and stored.
    m.push_back(File(name, std::string(static_cast<size_t>(i), 'a' + i % 26), i % 2 ? 8 : 0));
    order.push_back(static_cast<size_t>(149 - i));
    expected += std::string(i % 2 ? "  Inflating: " : " Extracting: ") + Pad(name) + " ";
  }
  ZipOptions o;
  o.local_order = order;
  EXPECT_EQ(Unzip(m, "", "*", o), 0);
  EXPECT_EQ(out_, expected);
  for (int i = 0; i < 150; ++i) {
    char name[16];
    snprintf(name, sizeof name, "f%03d", i);
    EXPECT_EQ(ReadFile(name), std::string(static_cast<size_t>(i), 'a' + i % 26)) << name;
  }
  EXPECT_EQ(Unzip(m, "tq", "*", o), 0);
  EXPECT_EQ(out_, "No errors detected in t.zip for the 150 files tested.");
}

TEST_F(Extract, OnlyMatchingEntriesTakeBatchSlots) {
  std::vector<Member> m;
  // 200 entries that do not match would fill more than three batches of 64. If they took slots,
  // the wanted entry would fall in the fourth batch.
  for (int i = 0; i < 200; ++i) m.push_back(File("skip" + std::to_string(i), "x"));
  m.push_back(File("wanted.txt", "yes"));
  EXPECT_EQ(Unzip(m, "tq", "*.txt"), 0);
  EXPECT_EQ(out_, "No errors detected in t.zip for the 1 file tested.");
  EXPECT_EQ(Unzip(m, "qq", "*.txt"), 0);
  EXPECT_EQ(ReadFile("wanted.txt"), "yes");
  EXPECT_FALSE(Exists("skip0"));
}

TEST_F(Extract, BadLocalHeadersAreReportedPerEntry) {
  ZipLayout l;
  std::vector<Member> m = {File("one", "1"), File("two", "2"), File("three", "3")};
  std::string zip = BuildZip(m, {}, &l);
  zip[l.local_offsets[0] + 1] = 'X';                         // local signature damaged
  // The first central record takes 46 bytes plus 3 for the name "one", and the local header offset
  // lies 42 bytes into the second record.
  uztest::Put32(zip, l.central_offset + 46 + 3 + 42, 90000);  // second entry's offset past the end
  EXPECT_EQ(UnzipBytes(zip, "qq"), 3);
  // Entries are numbered from 0 in these texts. Both failures are confined to their entry, so the
  // third is still extracted, but the result stays 3.
  EXPECT_EQ(err_,
            "file #0:  bad zipfile offset (can't find local header sig)"
            "file #1:  bad zipfile offset (lseek)");
  EXPECT_EQ(ReadFile("three"), "3");
}

TEST_F(Extract, CentralSignatureMissingEndsTheRunAfterTheBatch) {
  ZipLayout l;
  std::vector<Member> m = {File("one", "1"), File("two", "2")};
  std::string zip = BuildZip(m, {}, &l);
  // The third signature byte of the second record, found by skipping 46 bytes and the 3-byte name
  // of the first. Entry one was already gathered and is extracted before the run ends.
  zip[l.central_offset + 46 + 3 + 2] = 'X';  // second central signature
  EXPECT_EQ(UnzipBytes(zip, "qq"), 3);
  // rfind with position 0 matches only at the start, so this checks the beginning of the text and
  // leaves open what may follow.
  EXPECT_EQ(err_.rfind("error:  expected central file header signature not found (file #1)."
                       "  (please check that you have transferred or created the zipfile in the"
                       "  appropriate BINARY mode and that you have compiled unzip properly)",
                       0),
            0u);
  EXPECT_EQ(ReadFile("one"), "1");
  EXPECT_FALSE(Exists("two"));
}

TEST_F(Extract, MissingEndSignatureAfterTheDirectoryIsAWarning) {
  ZipLayout l;
  std::string zip = BuildZip({File("one", "1"), File("two", "2")}, {}, &l);
  // Offset 10 holds the total number of entries. With a count of 1 the engine looks for the end
  // signature where the second central record begins, extracts entry one and gives only a warning.
  uztest::Put16(zip, l.end_offset + 10, 1);  // claims one entry
  EXPECT_EQ(UnzipBytes(zip, "qq"), 1);
  EXPECT_EQ(err_,
            "warning:  didn't find end-of-central-dir signature at end of central dir."
            "  (please check that you have transferred or created the zipfile in the"
            "  appropriate BINARY mode and that you have compiled unzip properly)");
  EXPECT_EQ(ReadFile("one"), "1");
}

TEST_F(Extract, UnmappableNameRaisesTheResultToTwo) {
  // The name would lead out of the target directory, so it is refused. The entry after it succeeds
  // but does not lower the result again.
  EXPECT_EQ(Unzip({File("../escape", "x"), File("ok", "y")}, "qq"), 2);
  EXPECT_EQ(err_, "mapname:  conversion of [../escape] failed");
  EXPECT_EQ(ReadFile("ok"), "y");
}

// --- Overwrite options without questions ----------------------------------------------

class Overwrite : public Extract {
 protected:
  // Creates a file with a chosen age. The time has to be set after writing, because writing would
  // set it to the present.
  void Existing(const char* name, const char* content, time_t mtime) {
    uztest::WriteFile(name, content);
    struct timespec t[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, name, t, 0), 0);
  }
};

TEST_F(Overwrite, NeverOverwriteKeepsExistingFiles) {
  Existing("a", "old", kFixtureTime - 100);
  // Keeping an existing file is what 'n' asks for, so the result is 0 and not a warning.
  EXPECT_EQ(Unzip({File("a", "new"), File("b", "new")}, "qqn"), 0);
  EXPECT_EQ(ReadFile("a"), "old");
  EXPECT_EQ(ReadFile("b"), "new");
}

TEST_F(Overwrite, OverwriteAllReplacesNewerFiles) {
  Existing("a", "old", kFixtureTime + 100);
  EXPECT_EQ(Unzip({File("a", "new")}, "qqo"), 0);
  EXPECT_EQ(ReadFile("a"), "new");
}

TEST_F(Overwrite, UpdateSkipsFilesAsNewAsTheEntry) {
  Existing("same", "old", kFixtureTime);
  Existing("older", "old", kFixtureTime - 10);
  // An odd time one second before the entry's even time counts as as new.
  Existing("odd", "old", kFixtureTime - 1);
  // Under 'u' an entry is written when no file exists or the existing one is older; 'o' then
  // replaces without asking. Zip times have steps of two seconds, which is why the odd second is
  // rounded up before comparing.
  EXPECT_EQ(Unzip({File("same", "new"), File("older", "new"), File("odd", "new"),
                   File("fresh", "new")},
                  "qquo"),
            0);
  EXPECT_EQ(ReadFile("same"), "old");
  EXPECT_EQ(ReadFile("older"), "new");
  EXPECT_EQ(ReadFile("odd"), "old");
  EXPECT_EQ(ReadFile("fresh"), "new");
}

TEST_F(Overwrite, FreshenTouchesOnlyOlderExistingFiles) {
  Existing("older", "old", kFixtureTime - 10);
  EXPECT_EQ(Unzip({File("older", "new"), File("absent", "new"), File("nodir/x", "new")},
                  "qqfo"),
            0);
  EXPECT_EQ(ReadFile("older"), "new");
  EXPECT_FALSE(Exists("absent"));
  // Freshening must find out that the file is absent before it creates parent directories, or an
  // empty nodir would be left behind.
  EXPECT_FALSE(Exists("nodir"));
  EXPECT_EQ(err_, "");
}

TEST_F(Overwrite, CheckForNewerComparesWithTheLocalTime) {
  // The date packs year 1980 + 40, month 1 and day 1, and the time packs hour 12, so together they
  // are kFixtureTime in UTC.
  lrec.last_mod_file_date = 0x5021;
  lrec.last_mod_file_time = 0x6000;
  Existing("f", "x", kFixtureTime - 2);
  // The function returns 0 for an older file, 1 for one as new or newer and -1 when there is none.
  // At two seconds less the file is older; at one second less it rounds up to the same time.
  EXPECT_EQ(check_for_newer("f"), 0);
  Existing("f", "x", kFixtureTime - 1);
  EXPECT_EQ(check_for_newer("f"), 1);
  Existing("f", "x", kFixtureTime);
  EXPECT_EQ(check_for_newer("f"), 1);
  EXPECT_EQ(check_for_newer("nothing"), -1);
}

// --- Symbolic links --------------------------------------------------------------------

class Links : public Extract {
 protected:
  // The tests run inside work, with outside as its sibling. A write that follows a link out of the
  // working directory therefore lands in a place the tests can inspect.
  void SetUp() override {
    Extract::SetUp();
    ASSERT_EQ(mkdir("outside", 0700), 0);
    ASSERT_EQ(mkdir("work", 0700), 0);
    ASSERT_EQ(chdir("work"), 0);
  }
  // Gives an empty string when the path is missing or is not a link, so a comparison with a real
  // target then fails.
  std::string LinkTarget(const std::string& p) {
    char buf[4096];
    ssize_t n = readlink(p.c_str(), buf, sizeof buf);
    return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
  }
};

TEST_F(Links, StoredLinkIsCreated) {
  // No entry creates sub, so making the link has to create its parent. The target is kept as text
  // and resolves from sub, which is why it needs the "../".
  EXPECT_EQ(Unzip({File("real.txt", "r"), Link("sub/ln", "../real.txt")}, "qq"), 0);
  EXPECT_TRUE(S_ISLNK(uztest::StMode("sub/ln")));
  EXPECT_EQ(LinkTarget("sub/ln"), "../real.txt");
  EXPECT_EQ(ReadFile("sub/ln"), "r");
}

TEST_F(Links, ExistingNameIsReplacedOnlyWithOverwriteAll) {
  uztest::WriteFile("ln", "file");
  EXPECT_EQ(Unzip({Link("ln", "target")}, "qqo"), 0);
  EXPECT_EQ(LinkTarget("ln"), "target");
  uztest::WriteFile("kept", "file");
  EXPECT_EQ(Unzip({Link("kept", "target")}, "qqn"), 0);
  EXPECT_EQ(ReadFile("kept"), "file");
}

TEST_F(Links, LinkToOutsideThenAFileBelowItWritesNothingOutside) {
  std::string outside = dir_ + "/outside";
  // The link itself may point outside and is created. What is refused is using it as a directory
  // for the next entry, and that raises the result to 2.
  EXPECT_EQ(Unzip({Link("x", outside), File("x/evil", "pwned")}, "qqo"), 2);
  EXPECT_EQ(err_, "mapname:  conversion of [x/evil] failed");
  EXPECT_FALSE(Exists(outside + "/evil"));
  EXPECT_EQ(LinkTarget("x"), outside);
}

TEST_F(Links, RelativeLinkUpwardsThenAFileBelowIt) {
  // The third entry names the link itself as a directory, which covers the directory path as well
  // as the file path.
  EXPECT_EQ(Unzip({Link("up", "../outside"), File("up/evil", "pwned"), File("up/", "")}, "qqo"), 2);
  EXPECT_FALSE(Exists("../outside/evil"));
}

TEST_F(Links, DanglingLinkIsReplacedByAFileOfTheSameName) {
  std::string outside = dir_ + "/outside/created";
  // The link's target does not exist, so opening "dl" for writing would create a file in outside.
  // The link has to be removed first and a new regular file made in its place.
  EXPECT_EQ(Unzip({Link("dl", outside), File("dl", "plain file")}, "qqo"), 0);
  EXPECT_FALSE(Exists(outside));
  EXPECT_TRUE(S_ISREG(uztest::StMode("dl")));
  EXPECT_EQ(ReadFile("dl"), "plain file");
}

TEST_F(Links, LinkToAFileOutsideIsReplacedNotWrittenThrough) {
  uztest::WriteFile("../outside/victim", "original");
  std::string victim = dir_ + "/outside/victim";
  // Here the target does exist, and opening the name for writing would truncate the victim through
  // the link. Its unchanged content shows that the link was replaced and not followed.
  EXPECT_EQ(Unzip({Link("v", victim), File("v", "overwritten?")}, "qqo"), 0);
  EXPECT_EQ(ReadFile("../outside/victim"), "original");
  EXPECT_EQ(ReadFile("v"), "overwritten?");
}

TEST_F(Links, DeflatedLinkIsIgnoredWithAWarning) {
  Member m = Link("dl", "target-of-link");
  // A link is only made from a stored entry. A deflated one is ignored, and the warning goes to
  // standard output, not standard error.
  m.method = 8;
  EXPECT_EQ(Unzip({m}, "qq"), 1);
  EXPECT_EQ(out_, "  warning:  symbolic link ignored");
  EXPECT_FALSE(Exists("dl"));
}

TEST_F(Links, LinksAreRegularDataInTestAndStandardOutputModes) {
  // A link entry's data is its target path, so these modes print or check that text and create
  // nothing.
  EXPECT_EQ(Unzip({Link("ln", "the-target")}, "cqq"), 0);
  EXPECT_EQ(out_, "the-target");
  EXPECT_EQ(Unzip({Link("ln", "the-target")}, "t"), 0);
  EXPECT_EQ(out_, "  Testing: " + Pad("ln") + "  OK");
  EXPECT_FALSE(Exists("ln"));
}

// --- Archives written by Python's zipfile -------------------------------------------------

TEST_F(Extract, ReproducesAnArchiveWrittenByPythonZipfile) {
  // The script writes the archive and, beside it, the expected contents plus a .meta file with the
  // octal mode and the timestamp. The random seed is fixed, and the seconds are even because zip
  // times cannot hold odd ones.
  const char* script = R"PY(
import os, zipfile, random, time
random.seed(7)
os.makedirs('src/deep/er', exist_ok=True)
files = {
  'src/empty': b'',
  'src/text.txt': b'line\n' * 1000,
  'src/deep/er/random.bin': bytes(random.getrandbits(8) for _ in range(70000)),
  'src/deep/exec.sh': b'#!/bin/sh\necho hi\n',
}
modes = {'src/empty': 0o600, 'src/text.txt': 0o644, 'src/deep/er/random.bin': 0o640,
         'src/deep/exec.sh': 0o755}
times = {'src/empty': (2001, 2, 3, 4, 5, 6), 'src/text.txt': (2019, 7, 8, 9, 10, 12),
         'src/deep/er/random.bin': (2010, 12, 31, 23, 59, 58), 'src/deep/exec.sh': (1999, 1, 1, 0, 0, 0)}
with zipfile.ZipFile('py.zip', 'w') as z:
    for name, data in files.items():
        zi = zipfile.ZipInfo(name, times[name])
        zi.create_system = 3
        zi.external_attr = (0o100000 | modes[name]) << 16
        zi.compress_type = zipfile.ZIP_STORED if name.endswith('.sh') else zipfile.ZIP_DEFLATED
        z.writestr(zi, data)
    z.writestr(zipfile.ZipInfo('src/deep/dir/', (2005, 5, 5, 5, 5, 6)), b'')
os.makedirs('expect', exist_ok=True)
for name, data in files.items():
    open('expect/' + name.replace('/', '_'), 'wb').write(data)
    ts = time.mktime(times[name] + (0, 0, -1))
    open('expect/' + name.replace('/', '_') + '.meta', 'w').write('%o %d' % (modes[name], ts))
)PY";
  uztest::Python(script, dir_);
  ASSERT_EQ(mkdir("out", 0700), 0);
  // Extraction runs in its own directory, so the script's src tree cannot be mistaken for
  // extracted files.
  ASSERT_EQ(chdir("out"), 0);
  CaptureOutput cap;
  int r = KXUnzip("../py.zip", "*", "qq", nullptr);
  cap.Stop();
  EXPECT_EQ(r, 0);
  EXPECT_EQ(cap.out + cap.err, "");
  for (const char* name : {"src/empty", "src/text.txt", "src/deep/er/random.bin", "src/deep/exec.sh"}) {
    // Builds the same flat name as the script: src/deep/exec.sh becomes src_deep_exec.sh.
    std::string flat(name);
    for (char& c : flat)
      if (c == '/') c = '_';
    EXPECT_EQ(ReadFile(name), ReadFile("../expect/" + flat)) << name;
    unsigned mode = 0;
    long long ts = 0;
    ASSERT_EQ(sscanf(ReadFile("../expect/" + flat + ".meta").c_str(), "%o %lld", &mode, &ts), 2);
    EXPECT_EQ(uztest::StMode(name) & 07777, mode) << name;
    EXPECT_EQ(uztest::StMtime(name), ts) << name;
  }
  struct stat st;
  // No file lies below this directory, so it can only come from its own entry.
  EXPECT_EQ(stat("src/deep/dir", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

}  // namespace
