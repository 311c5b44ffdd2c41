// Catches faults of one decoder variant that the corpus does not reach (it
// has no 4K entry with three trees and no 8K entry with two), faults of the
// window after it wraps (entries above 32 KiB, matches reaching back across
// the wrap), of overlapping matches (runs), of the 8-bit distance lookup for
// entries above 200000 compressed bytes, and entries of one archive that
// disturb each other. The entries come from the test imploder and go
// through the whole engine as real archives.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tests/unzip_explode/imploder.h"
#include "tests/support/test_support.h"
#include "unzip/unzip.h"

namespace {

using imploder::Options;
using qvtest::Capture;
using qvtest::InDir;
using qvtest::TempDir;

std::string Text(size_t n) {
  static const char* const kWords[] = {"lorem ", "ipsum ", "dolor ", "sit ", "amet, ", "consectetur ",
                                       "adipiscing ", "elit.\n", "Sed ", "do ", "eiusmod ", "tempor "};
  std::mt19937 rng(7);
  std::string s;
  while (s.size() < n) s += kWords[rng() % 12];
  s.resize(n);
  return s;
}

std::string Runs(size_t n) {
  std::mt19937 rng(3);
  std::string s;
  while (s.size() < n) s.append(1 + rng() % 700, static_cast<char>('a' + rng() % 5));
  s.resize(n);
  return s;
}

// Text with random stretches: matches of every distance, literals of every byte.
std::string Mixed(size_t n) {
  std::string s;
  unsigned seed = 11;
  while (s.size() < n) {
    s += Text(900 + seed * 37 % 3000) + qvtest::RandomBytes(200 + seed * 13 % 500, seed);
    seed++;
  }
  s.resize(n);
  return s;
}

struct Data {
  const char* name;
  std::string bytes;
};

const std::vector<Data>& Samples() {
  static const std::vector<Data> samples = {
      {"one_byte", "Q"},
      {"text_small", Text(5000)},
      {"text_window_wraps", Text(150000)},
      {"random", qvtest::RandomBytes(40000, 1)},
      {"runs", Runs(100000)},
      {"mixed", Mixed(90000)},
      {"exact_window", Text(32768)},
  };
  return samples;
}

struct Kind {
  const char* name;
  Options options;
};

const Kind kKinds[] = {
    {"lit8", {true, true}},
    {"lit4", {false, true}},
    {"nolit8", {true, false}},
    {"nolit4", {false, false}},
};

// Extracts the archive in a fresh directory and returns the engine's result,
// checking that the engine said nothing.
int ExtractQuietly(const std::string& archive, const std::string& dir) {
  InDir in(dir);
  auto run = Capture([&] { return KXUnzip(archive.c_str(), "*", "qq", nullptr); });
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  return run.status;
}

class ExplodeRoundTrip : public testing::TestWithParam<Kind> {
 protected:
  void SetUp() override { KX_ResetState(); }
};

TEST_P(ExplodeRoundTrip, EveryEntryOfAnArchiveComesBackUnchanged) {
  const Options o = GetParam().options;
  std::vector<qvtest::ZipEntry> members;
  for (const Data& d : Samples())
    members.push_back(imploder::Imploded(d.name, imploder::Implode(d.bytes, o), imploder::Flags(o), d.bytes));
  TempDir dir;
  const std::string archive = dir / "a.zip";
  qvtest::WriteFile(archive, qvtest::BuildZip(members));
  TempDir out;
  EXPECT_EQ(ExtractQuietly(archive, out.path), 0);
  for (const Data& d : Samples()) {
    SCOPED_TRACE(d.name);
    EXPECT_TRUE(qvtest::ReadFile(out / d.name) == d.bytes);
  }
}

TEST_P(ExplodeRoundTrip, LargeEntryUsesTheWiderDistanceLookup) {
  // Random data barely compresses, so this entry's compressed size passes
  // 200000 bytes; a few long repeats give the distance table work to do.
  const Options o = GetParam().options;
  std::string data = qvtest::RandomBytes(230000, 5);
  for (size_t at = 10000; at + 400 < data.size(); at += 9000) data.replace(at, 300, data, at - 7000, 300);
  const std::string compressed = imploder::Implode(data, o);
  ASSERT_GT(compressed.size(), 200000u);
  TempDir dir;
  const std::string archive = dir / "big.zip";
  qvtest::WriteFile(archive, qvtest::BuildZip({imploder::Imploded("big", compressed, imploder::Flags(o), data)}));
  TempDir out;
  EXPECT_EQ(ExtractQuietly(archive, out.path), 0);
  EXPECT_TRUE(qvtest::ReadFile(out / "big") == data);
}

TEST_P(ExplodeRoundTrip, TestModeFindsNoError) {
  const Options o = GetParam().options;
  const std::string& data = Samples()[2].bytes;
  TempDir dir;
  const std::string archive = dir / "t.zip";
  qvtest::WriteFile(archive,
                      qvtest::BuildZip({imploder::Imploded("t.txt", imploder::Implode(data, o), imploder::Flags(o), data)}));
  InDir in(dir.path);
  auto run = Capture([&] { return KXUnzip(archive.c_str(), "*", "t", nullptr); });
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "  Testing: t.txt                   OK");
  EXPECT_EQ(run.err, "");
}

INSTANTIATE_TEST_SUITE_P(Kinds, ExplodeRoundTrip, testing::ValuesIn(kKinds),
                         [](const testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

}  // namespace
