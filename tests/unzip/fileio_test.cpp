// Catches faults of the engine's block I/O: ReadByte running past an entry
// without counting csize down (decoders rely on it going negative), short
// reads reported wrongly, an archive left on a standard descriptor, MS-DOS
// times converted with the wrong leap days or time zone, output files that
// follow symbolic links or keep the umask's bits, progress calls with the
// block size instead of the file offset, a CRC that disagrees with zlib's,
// and a full disk that is not asked about or asked about more than once.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/unzip/unzip_test_util.h"
#include "unzip/unzip.h"

namespace {

using uztest::CaptureOutput;
using uztest::DosClock;
using uztest::DosDate;

class ByteInput : public uztest::TempDirTest {
 protected:
  void Open(const std::string& data) {
    uztest::WriteFile("in.bin", data);
    strcpy(zipfn, "in.bin");
    inbuf_.assign(INBUFSIZ + 4, 0);
    inbuf = inbuf_.data();
    inptr = inbuf;
    incnt = 0;
    ASSERT_EQ(open_input_file(), 0);
  }
  void TearDown() override {
    if (zipfd > 0) close(zipfd);
    zipfd = -1;
    inbuf = nullptr;
    uztest::TempDirTest::TearDown();
  }
  std::vector<uint8_t> inbuf_;
};

TEST_F(ByteInput, ReadByteCountsCsizeDownPastTheEnd) {
  Open("abc");
  csize = 2;
  uint16_t b = 0;
  EXPECT_EQ(ReadByte(&b), 8);
  EXPECT_EQ(b, 'a');
  EXPECT_EQ(ReadByte(&b), 8);
  EXPECT_EQ(b, 'b');
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ReadByte(&b), 0);
    EXPECT_EQ(b, 'b');  // the location keeps the byte delivered last
  }
  EXPECT_EQ(csize, -3);
}

TEST_F(ByteInput, OverrunCountStopsAtItsLowestValue) {
  // A stored compressed size of 2 GiB or more reads as the lowest count;
  // asking once more must not wrap it round to a large positive count.
  Open("abc");
  csize = INT32_MIN;
  uint16_t b = 7;
  EXPECT_EQ(ReadByte(&b), 0);
  EXPECT_EQ(csize, INT32_MIN);
  EXPECT_EQ(b, 7);
}

TEST_F(ByteInput, ReadByteStopsAtTheEndOfTheArchive) {
  Open("\xff");
  csize = 5;
  uint16_t b = 0;
  EXPECT_EQ(ReadByte(&b), 8);
  EXPECT_EQ(b, 0xFF);  // zero-extended, not sign-extended
  // The archive ends inside the entry: the entry ends there, and the count
  // shows the overrun at once.
  EXPECT_EQ(ReadByte(&b), 0);
  EXPECT_EQ(csize, -1);
  EXPECT_EQ(ReadByte(&b), 0);
  EXPECT_EQ(csize, -2);
}

TEST_F(ByteInput, ReadbufReturnsWhatIsLeftThenNothing) {
  Open("0123456789");
  uint8_t dest[64];
  EXPECT_EQ(readbuf(dest, 42), 10);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(dest), 10), "0123456789");
  EXPECT_EQ(incnt, 0);
  EXPECT_EQ(readbuf(dest, 1), 0);
  EXPECT_EQ(readbuf(dest, 0), 0);
}

TEST_F(ByteInput, ReadbufCrossesBlocksAndAdvancesTheBlockStart) {
  std::string data;
  for (int i = 0; i < 5000; ++i) data.push_back(static_cast<char>(i * 7));
  Open(data);
  cur_zipfile_bufstart = -static_cast<int32_t>(INBUFSIZ);  // the next refill reads block 0
  std::vector<uint8_t> dest(4100);
  EXPECT_EQ(readbuf(dest.data(), 4100), 4100);
  EXPECT_EQ(std::string(dest.begin(), dest.end()), data.substr(0, 4100));
  EXPECT_EQ(cur_zipfile_bufstart, 4096);
  EXPECT_EQ(incnt, 5000 - 4100);
}

