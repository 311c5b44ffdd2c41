// Catches decoding faults that only data from other tools shows: a code
// order that does not match the Shannon-Fano construction, wrong length or
// distance bases, a window not kept across wraps, one entry of an archive
// disturbing the next. Every entry carries its CRC-32; each extracted file is
// also checked with zlib's CRC-32 against the central directory, so a fault
// in the engine's own CRC cannot hide a decoding fault.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>

#include "tests/support/test_support.h"
#include "unzip/unzip.h"

namespace {

using qvtest::Capture;
using qvtest::InDir;
using qvtest::TempDir;

struct CorpusCase {
  const char* archive;
  int result;
  const char* shrunk;  // the one entry that is not imploded, or null
  const char* shrunk_crc;
};

// moby-imploded.zip also holds one shrunk entry, which the engine does not
// decode: its file stays empty and its CRC check fails, for it alone.
const CorpusCase kCorpus[] = {
    {"imploding-4Kdict-2trees.zip", 0, nullptr, nullptr},
    {"imploding-8Kdict-3trees.zip", 0, nullptr, nullptr},
    {"lorem-ipsum-implode.zip", 0, nullptr, nullptr},
    {"moby-imploded.zip", 103, "moby.122", "449504af"},
};

std::string CorpusPath(const char* name) { return std::string(QV_CORPUS_DIR) + "/" + name; }

// Entries from MS-DOS hosts are extracted under lower-case names.
std::string OutputName(const qvtest::ZipEntry& m) {
  std::string name = m.name;
  if ((m.version_made_by >> 8) == 0)
    for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return name;
}

std::string BadCrcLine(const CorpusCase& c) {
  char name[64];
  snprintf(name, sizeof name, "%-22s: ", c.shrunk);
  return std::string(name) + " Bad CRC 00000000  (should be " + c.shrunk_crc + ")";
}

class ExplodeCorpus : public testing::TestWithParam<CorpusCase> {
 protected:
  void SetUp() override {
    if (!qvtest::Exists(QV_CORPUS_DIR))
      GTEST_SKIP() << "corpus folder " << QV_CORPUS_DIR << " is absent";
    KX_ResetState();
  }
};

// KXUnzip on an archive with dir as the working directory, which is where
// the engine extracts.
qvtest::RunResult KXUnzipIn(const TempDir& dir, const std::string& path, const char* options) {
  InDir in(dir.path);
  return Capture([&] { return KXUnzip(path.c_str(), "*", options, nullptr); });
}

TEST_P(ExplodeCorpus, ExtractsEveryImplodedEntryWithItsCrc) {
  const CorpusCase& c = GetParam();
  const std::string path = CorpusPath(c.archive);
  const auto members = qvtest::ReadZip(qvtest::ReadFile(path));
  TempDir dir;
  qvtest::RunResult run = KXUnzipIn(dir, path, "qq");
  EXPECT_EQ(run.status, c.result);
  EXPECT_EQ(run.out, c.shrunk ? BadCrcLine(c) : "");
  EXPECT_EQ(run.err, "");
  unsigned imploded = 0;
  for (const auto& m : members) {
    SCOPED_TRACE(m.name);
    const std::string data = qvtest::ReadFile(dir / OutputName(m));
    if (m.method != 6) {
      EXPECT_EQ(data, "");
      continue;
    }
    imploded++;
    EXPECT_EQ(data.size(), m.uncompressed_size);
    EXPECT_EQ(qvtest::Crc32(data), m.crc);
  }
  EXPECT_EQ(imploded, members.size() - (c.shrunk ? 1 : 0));
}

TEST_P(ExplodeCorpus, TestModeReportsOnlyTheShrunkEntry) {
  const CorpusCase& c = GetParam();
  const std::string path = CorpusPath(c.archive);
  const auto members = qvtest::ReadZip(qvtest::ReadFile(path));
  TempDir dir;
  qvtest::RunResult run = KXUnzipIn(dir, path, "tq");
  EXPECT_EQ(run.status, c.result);
  if (c.shrunk)
    EXPECT_EQ(run.out, BadCrcLine(c) + "At least one error was detected in " + path + ".");
  else
    EXPECT_EQ(run.out, "No errors detected in " + path + " for the 1 file tested.");
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path));
}

TEST_P(ExplodeCorpus, ToolTestsEveryEntry) {
#ifndef QV_KXUNZIP
  GTEST_SKIP() << "the kxunzip tool is not part of this build";
#else
  const CorpusCase& c = GetParam();
  const std::string path = CorpusPath(c.archive);
  const auto members = qvtest::ReadZip(qvtest::ReadFile(path));
  TempDir dir;
  auto run = qvtest::RunProgram({QV_KXUNZIP, "-t", path}, dir.path);
  // The tool exits with 2 for a bad CRC and names the engine's result.
  EXPECT_EQ(run.status, c.shrunk ? 2 : 0);
  std::string expected;
  for (const auto& m : members) {
    char line[128];
    snprintf(line, sizeof line, "  Testing: %-22s ", OutputName(m).c_str());
    expected += line;
    expected += m.method == 6 ? std::string(" OK") : BadCrcLine(c).substr(24);
  }
  EXPECT_EQ(run.out, expected + "\n");  // the tool ends the engine's last line
  EXPECT_EQ(run.err, c.shrunk ? "kxunzip: result 103 (an entry's crc does not match)\n" : "");
#endif
}

INSTANTIATE_TEST_SUITE_P(Archives, ExplodeCorpus, testing::ValuesIn(kCorpus),
                         [](const testing::TestParamInfo<CorpusCase>& info) {
                           std::string name;
                           for (const char* p = info.param.archive; *p && *p != '.'; p++)
                             name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

}  // namespace
