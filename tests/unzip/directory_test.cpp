// Catches faults of the directory reader and the entry points: an end record
// missed at block boundaries (the carry-over `hold`), with a full-length
// comment or found outside the search window; shifted archives processed at
// the wrong offsets or with the wrong message and result; multi-disk claims;
// over-long names that derail the next record; enumeration reporting the
// wrong entries or names; archive lookup with ".zip"; option letters.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/unzip/unzip_test_util.h"
#include "unzip/unzip.h"

namespace {

using uztest::BuildZip;
using uztest::CaptureOutput;
using uztest::Member;
using uztest::ZipLayout;
using uztest::ZipOptions;

const char kReport[] =
    "  (please check that you have transferred or created the zipfile in the"
    "  appropriate BINARY mode and that you have compiled unzip properly)";

// The 22-byte end record with no entries.
std::string EndRecord(uint16_t comment_length = 0) {
  // The explicit length and the sixteen zero bytes bring the comment length to offset 20, low byte
  // first, and the record to 22 bytes.
  std::string e("PK\x05\x06", 4);
  e += std::string(16, '\0');
  e.push_back(static_cast<char>(comment_length & 0xFF));
  e.push_back(static_cast<char>(comment_length >> 8));
  return e;
}

// --- End-record search, driven directly -----------------------------------------

class EndSearch : public uztest::TempDirTest {
 protected:
  // Writes `data`, runs the search and returns the file position of the
  // record found, or -1 (message in err_).
  long Find(const std::string& data, const char* stale_hold = "\xee\xee\xee\xee") {
    // find_end_central_dir takes no arguments and works on the engine's globals, so the name,
    // length, buffer pointers, signature and descriptor are all planted before the call.
    uztest::WriteFile("a.zip", data);
    strcpy(zipfn, "a.zip");
    ziplen = static_cast<int32_t>(data.size());
    // The four bytes past the block are the carry-over area. The 0xEE filler cannot be mistaken
    // for part of a signature.
    block_.assign(INBUFSIZ + 4, 0xEE);
    memcpy(block_.data() + INBUFSIZ, stale_hold, 4);
    inbuf = block_.data();
    hold = inbuf + INBUFSIZ;
    inptr = inbuf;
    incnt = 0;
    memcpy(end_central_sig, "PK\x05\x06", 5);
    zipfd = open(zipfn, O_RDONLY);
    CaptureOutput cap;
    int r = find_end_central_dir();
    cap.Stop();
    err_ = cap.err;
    // Computed before the readbuf below moves inptr. The block's file position plus the offset
    // within the block gives the record's place.
    long at = r == 0 ? cur_zipfile_bufstart + (inptr - inbuf) : -1;
    if (r == 0) {
      // The input stands at the record: the next bytes read are its signature.
      uint8_t sig4[4];
      EXPECT_EQ(readbuf(sig4, 4), 4);
      EXPECT_EQ(memcmp(sig4, "PK\x05\x06", 4), 0);
    }
    close(zipfd);
    zipfd = -1;
    // These globals outlive the fixture, whose block_ they point into.
    inbuf = hold = nullptr;
    return at;
  }
  std::vector<uint8_t> block_;
  std::string err_;
};

// One byte less than the smallest end record.
TEST_F(EndSearch, FileShorterThanARecordIsNotAnArchive) {
  EXPECT_EQ(Find(EndRecord().substr(0, 21)), -1);
  EXPECT_EQ(err_,
            "File:  a.zip     End-of-central-directory signature not found.  Either this file is not"
            "     a zipfile, or it constitutes one disk of a multi-part archive.  In the"
            "     latter case the central directory and zipfile comment will be found on"
            "     the last disk(s) of this archive.");
}

// 2026 + 22 = 2048, so the record ends exactly with the first block. The second case is the
// smallest archive there is, a lone end record.
TEST_F(EndSearch, FindsTheLastPossiblePositionInOneBlock) {
  EXPECT_EQ(Find(std::string(2026, 'x') + EndRecord()), 2026);
  EXPECT_EQ(Find(EndRecord()), 0);
}

TEST_F(EndSearch, FindsARecordThatStraddlesABlockBoundary) {
  // Positions 2045..2047: the signature's tail lies in the next block.
  for (int at = 2044; at <= 2048; ++at)
    EXPECT_EQ(Find(std::string(static_cast<size_t>(at), 'x') + EndRecord()), at) << at;
  // The same split at the next boundary: "PK" fills 4094 and 4095, and the other two bytes open
  // the block at 4096.
  EXPECT_EQ(Find(std::string(4094, 'x') + EndRecord()), 4094);
  // Further down: the carry-over comes from the block read before.
  EXPECT_EQ(Find(std::string(2046, 'x') + EndRecord(3000) + std::string(3000, 'c')), 2046);
  // Here just the "P" lies in the lower block, so three of the four bytes must come from the
  // carry-over.
  EXPECT_EQ(Find(std::string(2047, 'x') + EndRecord(5000) + std::string(5000, 'c')), 2047);
}

TEST_F(EndSearch, SignaturePartlyInAnUnreadTailDoesNotMatch) {
  // The tail after the last whole block is 10 bytes, too short to be read;
  // "PK\5\6" across the boundary at 2046 is comment text, the record is at 0.
  std::string data = EndRecord(2058 - 22);
  // Fills up to position 2046, so that "PK" ends the first block and the other two signature bytes
  // fall into the unread tail. The stale bytes passed to Find are precisely those two, so a search
  // that trusted them would report 2046 instead of 0.
  data += std::string(2046 - 22, 'c');
  data += std::string("PK\x05\x06", 4);
  data += std::string(2058 - data.size(), 'c');
  ASSERT_EQ(data.size(), 2058u);
  // Whatever the carry-over area held before must not complete the signature.
  EXPECT_EQ(Find(data, "\x05\x06\x00\x00"), 0);
}

// The comment is 40 + 4 + 56 = 100 bytes, as the record at 500 declares, yet the signature inside
// it at 500 + 22 + 40 = 562 is reported. The search goes by the signature and does not check that
// a proper record follows.
TEST_F(EndSearch, TheLastSignatureWins) {
  std::string data = std::string(500, 'x') + EndRecord(100);
  data += std::string(40, 'c') + std::string("PK\x05\x06", 4) + std::string(56, 'c');
  EXPECT_EQ(Find(data), 562);
}

// 65535 is the most a 16-bit comment length can hold, so the search has to reach back 65557 bytes
// from the end of the file.
TEST_F(EndSearch, FindsARecordWithTheLongestComment) {
  std::string data = std::string(3000, 'x') + EndRecord(65535) + std::string(65535, 'c');
  EXPECT_EQ(Find(data), 3000);
}

// The record starts 70022 bytes before the end, farther back than the longest comment could put
// it.
TEST_F(EndSearch, RecordOutsideTheWindowIsNotFound) {
  std::string data = EndRecord() + std::string(70000, 'c');
  EXPECT_EQ(Find(data), -1);
  EXPECT_NE(err_.find("End-of-central-directory signature not found."), std::string::npos);
}

// --- seek_archive -----------------------------------------------------------------

class Seek : public uztest::TempDirTest {
 protected:
  void SetUp() override {
    uztest::TempDirTest::SetUp();
    // The alphabet repeats after 26 bytes, and 2048 is no multiple of 26, so data taken from a
    // neighbouring block does not compare equal.
    for (int i = 0; i < 5000; ++i) data_.push_back(static_cast<char>('a' + i % 26));
    uztest::WriteFile("s.bin", data_);
    block_.assign(INBUFSIZ + 4, 0);
    inbuf = inptr = block_.data();
    incnt = 0;
    // Blocks start at multiples of 2048, so -1 keeps the zeroed buffer from passing for a block
    // already read.
    cur_zipfile_bufstart = -1;
    zipfd = open("s.bin", O_RDONLY);
  }
  void TearDown() override {
    close(zipfd);
    zipfd = -1;
    inbuf = inptr = nullptr;
    uztest::TempDirTest::TearDown();
  }
  // Returns what readbuf delivered: fewer than n bytes at the end of the file, and an empty string
  // for a result of zero or less.
  std::string Next(unsigned n) {
    std::vector<uint8_t> b(n);
    int got = readbuf(b.data(), n);
    return std::string(b.begin(), b.begin() + (got > 0 ? got : 0));
  }
  std::string data_;
  std::vector<uint8_t> block_;
};

TEST_F(Seek, ReadsTheAlignedBlockAndServesFromIt) {
  // 2050 lies two bytes into the block at 2048, which leaves 2046 bytes to serve.
  ASSERT_EQ(seek_archive(2050), 0);
  EXPECT_EQ(cur_zipfile_bufstart, 2048);
  EXPECT_EQ(incnt, 2046);
  EXPECT_EQ(Next(3), data_.substr(2050, 3));
  // Within the same block: no read, the pointer moves back and forth.
  ASSERT_EQ(seek_archive(2048), 0);
  EXPECT_EQ(incnt, 2048);
  EXPECT_EQ(Next(2), data_.substr(2048, 2));
  // The last byte of the block. The ten-byte read that follows gets one byte from the buffer and
  // has to fetch the next block for the other nine.
  ASSERT_EQ(seek_archive(4095), 0);
  EXPECT_EQ(incnt, 1);
  EXPECT_EQ(Next(10), data_.substr(4095, 10));  // runs on into the next block
}

// The block at 4096 holds 904 bytes. Position 5009 would be its byte 913, and the count left must
// then be 0, not negative.
TEST_F(Seek, TheLastBlockIsShort) {
  ASSERT_EQ(seek_archive(4100), 0);
  EXPECT_EQ(cur_zipfile_bufstart, 4096);
  EXPECT_EQ(incnt, 5000 - 4100);
  ASSERT_EQ(seek_archive(4999 + 10), 0);  // beyond the end: nothing to read
  EXPECT_EQ(incnt, 0);
  EXPECT_EQ(Next(1), "");
}

// 9000 belongs to the block at 8192, which does not exist in a file of 5000 bytes. Position 5009
// above succeeds because its block can still be read in part.
TEST_F(Seek, BlockBeyondTheEndGivesEof) { EXPECT_EQ(seek_archive(9000), 51); }

TEST_F(Seek, NegativePositionIsReported) {
  CaptureOutput cap;
  EXPECT_EQ(seek_archive(-1), 3);
  cap.Stop();
  EXPECT_EQ(cap.err, std::string("error:  attempt to seek before beginning of zipfile") + kReport);
}

// --- Whole archives through KXUnzip ---------------------------------------------

struct Listed {
  std::string name;
  uint32_t size;
  // The last argument of KXUnzipEnumFiles, handed back unchanged with the entries.
  int32_t extra;
};
// The callback is a plain function without a context pointer, so its results need a global. A test
// that lists twice clears it in between, or the entries would pile up.
std::vector<Listed> g_listed;
void Collect(const char* name, uint32_t size, int32_t extra) { g_listed.push_back({name, size, extra}); }

class Archive : public uztest::EngineTest {
 protected:
  void SetUp() override {
    uztest::EngineTest::SetUp();
    g_listed.clear();
  }
  int Unzip(const std::string& zip, const char* pattern, const char* options) {
    return RunEngine("t.zip", zip, pattern, options);
  }
  int List(const std::string& zip, const char* pattern, const char* options = nullptr) {
    if (options) {
      pEnumFilesCallBack = Collect;
      return RunEngine("t.zip", zip, pattern, options);
    }
    // The entry point is called directly with 77 as the extra value, which the tests expect back.
    // Starting r at -1 keeps a call that never assigned it from looking like success.
    uztest::WriteFile("t.zip", zip);
    int r = -1;
    qvtest::CaptureStdio([&] { r = KXUnzipEnumFiles("t.zip", pattern, Collect, 77); }, &out_, &err_);
    return r;
  }
  std::vector<std::string> Names() {
    std::vector<std::string> n;
    for (const Listed& l : g_listed) n.push_back(l.name);
    return n;
  }
};

// One stored entry at the top and one deflated entry in a subdirectory, so tests that extract both
// cover either method and the creation of a directory.
std::vector<Member> TwoFiles() {
  Member a;
  a.name = "a.txt";
  a.data = "alpha\n";
  Member b;
  b.name = "sub/b.txt";
  b.data = std::string(3000, 'b');
  b.method = 8;
  return {a, b};
}

TEST_F(Archive, ListsEveryEntryWithSizeAndExtraValue) {
  EXPECT_EQ(List(BuildZip(TwoFiles()), "*"), 1111);  // "*" does not count as a match
  ASSERT_EQ(g_listed.size(), 2u);
  EXPECT_EQ(g_listed[0].name, "a.txt");
  EXPECT_EQ(g_listed[0].size, 6u);
  EXPECT_EQ(g_listed[0].extra, 77);
  EXPECT_EQ(g_listed[1].name, "sub/b.txt");
  EXPECT_EQ(g_listed[1].size, 3000u);
  EXPECT_EQ(out_ + err_, "");
}

// The star also spans slashes, so "sub/b.so" is listed. The entry "lib/" is the bare prefix, with
// nothing left after stripping, and is not reported.
TEST_F(Archive, ListingWithAPrefixPatternStripsThePrefix) {
  std::vector<Member> m(4);
  m[0].name = "lib/";
  m[1].name = "lib/a.so";
  m[1].data = "so";
  m[2].name = "doc/x";
  m[3].name = "lib/sub/b.so";
  EXPECT_EQ(List(BuildZip(m), "lib/*"), 0);
  EXPECT_EQ(Names(), (std::vector<std::string>{"a.so", "sub/b.so"}));
  g_listed.clear();
  EXPECT_EQ(List(BuildZip(m), "nostar"), 1111);  // no star: every entry, full name
  EXPECT_EQ(Names(), (std::vector<std::string>{"lib/", "lib/a.so", "doc/x", "lib/sub/b.so"}));
}

TEST_F(Archive, LaterVCallReportsToTheCallbackLastStored) {
  // This call leaves Collect stored in the engine. The later "v" call passes no callback, yet its
  // two entries arrive in g_listed.
  List(BuildZip(TwoFiles()), "*");
  g_listed.clear();
  uztest::WriteFile("t.zip", BuildZip(TwoFiles()));
  CaptureOutput cap;
  KXUnzip("t.zip", "*", "v", nullptr);
  cap.Stop();
  EXPECT_EQ(g_listed.size(), 2u);
}

// Both entries have the same name, so the host number alone decides: 0 is DOS and gets folded, 3
// is Unix and stays as it is.
TEST_F(Archive, DosNamesAreListedInLowerCase) {
  std::vector<Member> m(2);
  m[0].name = "README.TXT";
  m[0].host = 0;
  m[1].name = "README.TXT";
  m[1].host = 3;
  List(BuildZip(m), "*");
  EXPECT_EQ(Names(), (std::vector<std::string>{"readme.txt", "README.TXT"}));
}

TEST_F(Archive, CommentIsShownOnlyWhenNotQuiet) {
  ZipOptions o;
  // Covers the carriage return cases: one before a newline goes, of two before a newline one
  // stays, and one at the very end goes.
  o.comment = "line one\r\nline two\r\r\nend\r";
  std::string zip = BuildZip(TwoFiles(), o);
  EXPECT_EQ(List(zip, "*"), 1111);
  EXPECT_EQ(out_, "[t.zip] comment:line one\nline two\r\nend");
  EXPECT_EQ(err_, "");
  EXPECT_EQ(Unzip(zip, "*", "tq"), 0);
  EXPECT_EQ(out_, "No errors detected in t.zip for the 2 files tested.");
  // The second q silences the summary line as well.
  EXPECT_EQ(Unzip(zip, "*", "tqq"), 0);
  EXPECT_EQ(out_, "");
}

// The bare end record is a valid archive with no entries. The warning appears even with "qq",
// since quiet mode does not hold back standard error.
TEST_F(Archive, EmptyArchiveIsAWarning) {
  EXPECT_EQ(List(EndRecord(), "*"), 1);
  EXPECT_EQ(err_, "warning:  zipfile is empty");
  EXPECT_TRUE(g_listed.empty());
  EXPECT_EQ(Unzip(EndRecord(), "*", "qq"), 1);
  EXPECT_EQ(err_, "warning:  zipfile is empty");
}

TEST_F(Archive, NotAnArchiveGivesTwo) {
  // These 32 bytes are long enough to be searched, while "tiny" is shorter than an end record;
  // both must give 2.
  EXPECT_EQ(Unzip("this is not a zip archive at all", "*", ""), 2);
  EXPECT_NE(err_.find("File:  t.zip     End-of-central-directory signature not found."),
            std::string::npos);
  EXPECT_EQ(Unzip("tiny", "*", ""), 2);
}

// The offsets were written as if the prefix were absent, so they are all 100 too small. The
// contents are compared to show that the correction reaches the local headers too.
TEST_F(Archive, LeadingBytesAreCountedAndWarnedAbout) {
  ZipOptions o;
  o.prefix = std::string(100, '#');
  EXPECT_EQ(Unzip(BuildZip(TwoFiles(), o), "*", "qq"), 1);
  EXPECT_EQ(err_,
            "warning:  extra 100 bytes at beginning or within zipfile"
            "          (attempting to process anyway)");
  EXPECT_EQ(uztest::ReadFile("a.txt"), "alpha\n");
  EXPECT_EQ(uztest::ReadFile("sub/b.txt"), std::string(3000, 'b'));
}

// Offsets and real positions agree here, so there is no gap to report even though the file does
// not begin with an entry.
TEST_F(Archive, LeadingBytesCountedInTheOffsetsAreNoWarning) {
  ZipOptions o;
  o.prefix = "PK00";
  o.offsets_include_prefix = true;
  EXPECT_EQ(Unzip(BuildZip(TwoFiles(), o), "*", "qq"), 0);
  EXPECT_EQ(err_, "");
  EXPECT_EQ(uztest::ReadFile("a.txt"), "alpha\n");
}

TEST_F(Archive, NullCentralOffsetIsCorrected) {
  ZipLayout l;
  std::string zip = BuildZip(TwoFiles(), {}, &l);
  // Offset 16 of the end record holds the start of the central directory. The entries precede it,
  // so 0 cannot be right.
  uztest::Put32(zip, l.end_offset + 16, 0);
  EXPECT_EQ(Unzip(zip, "*", "qq"), 2);
  EXPECT_EQ(err_, "error:  NULL central directory offset (attempting to process anyway)");
  EXPECT_EQ(uztest::ReadFile("sub/b.txt"), std::string(3000, 'b'));
}

TEST_F(Archive, MissingBytesAtTheFrontAreCompensated) {
  // Offsets written for an archive 4 bytes longer than the file.
  ZipOptions o;
  o.prefix = "CUT!";
  o.offsets_include_prefix = true;
  // Cutting the prefix off again leaves offsets that are all 4 too large, the reverse of the
  // leading bytes case.
  std::string zip = BuildZip(TwoFiles(), o).substr(4);
  EXPECT_EQ(Unzip(zip, "*", "qq"), 2);
  EXPECT_EQ(err_, "error:  missing 4 bytes in zipfile (attempting to process anyway)");
  EXPECT_EQ(uztest::ReadFile("a.txt"), "alpha\n");
}

TEST_F(Archive, CentralDirectoryLengthTooLongIsCompensated) {
  ZipLayout l;
  std::string zip = BuildZip(TwoFiles(), {}, &l);
  // Offset 12 holds the directory's size. Offset plus size now points 16 bytes past the end
  // record, which reads as missing bytes first; the second message comes when the directory turns
  // up where the recorded offset says.
  uztest::Put32(zip, l.end_offset + 12, l.central_size + 16);
  EXPECT_EQ(Unzip(zip, "*", "qq"), 2);
  EXPECT_EQ(err_,
            "error:  missing 16 bytes in zipfile (attempting to process anyway)"
            "error:  reported length of central directory is 16 bytes too"
            "        long (Atari STZIP zipfile?  Drumlow ZIPSPLIT zipfile?)."
            "        Compensating...");
  EXPECT_EQ(uztest::ReadFile("a.txt"), "alpha\n");
}

// With the first signature broken, no correction of the offset can find the directory, so the run
// gives up with 3 instead of the 2 of the repairable cases.
TEST_F(Archive, CentralDirectoryNowhereIsSevere) {
  ZipLayout l;
  std::string zip = BuildZip(TwoFiles(), {}, &l);
  zip[l.central_offset + 2] = 'X';  // damage the first central signature
  EXPECT_EQ(Unzip(zip, "*", "qq"), 3);
  EXPECT_EQ(err_, std::string("error:  start of central directory not found; zipfile corrupt.") +
                      kReport);
}

TEST_F(Archive, TwoPartClaimIsProcessedWithAWarning) {
  ZipLayout l;
  std::string zip = BuildZip(TwoFiles(), {}, &l);
  // Offsets 4 and 6 hold this disk's number and that of the disk where the directory starts. They
  // count from zero, so 1 is announced as disk 2.
  uztest::Put16(zip, l.end_offset + 4, 1);
  uztest::Put16(zip, l.end_offset + 6, 1);
  EXPECT_EQ(Unzip(zip, "*", "qq"), 1);
  EXPECT_EQ(err_,
            "     Warning:  zipfile claims to be disk 2 of a two-part archive;"
            "     attempting to process anyway.  If no further errors occur, this"
            "     archive was probably created by PAK v2.51 or earlier.  This bug"
            "     was reported to NoGate in March 1991 and was supposed to have been"
            "     fixed by mid-1991; as of mid-1992 it still hadn't been.");
  EXPECT_EQ(uztest::ReadFile("a.txt"), "alpha\n");
}

TEST_F(Archive, MultiDiskArchiveIsRefused) {
  ZipLayout l;
  std::string zip = BuildZip(TwoFiles(), {}, &l);
  // The directory's disk stays 0 while this disk is 2, so the two-part exception does not apply
  // and nothing is extracted.
  uztest::Put16(zip, l.end_offset + 4, 2);
  EXPECT_EQ(Unzip(zip, "*", "qq"), 11);
  EXPECT_EQ(err_, "error:  zipfile is part of multi-disk archive (sorry, not supported).");
  EXPECT_FALSE(uztest::Exists("a.txt"));
}

TEST_F(Archive, OverlongNameIsTruncatedAndTheNextRecordStillRead) {
  std::vector<Member> m(2);
  // 1100 characters exceed the 1024 that are kept. The other 76 must still be skipped in the
  // input, or the next record's signature would be looked for inside the name.
  m[0].name = std::string(1100, 'n');
  m[1].name = "next.txt";
  EXPECT_EQ(List(BuildZip(m), "*"), 1);
  EXPECT_EQ(err_, "warning:  filename too long--truncating.[ " + std::string(1024, 'n') + " ]");
  EXPECT_EQ(Names(), (std::vector<std::string>{std::string(1024, 'n'), "next.txt"}));
}

TEST_F(Archive, ListingStopsSilentlyAtAMissingCentralSignature) {
  ZipLayout l;
  std::string zip = BuildZip(TwoFiles(), {}, &l);
  // Damage the second central record's signature (the first is 46 + 5 bytes long).
  zip[l.central_offset + 46 + 5 + 3] = 'X';
  // The same result as a damaged first record, but the entry before the damage has already been
  // reported.
  EXPECT_EQ(List(zip, "*"), 3);
  EXPECT_EQ(err_, "");
  EXPECT_EQ(Names(), (std::vector<std::string>{"a.txt"}));
}

TEST_F(Archive, ListingWithoutEndSignatureIsAWarning) {
  ZipLayout l;
  std::string zip = BuildZip(TwoFiles(), {}, &l);
  // One entry fewer in the count: the end signature is not where the reader
  // expects it after the last record it reads.
  uztest::Put16(zip, l.end_offset + 10, 1);
  // Reading stops after "a.txt" and meets the second central record where the end signature should
  // be.
  EXPECT_EQ(List(zip, "*"), 1);
  EXPECT_EQ(Names(), (std::vector<std::string>{"a.txt"}));
}

// --- Locating the archive, options -------------------------------------------------

TEST_F(Archive, AppendsZipWhenTheNameIsMissingOrADirectory) {
  uztest::WriteFile("data.zip", BuildZip(TwoFiles()));
  EXPECT_EQ(KXUnzip("data", "*", "tqq", nullptr), 0);
  // A directory of that name can be opened but is no archive, so the lookup has to go on to
  // "both.zip"; zipfn then holds the name that was used.
  ASSERT_EQ(mkdir("both", 0700), 0);
  uztest::WriteFile("both.zip", BuildZip(TwoFiles()));
  EXPECT_EQ(KXUnzip("both", "*", "tqq", nullptr), 0);
  EXPECT_STREQ(zipfn, "both.zip");
  ASSERT_EQ(mkdir("onlydir", 0700), 0);
  EXPECT_EQ(KXUnzip("onlydir", "*", "tqq", nullptr), 1001);
  EXPECT_EQ(KXUnzip("absent.zip", "*", "tqq", nullptr), 1001);
  // The suffix is added even to a name that already ends in ".zip".
  uztest::WriteFile("twice.zip.zip", BuildZip(TwoFiles()));
  EXPECT_EQ(KXUnzip("twice.zip", "*", "tqq", nullptr), 0);
  // An overlong name gets the same result as an absent archive.
  EXPECT_EQ(KXUnzip(std::string(2000, 'l').c_str(), "*", "tqq", nullptr), 1001);
}

TEST_F(Archive, OptionLettersSetTheFlags) {
  uztest::WriteFile("t.zip", EndRecord());
  struct Case {
    const char* options;
    int quiet;
    // The rows run in one process, so the empty string after "qo" also shows that flags are reset
    // between calls. The quiet level stops at 2, the order of letters does not matter, and null
    // counts as no options.
    int overwrite;
  } cases[] = {{"q", 1, 0}, {"qq", 2, 0}, {"qqq", 2, 0}, {"oq", 1, 1}, {"qo", 1, 1},
               {"", 0, 0},  {nullptr, 0, 0}, {"oo", 0, 1}};
  for (const Case& c : cases) {
    CaptureOutput cap;
    KXUnzip("t.zip", "*", c.options, nullptr);
    cap.Stop();
    EXPECT_EQ(quietflg, c.quiet) << (c.options ? c.options : "null");
    EXPECT_EQ(overwrite_all, c.overwrite);
    EXPECT_EQ(force_flag, c.overwrite);
  }
  CaptureOutput cap;
  KXUnzip("t.zip", "*", "cdfjntuvyX", nullptr);
  cap.Stop();
  // Eight flags at 1 each give 8; "d" and "X" have no flag in this sum.
  EXPECT_EQ(cflag + jflag + fflag + uflag + overwrite_none + tflag + vflag + yflag, 8);
}

// Unlike "*", which lists the same entries but returns 1111, an empty or null pattern returns 0.
TEST_F(Archive, EmptyPatternListsEveryEntry) {
  EXPECT_EQ(List(BuildZip(TwoFiles()), ""), 0);
  EXPECT_EQ(Names(), (std::vector<std::string>{"a.txt", "sub/b.txt"}));
  g_listed.clear();
  EXPECT_EQ(List(BuildZip(TwoFiles()), nullptr), 0);
  EXPECT_EQ(g_listed.size(), 2u);
}

TEST_F(Archive, PatternsDecideMatchedAndResult1111) {
  std::string zip = BuildZip(TwoFiles());
  EXPECT_EQ(Unzip(zip, "nothing*", "tqq"), 1111);
  EXPECT_EQ(Unzip(zip, "", "tqq"), 0);     // an empty pattern selects nothing, but matched
  EXPECT_EQ(Unzip(zip, nullptr, "tqq"), 0);
  // One of the two entries matches, and the summary counts just the files tested, not those in the
  // archive.
  EXPECT_EQ(Unzip(zip, "sub/*", "tq"), 0);
  EXPECT_EQ(out_, "No errors detected in t.zip for the 1 file tested.");
}

}  // namespace