// With standard input closed the archive would get descriptor 0; it is used,
// but moved above the standard descriptors, so that 0 stays closed and a
// question cannot read its answer from the archive.
TEST_F(ByteInput, DescriptorZeroIsMovedAboveTheStandardOnes) {
  uztest::WriteFile("in.bin", "x");
  strcpy(zipfn, "in.bin");
  int saved = dup(0);
  close(0);
  CaptureOutput cap;
  int r = open_input_file();
  bool zero_closed = fcntl(0, F_GETFD) < 0;
  cap.Stop();
  dup2(saved, 0);
  close(saved);
  EXPECT_EQ(r, 0);
  EXPECT_GT(zipfd, 2);
  EXPECT_TRUE(zero_closed);
  EXPECT_EQ(cap.err, "");
  inbuf_.assign(INBUFSIZ + 4, 0);
  inbuf = inptr = inbuf_.data();
  incnt = 0;
  uint8_t b = 0;
  EXPECT_EQ(readbuf(&b, 1), 1);
  EXPECT_EQ(b, 'x');
}

TEST_F(ByteInput, MissingArchiveCannotBeOpened) {
  strcpy(zipfn, "absent.zip");
  CaptureOutput cap;
  EXPECT_EQ(open_input_file(), 1);
  cap.Stop();
  EXPECT_EQ(cap.err, "error:  can't open zipfile [ absent.zip ]");
}

// --- MS-DOS times ---------------------------------------------------------------

class DosTime : public ::testing::Test {
 protected:
  uztest::ZoneGuard zone_;
};

TEST_F(DosTime, ConvertsInUtc) {
  zone_.Set("UTC");
  EXPECT_EQ(dos_to_unix_time(0x2861, 0), 951868800);  // 2000-03-01, a leap year
  EXPECT_EQ(dos_to_unix_time(DosDate(1980, 1, 1), 0), 315532800);
  EXPECT_EQ(dos_to_unix_time(DosDate(2020, 2, 29), DosClock(23, 59, 58)), 1583020798);
  EXPECT_EQ(dos_to_unix_time(DosDate(2021, 12, 31), DosClock(12, 30, 10)), 1640953810);
  EXPECT_EQ(dos_to_unix_time(DosDate(2024, 3, 1), DosClock(0, 0, 0)), 1709251200);
}

TEST_F(DosTime, NoLeapDayIn2100) {
  zone_.Set("UTC");
  // 2100-03-01 is 4107542400 since 1970, a day after 2100-02-28.
  EXPECT_EQ(dos_to_unix_time(DosDate(2100, 3, 1), 0), 4107542400);
  EXPECT_EQ(dos_to_unix_time(DosDate(2100, 2, 28), 0), 4107456000);
}

TEST_F(DosTime, AppliesTheZoneAndDaylightSaving) {
  zone_.Set("CET-1CEST,M3.5.0,M10.5.0/3");
  // Winter: 12:00 local is 11:00 UTC.
  EXPECT_EQ(dos_to_unix_time(DosDate(2020, 1, 15), DosClock(12, 0, 0)), 1579086000);
  // Summer: 12:00 local is 10:00 UTC.
  EXPECT_EQ(dos_to_unix_time(DosDate(2020, 7, 15), DosClock(12, 0, 0)), 1594807200);
  zone_.Set("EST5");
  EXPECT_EQ(dos_to_unix_time(DosDate(2020, 1, 15), DosClock(12, 0, 0)), 1579107600);
}

TEST_F(DosTime, MonthOutsideTheTableStaysInTheYear) {
  zone_.Set("UTC");
  EXPECT_EQ(dos_to_unix_time(DosDate(2020, 0, 1), 0), dos_to_unix_time(DosDate(2020, 1, 1), 0));
  EXPECT_EQ(dos_to_unix_time(DosDate(2020, 15, 1), 0), dos_to_unix_time(DosDate(2020, 12, 1), 0));
}

// --- Output stream ----------------------------------------------------------------

std::vector<int32_t> g_progress;
int32_t Progress(int32_t position) {
  g_progress.push_back(position);
  return 0;
}

