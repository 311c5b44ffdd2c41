// Helpers for the engine's tests beside the shared ones: a fixture that runs
// the engine on archive bytes with its output captured, a guard for TZ, a
// ZIP writer for fixtures with hooks for damaging them (layout, prefix,
// order, extra fields, comments), the engine's texts that several tests
// expect, and running kxunzip and python3 as child processes.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "unzip/unzip.h"

#ifndef QV_CORPUS_DIR
#define QV_CORPUS_DIR ""
#endif
#ifndef QV_KXUNZIP
#define QV_KXUNZIP ""
#endif

namespace uztest {

// The shared fixture (a fresh working directory per test), with the
// engine's state reset before and after each test.
class TempDirTest : public qvtest::TempDirTest {
 protected:
  void SetUp() override;
  void TearDown() override;
};

// The same, with the engine run on archive bytes: RunEngine writes them to
// path and calls KXUnzip on it, keeping what it wrote to standard output and
// error in out_ and err_.
class EngineTest : public TempDirTest {
 protected:
  int RunEngine(const std::string& path, const std::string& zip, const char* pattern,
                const char* options, KXProgressCallBack progress = nullptr);
  std::string out_, err_;
};

// Sets TZ (and calls tzset) while the object lives, then puts back what
// stood there before, or its absence.
class ZoneGuard {
 public:
  ZoneGuard();
  explicit ZoneGuard(const char* tz);
  ~ZoneGuard();
  ZoneGuard(const ZoneGuard&) = delete;
  ZoneGuard& operator=(const ZoneGuard&) = delete;
  void Set(const char* tz);

 private:
  bool had_tz_ = false;
  std::string old_tz_;
};

// The type and mode bits and the modification time of path itself (a link
// is not followed); a path that is not there fails the test.
mode_t StMode(const std::string& path);
time_t StMtime(const std::string& path);

using qvtest::CaptureOutput;
using qvtest::Crc32;
using qvtest::Exists;
using qvtest::RawDeflate;
using qvtest::ReadFile;
using qvtest::RemoveTree;
using qvtest::RunResult;
using qvtest::WriteFile;

// --- Archive fixtures ---------------------------------------------------------
struct Member {
  std::string name;
  std::string data;             // uncompressed content
  uint16_t method = 0;          // 0 stored, 8 deflated (compressed here); others: raw = data
  uint8_t host = 3;             // version made by, byte 1
  uint8_t version_needed = 20;  // version needed, byte 0
  uint8_t version_host = 0;     // version needed, byte 1
  uint16_t flags = 0;
  uint32_t attributes = 0100644u << 16;
  uint16_t time = 0x6000;       // 12:00:00
  uint16_t date = 0x5021;       // 2020-01-01
  std::string extra;
  std::string comment;
  // When set, used as the member's data bytes instead of compressing `data`.
  bool raw = false;
  std::string raw_bytes;
  bool crc_set = false;
  uint32_t crc = 0;
  // When set, the local header carries this name instead of `name`.
  bool local_name_set = false;
  std::string local_name;
};

struct ZipLayout {
  std::vector<uint32_t> local_offsets;  // as written into the central records
  uint32_t central_offset = 0;
  uint32_t central_size = 0;
  uint32_t end_offset = 0;
};

struct ZipOptions {
  std::string prefix;            // bytes in front of the archive proper
  bool offsets_include_prefix = false;
  std::string comment;           // archive comment
  std::vector<size_t> local_order;  // order of the local parts in the file
  std::string trailer;           // bytes after the end record's comment
};

std::string BuildZip(const std::vector<Member>& members, const ZipOptions& opts = {},
                     ZipLayout* layout = nullptr);
// Overwrite the little-endian number at `at` (for damaging a fixture).
void Put16(std::string& s, size_t at, uint16_t v);
void Put32(std::string& s, size_t at, uint32_t v);

// A member with the given data; mode (a plain file by default) goes into the
// external attributes.
Member File(const std::string& name, const std::string& data, uint16_t method = 0,
            uint32_t mode = 0100644);
// A symbolic link to target (its data), mode 0777.
Member Link(const std::string& name, const std::string& target, uint16_t method = 0);
// MS-DOS date and time fields (seconds in steps of two).
uint16_t DosDate(int year, int month, int day);
uint16_t DosClock(int hour, int minute, int second);
// n lowercase letters drawn from a linear congruential generator started at
// seed: the same on every run, and different from block to block.
std::string Letters(size_t n, uint32_t seed);
// The kernel's count of this process's read ("syscr:") or write ("syscw:")
// calls in /proc/self/io; -1 where it keeps none.
long IoCalls(const char* key);
// The name as the engine's status and skip lines show it, left-aligned in 22.
std::string Pad(const std::string& name);
// The question the engine asks when a write to name fails.
std::string DiskFullQuestion(const std::string& name);
// A progress callback that records every position the engine passes it in
// g_progress (which a test clears before its run).
extern std::vector<int32_t> g_progress;
int32_t Progress(int32_t position);

// --- Child processes ------------------------------------------------------------
// Runs argv[0] with the arguments in cwd, feeding `input` to its standard
// input and then closing it.
// With stdout_path set, standard output goes to that file instead.
inline RunResult Run(const std::vector<std::string>& argv, const std::string& cwd,
                     const std::string& input = "", const std::string& stdout_path = "") {
  return qvtest::RunProgram(argv, cwd, {}, input, stdout_path);
}
RunResult Kxunzip(const std::vector<std::string>& args, const std::string& cwd,
                  const std::string& input = "", const std::string& stdout_path = "");
// Runs a Python script (fixtures made with zipfile) in cwd; fails the test
// when it does not exit with 0.
void Python(const std::string& script, const std::string& cwd);

std::string CorpusPath(const std::string& name);
bool CorpusPresent();

}  // namespace uztest

#define SKIP_WITHOUT_CORPUS()                                                    \
  do {                                                                           \
    if (!uztest::CorpusPresent())                                                \
      GTEST_SKIP() << "real-world archives not found in " << QV_CORPUS_DIR;      \
  } while (0)
