// Catches faults of the output written many blocks at a time: progress
// calls that no longer come for every 2048 bytes with the file offset
// behind each block (fewer calls, other values, a call for a block that
// did not go out), output still written in small pieces, and a full disk
// that is met later than it was when each block was written alone: a
// question asked behind a message it used to precede, a stop in the middle
// of an entry reported as one at its last write (or the other way round), a
// CRC that covers other blocks than those up to the failed one.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/unzip/unzip_test_util.h"
#include "unzip/unzip.h"

namespace {

using uztest::BuildZip;
using uztest::File;
using uztest::g_progress;
using uztest::Member;
using uztest::Pad;
using uztest::Progress;
using uztest::ReadFile;

// Bytes that differ from block to block, so that a CRC over the wrong
// blocks cannot come out right.
std::string Data(size_t n) { return uztest::Letters(n, 12345); }

// The values of the progress calls when each 2048-byte block of an entry is
// written on its own: 2048, 4096, ... and the entry's size behind a last,
// partial block.
const struct {
  size_t size;
  std::vector<int32_t> progress;
} kProgressCases[] = {
    {0, {}},
    {1, {1}},
    {2047, {2047}},
    {2048, {2048}},
    {2049, {2048, 2049}},
    {4096, {2048, 4096}},
    {70000, {2048,  4096,  6144,  8192,  10240, 12288, 14336, 16384, 18432,
             20480, 22528, 24576, 26624, 28672, 30720, 32768, 34816, 36864,
             38912, 40960, 43008, 45056, 47104, 49152, 51200, 53248, 55296,
             57344, 59392, 61440, 63488, 65536, 67584, 69632, 70000}},
};

class WriteBlocks : public uztest::EngineTest {
 protected:
  void SetUp() override {
    uztest::EngineTest::SetUp();
    g_progress.clear();
  }
};

TEST_F(WriteBlocks, ProgressComesForEvery2048BytesWithTheOffsetBehindEach) {
  for (const auto& c : kProgressCases) {
    for (uint16_t method : {0, 8}) {
      SCOPED_TRACE("size " + std::to_string(c.size) + " method " + std::to_string(method));
      std::string data = Data(c.size);
      g_progress.clear();
      int r = RunEngine("t.zip", BuildZip({File("out", data, method)}), "*", "qqo", Progress);
      EXPECT_EQ(r, 0);
      EXPECT_EQ(err_, "");
      EXPECT_EQ(g_progress, c.progress);
      EXPECT_EQ(ReadFile("out"), data);
    }
  }
}

TEST_F(WriteBlocks, EntriesOfSeveralWritesReportEveryBlockInOrder) {
  // 200,000 bytes fill three whole write buffers and part of a fourth.
  std::string a = Data(200000), b = Data(3000);
  uztest::WriteFile("t.zip", BuildZip({File("a", a, 8), File("b", b, 0)}));
  EXPECT_EQ(KXUnzip("t.zip", "*", "qq", Progress), 0);
  std::vector<int32_t> want;
  for (int32_t v = 2048; v < 200000; v += 2048) want.push_back(v);
  want.push_back(200000);
  want.push_back(2048);
  want.push_back(3000);
  EXPECT_EQ(g_progress, want);
  EXPECT_EQ(ReadFile("a"), a);
  EXPECT_EQ(ReadFile("b"), b);
}

long WriteCalls() { return uztest::IoCalls("syscw:"); }

TEST_F(WriteBlocks, OutputGoesOutInWritesOf64KiB) {
  if (WriteCalls() < 0) GTEST_SKIP() << "/proc/self/io does not count write calls here";
  // A MiB and a bit, stored and deflated: 17 writes each (2048-byte blocks
  // took 513).
  std::string data = Data((1 << 20) + 100);
  uztest::WriteFile("t.zip", BuildZip({File("s", data, 0), File("d", data, 8)}));
  long before = WriteCalls();
  int r = KXUnzip("t.zip", "*", "qq", nullptr);
  long calls = WriteCalls() - before;
  EXPECT_EQ(r, 0);
  EXPECT_LE(calls, 34);
  EXPECT_EQ(ReadFile("s"), data);
  EXPECT_EQ(ReadFile("d"), data);
}

// --- A full disk -------------------------------------------------------------------
// The file size limit makes a file full at an exact byte: a write that
// crosses it stores the bytes up to it, the next one stores nothing, as a
// disk that fills up does. The run goes on in a child process that has the
// limit; the test reads back its result, messages and progress calls.

struct FullRun {
  int result = -1;
  std::string out, err;
  std::vector<int32_t> progress;
};

int g_report = -1;
int32_t ReportProgress(int32_t position) {
  (void)!write(g_report, &position, sizeof position);
  return 0;
}

std::string Drain(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  close(fd);
  return s;
}

FullRun RunWithLimit(rlim_t limit, const std::string& answers) {
  int in[2], out[2], err[2], report[2];
  EXPECT_EQ(pipe(in), 0);
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
  EXPECT_EQ(pipe(report), 0);
  EXPECT_EQ(write(in[1], answers.data(), answers.size()), static_cast<ssize_t>(answers.size()));
  close(in[1]);
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    close(report[0]);
    g_report = report[1];
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {limit, limit};
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(99);
    int32_t r = KXUnzip("t.zip", "*", "qq", ReportProgress);
    fflush(nullptr);
    int32_t mark = INT32_MIN;  // the result follows
    (void)!write(g_report, &mark, sizeof mark);
    (void)!write(g_report, &r, sizeof r);
    _exit(0);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  close(report[1]);
  FullRun run;
  run.err = Drain(err[0]);
  run.out = Drain(out[0]);
  std::string rep = Drain(report[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::vector<int32_t> values(rep.size() / 4);
  memcpy(values.data(), rep.data(), values.size() * 4);
  if (values.size() >= 2 && values[values.size() - 2] == INT32_MIN) {
    run.result = values.back();
    values.resize(values.size() - 2);
  }
  run.progress = values;
  return run;
}

std::vector<int32_t> BlocksUpTo(int32_t last) {
  std::vector<int32_t> v;
  for (int32_t x = 2048; x <= last; x += 2048) v.push_back(x);
  return v;
}

// Entry "big" of `size` bytes, then "after" of 10; the file gets full at
// `limit` bytes; the answer is "n". Where the first byte that does not fit
// lies decides: in a whole block of 2048, the entry stopped in its middle
// (504); in the entry's last, partial block, at its last write (505).
const struct {
  size_t size;
  uint16_t method;
  rlim_t limit;
  int result;
  int32_t last_reported;  // the last progress value; 0 for none
} kFullCases[] = {
    {5000, 0, 0, 504, 0},
    {5000, 0, 2048, 504, 2048},
    {5000, 0, 3000, 504, 2048},
    {5000, 0, 4096, 505, 4096},
    {5000, 8, 4500, 505, 4096},
    {4096, 0, 2048, 504, 2048},
    {4096, 8, 4095, 504, 2048},
    {70000, 8, 66000, 504, 65536},
    {70000, 0, 69632, 505, 69632},
    {70000, 8, 69700, 505, 69632},
    {200000, 0, 100000, 504, 98304},
    {200000, 8, 131072, 504, 131072},
};

TEST_F(WriteBlocks, AFullDiskStopsTheEntryInTheBlockWhereItFilled) {
  for (const auto& c : kFullCases) {
    SCOPED_TRACE("size " + std::to_string(c.size) + " method " + std::to_string(c.method) +
                 " limit " + std::to_string(c.limit));
    uztest::RemoveTree(dir_ + "/big");
    uztest::RemoveTree(dir_ + "/after");
    uztest::WriteFile("t.zip", BuildZip({File("big", Data(c.size), c.method), File("after", "0123456789")}));
    FullRun run = RunWithLimit(c.limit, "n\n");
    EXPECT_EQ(run.result, c.result);
    EXPECT_EQ(run.err, uztest::DiskFullQuestion("big"));
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.progress, BlocksUpTo(c.last_reported));
    EXPECT_EQ(ReadFile("big"), Data(c.size).substr(0, c.limit));
    EXPECT_FALSE(uztest::Exists("after"));
  }
}

TEST_F(WriteBlocks, GoingOnAfterAFullDiskChecksTheBlocksUpToTheFailedOne) {
  // Stopped in a whole block, the CRC covers the blocks up to that one and
  // fails; stopped in the last block, it covers the whole entry, and the
  // entry is only said to be probably corrupt. The next entry is written.
  std::string data = Data(5000);
  uztest::WriteFile("t.zip", BuildZip({File("big", data, 8), File("after", "0123456789")}));
  char crc[80];
  snprintf(crc, sizeof crc, " Bad CRC %08x  (should be %08x)", uztest::Crc32(data.substr(0, 4096)),
           uztest::Crc32(data));
  FullRun middle = RunWithLimit(3000, "y\n");
  EXPECT_EQ(middle.result, 103);
  EXPECT_EQ(middle.err, uztest::DiskFullQuestion("big"));
  EXPECT_EQ(middle.out, Pad("big") + ": " + crc);
  EXPECT_EQ(middle.progress, (std::vector<int32_t>{2048, 10}));
  EXPECT_EQ(ReadFile("after"), "0123456789");
  uztest::RemoveTree(dir_ + "/big");
  uztest::RemoveTree(dir_ + "/after");
  FullRun last = RunWithLimit(4500, "y\n");
  EXPECT_EQ(last.result, 1);
  EXPECT_EQ(last.err, uztest::DiskFullQuestion("big") + "big:  probably corrupt");
  EXPECT_EQ(last.out, "");
  EXPECT_EQ(last.progress, (std::vector<int32_t>{2048, 4096, 10}));
  EXPECT_EQ(ReadFile("after"), "0123456789");
}

// A deflated entry whose first block (stored, 40,000 bytes) is good and
// whose second has the reserved type: the decoder has handed over one
// window (32 KiB, 16 whole blocks) when it fails; the rest of the first
// block never leaves the window.
Member DamagedAfterOneWindow() {
  std::string data = Data(40000);
  Member m = File("big", data, 8);
  m.raw = true;
  m.raw_bytes = std::string("\x00\x40\x9c\xbf\x63", 5) + data + "\x07";
  return m;
}

TEST_F(WriteBlocks, AMessageInTheMiddleOfAnEntryComesBehindTheBlocksBeforeIt) {
  const std::string damaged = "  error:  invalid compressed (deflated) data for big";
  uztest::WriteFile("t.zip", BuildZip({DamagedAfterOneWindow()}));
  // The disk is full from the first byte: the question for the first block
  // comes before the decoder's message.
  FullRun full = RunWithLimit(0, "n\n");
  EXPECT_EQ(full.result, 504);
  EXPECT_EQ(full.err, uztest::DiskFullQuestion("big") + damaged);
  EXPECT_EQ(full.progress, std::vector<int32_t>{});
  uztest::RemoveTree(dir_ + "/big");
  // Full behind the tenth block: the progress calls of the nine before it,
  // then the question, then the message.
  FullRun later = RunWithLimit(9 * 2048 + 100, "n\n");
  EXPECT_EQ(later.result, 504);
  EXPECT_EQ(later.err, uztest::DiskFullQuestion("big") + damaged);
  EXPECT_EQ(later.progress, BlocksUpTo(9 * 2048));
  uztest::RemoveTree(dir_ + "/big");
  FullRun room = RunWithLimit(1 << 20, "");
  EXPECT_EQ(room.result, 2);
  EXPECT_EQ(room.err, damaged);
  EXPECT_EQ(room.progress, BlocksUpTo(32768));
  EXPECT_EQ(ReadFile("big"), Data(32768));
}

}  // namespace