class OutputStream : public uztest::TempDirTest {
 protected:
  void SetUp() override {
    uztest::TempDirTest::SetUp();
    outbuf_.assign(OUTBUFSIZ + 1, 0);
    outbuf = outptr = outbuf_.data();
    outcnt = 0;
    crc32val = 0xFFFFFFFFu;
    disk_full = 0;
    g_progress.clear();
  }
  void TearDown() override {
    outbuf = outptr = nullptr;
    uztest::TempDirTest::TearDown();
  }
  // Produces `data` the way the decoders do: through the block and FlushOutput.
  void Produce(const std::string& data) {
    for (char c : data) {
      *outptr++ = static_cast<uint8_t>(c);
      if (++outcnt == static_cast<int>(OUTBUFSIZ)) FlushOutput();
    }
    FlushOutput();
  }
  void Name(const char* n) { strcpy(filename, n); }
  std::vector<uint8_t> outbuf_;
};

TEST_F(OutputStream, WritesBlocksAndReportsTheFileOffset) {
  Name("out.bin");
  pInfo->file_mode = 0100644;
  ASSERT_EQ(create_output_file(), 0);
  pCallBack = Progress;
  std::string data(4096, 'x');
  data += "tail";
  Produce(data);
  close(outfd);
  EXPECT_EQ(g_progress, (std::vector<int32_t>{2048, 4096, 4100}));
  EXPECT_EQ(uztest::ReadFile("out.bin"), data);
  EXPECT_EQ(~crc32val, uztest::Crc32(data));
}

TEST_F(OutputStream, EmptyEntryWritesNothingAndKeepsThePresetCrc) {
  Name("empty");
  pInfo->file_mode = 0100644;
  ASSERT_EQ(create_output_file(), 0);
  pCallBack = Progress;
  EXPECT_EQ(FlushOutput(), 0);
  close(outfd);
  EXPECT_TRUE(g_progress.empty());
  EXPECT_EQ(~crc32val, 0u);
}

TEST_F(OutputStream, TestModeComputesTheCrcOnly) {
  tflag = 1;
  outfd = -1;
  pCallBack = Progress;
  std::string data;
  for (int i = 0; i < 10000; ++i) data.push_back(static_cast<char>(i * 31 + 5));
  Produce(data);
  EXPECT_EQ(~crc32val, uztest::Crc32(data));
  EXPECT_TRUE(g_progress.empty());
}

TEST_F(OutputStream, CreatesTheEntryModeRegardlessOfUmask) {
  mode_t old = umask(077);
  Name("mode");
  pInfo->file_mode = 0100754;
  ASSERT_EQ(create_output_file(), 0);
  close(outfd);
  umask(old);
  EXPECT_EQ(uztest::StMode("mode") & 07777, 0754u);
}

TEST_F(OutputStream, DropsSetIdBitsOfTheEntry) {
  Name("setid");
  pInfo->file_mode = 0106755;
  ASSERT_EQ(create_output_file(), 0);
  close(outfd);
  EXPECT_EQ(uztest::StMode("setid") & 07777, 0755u);
}

TEST_F(OutputStream, ReplacesAnExistingFile) {
  uztest::WriteFile("old", "old content that is longer");
  Name("old");
  pInfo->file_mode = 0100600;
  ASSERT_EQ(create_output_file(), 0);
  Produce("new");
  close(outfd);
  EXPECT_EQ(uztest::ReadFile("old"), "new");
}

TEST_F(OutputStream, ReplacesALinkInsteadOfWritingThroughIt) {
  uztest::WriteFile("target", "keep me");
  ASSERT_EQ(symlink("target", "link"), 0);
  ASSERT_EQ(symlink("nowhere/at/all", "dangling"), 0);
  pInfo->file_mode = 0100644;
  Name("link");
  ASSERT_EQ(create_output_file(), 0);
  Produce("data");
  close(outfd);
  Name("dangling");
  ASSERT_EQ(create_output_file(), 0);
  Produce("more");
  close(outfd);
  EXPECT_EQ(uztest::ReadFile("target"), "keep me");
  EXPECT_TRUE(S_ISREG(uztest::StMode("link")));
  EXPECT_EQ(uztest::ReadFile("link"), "data");
  EXPECT_TRUE(S_ISREG(uztest::StMode("dangling")));
  EXPECT_FALSE(uztest::Exists("nowhere"));
}

TEST_F(OutputStream, OldCopyThatCannotBeDeletedIsReported) {
  ASSERT_EQ(mkdir("adir", 0700), 0);
  Name("adir");
  CaptureOutput cap;
  EXPECT_EQ(create_output_file(), 1);
  cap.Stop();
  EXPECT_EQ(cap.err, "adir:  cannot delete old copy");
}

TEST_F(OutputStream, FileThatCannotBeCreatedIsReported) {
  Name("no/such/dir/file");
  pInfo->file_mode = 0100644;
  CaptureOutput cap;
  EXPECT_EQ(create_output_file(), 101);
  cap.Stop();
  EXPECT_EQ(cap.err, "no/such/dir/file:  cannot create");
}

TEST_F(OutputStream, AppendModeAddsToAnExistingFile) {
  uztest::WriteFile("log", "first ");
  yflag = 1;
  Name("log");
  pInfo->file_mode = 0100644;
  ASSERT_EQ(create_output_file(), 0);
  Produce("second");
  close(outfd);
  EXPECT_EQ(uztest::ReadFile("log"), "first second");
}

TEST_F(OutputStream, SetsTheEntryTimeOnClose) {
  uztest::ZoneGuard utc("UTC");
  Name("timed");
  pInfo->file_mode = 0100644;
  lrec.last_mod_file_date = 0x2861;  // 2000-03-01
  lrec.last_mod_file_time = 0x6000;  // 12:00:00
  ASSERT_EQ(create_output_file(), 0);
  set_file_time_and_close();
  struct stat st;
  ASSERT_EQ(stat("timed", &st), 0);
  EXPECT_EQ(st.st_mtime, 951868800 + 12 * 3600);
  EXPECT_EQ(st.st_atime, 951868800 + 12 * 3600);
  EXPECT_EQ(outfd, -1);
}

// A descriptor on /dev/full fails every write, as a full disk does.
class FullDisk : public OutputStream {
 protected:
  int Flush(const std::string& answer, std::string* err) {
    int in[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(write(in[1], answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
    close(in[1]);
    int saved = dup(0);
    dup2(in[0], 0);
    close(in[0]);
    clearerr(stdin);
    outfd = open("/dev/full", O_WRONLY);
    Name("full.bin");
    memset(outbuf, 'z', 100);
    outptr = outbuf + 100;
    outcnt = 100;
    CaptureOutput cap;
    int r = FlushOutput();
    int again = FlushOutput();
    cap.Stop();
    EXPECT_EQ(again, 507);  // the block is discarded without a second question
    EXPECT_EQ(outcnt, 0);
    close(outfd);
    dup2(saved, 0);
    close(saved);
    clearerr(stdin);
    *err = cap.err;
    return r;
  }
};

TEST_F(FullDisk, AsksOnceAndContinuesOnY) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "/dev/full is missing";
  std::string err;
  EXPECT_EQ(Flush("y\n", &err), 508);
  EXPECT_EQ(err, "full.bin:  write error (disk full?).  Continue? (y/n/^C) ");
  EXPECT_EQ(disk_full, 1);
  // The CRC still covers the block whose write failed.
  EXPECT_EQ(~crc32val, uztest::Crc32(std::string(100, 'z')));
}

TEST_F(FullDisk, AnyOtherAnswerStops) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "/dev/full is missing";
  std::string err;
  for (const char* answer : {"Y\n", "\n", "n\n"}) {
    disk_full = 0;
    EXPECT_EQ(Flush(answer, &err), 508);
    EXPECT_EQ(disk_full, 2) << answer;
  }
}

TEST_F(FullDisk, EndOfInputKeepsThePreviousAnswer) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "/dev/full is missing";
  std::string err;
  answerbuf[0] = '\0';
  EXPECT_EQ(Flush("", &err), 508);
  EXPECT_EQ(disk_full, 2);
  strcpy(answerbuf, "y\n");
  disk_full = 0;
  EXPECT_EQ(Flush("", &err), 508);
  EXPECT_EQ(disk_full, 1);
}

}  // namespace
