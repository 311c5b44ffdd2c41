// Faults caught: wrong bytes, a wrong CRC or wrong progress positions for
// streams as a real compressor makes them (every zlib strategy, stored
// blocks, empty to several megabytes, text, random data and long runs); a
// cut stream that runs on instead of ending with an error; and input left
// in a different place than the byte-at-a-time rule leaves it.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "tests/unzip_inflate/test_inflate_util.h"
#include "unzip/unzip.h"

namespace inftest {
namespace {

struct StreamCase {
  const char* name;
  char kind;  // t text, r random, u runs
  size_t size;
  int level;
  int strategy;
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

std::string MakeData(const StreamCase& c) {
  uint32_t seed = static_cast<uint32_t>(c.size * 31 + c.kind);
  if (c.kind == 'r') return RandomBytes(c.size, seed);
  if (c.kind == 'u') return RunData(c.size, seed);
  return TextData(c.size, seed);
}

std::vector<int32_t> ExpectedProgress(size_t size) {
  std::vector<int32_t> p;
  for (size_t at = 2048; at <= size; at += 2048) p.push_back(static_cast<int32_t>(at));
  if (size % 2048) p.push_back(static_cast<int32_t>(size));
  return p;
}

class InflateWhole : public TempDirTest {};

class ZlibStreams : public TempDirTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(ZlibStreams, DecodeToTheSameBytes) {
  const StreamCase& c = GetParam();
  std::string data = MakeData(c);
  std::string stream = RawDeflate(data, c.level, c.strategy);
  DirectRun run = InflateDirect(stream);
  ASSERT_EQ(run.result, 0);
  EXPECT_EQ(run.err, "");
  ASSERT_EQ(run.out.size(), data.size());
  EXPECT_TRUE(run.out == data) << "output differs";
  EXPECT_EQ(run.crc, Crc32(data));
  EXPECT_EQ(run.progress, ExpectedProgress(data.size()));
  // A valid stream looks at most two bytes beyond its end.
  EXPECT_LE(run.csize, 0);
  EXPECT_GE(run.csize, -2);
  EXPECT_EQ(run.consumed, static_cast<long>(stream.size()));
}

const StreamCase kStreams[] = {
    {"empty_default", 't', 0, 6, Z_DEFAULT_STRATEGY},
    {"empty_fixed", 't', 0, 6, Z_FIXED},
    {"empty_stored", 't', 0, 0, Z_DEFAULT_STRATEGY},
    {"one_byte", 't', 1, 6, Z_DEFAULT_STRATEGY},
    {"text_2047", 't', 2047, 6, Z_DEFAULT_STRATEGY},
    {"text_2048", 't', 2048, 6, Z_DEFAULT_STRATEGY},
    {"text_32768", 't', 32768, 6, Z_DEFAULT_STRATEGY},
    {"text_32769_fixed", 't', 32769, 6, Z_FIXED},
    {"text_200k_level1", 't', 200000, 1, Z_DEFAULT_STRATEGY},
    {"text_3m_default", 't', 3000000, 6, Z_DEFAULT_STRATEGY},
    {"text_1m_level9", 't', 1000000, 9, Z_DEFAULT_STRATEGY},
    {"text_1m_fixed", 't', 1000000, 6, Z_FIXED},
    {"text_1m_huffman", 't', 1000000, 6, Z_HUFFMAN_ONLY},
    {"text_1m_rle", 't', 1000000, 6, Z_RLE},
    {"text_1m_filtered", 't', 1000000, 6, Z_FILTERED},
    {"text_300k_stored", 't', 300000, 0, Z_DEFAULT_STRATEGY},
    {"random_1000", 'r', 1000, 6, Z_DEFAULT_STRATEGY},
    {"random_1m", 'r', 1000000, 6, Z_DEFAULT_STRATEGY},
    {"random_100k_fixed", 'r', 100000, 6, Z_FIXED},
    {"random_200k_stored", 'r', 200000, 0, Z_DEFAULT_STRATEGY},
    {"runs_2m_default", 'u', 2000000, 6, Z_DEFAULT_STRATEGY},
    {"runs_1m_rle", 'u', 1000000, 6, Z_RLE},
    {"runs_500k_fixed", 'u', 500000, 9, Z_FIXED},
    {"runs_500k_huffman", 'u', 500000, 6, Z_HUFFMAN_ONLY},
};

INSTANTIATE_TEST_SUITE_P(Inflate, ZlibStreams, ::testing::ValuesIn(kStreams),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(InflateWhole, WholeArchiveTestAndExtract) {
  std::string data = TextData(700000, 3) + RandomBytes(50000, 4) + RunData(300000, 5);
  std::string stream = RawDeflate(data, 6, Z_DEFAULT_STRATEGY);
  MakeZip("a.zip", stream, static_cast<uint32_t>(data.size()), Crc32(data));

  ArchiveRun test = RunArchive("a.zip", "tqq");
  EXPECT_EQ(test.result, 0);
  EXPECT_EQ(test.out, "");
  EXPECT_EQ(test.err, "");

  ArchiveRun extract = RunArchive("a.zip", "qqo");
  EXPECT_EQ(extract.result, 0);
  EXPECT_EQ(extract.err, "");
  EXPECT_TRUE(ReadFile("data.bin") == data) << "extracted file differs";
}

TEST_F(InflateWhole, WrongCrcIsReportedAfterDecoding) {
  std::string data = TextData(5000, 8);
  MakeZip("a.zip", RawDeflate(data, 6, Z_DEFAULT_STRATEGY), 5000, Crc32(data) ^ 1);
  ArchiveRun run = RunArchive("a.zip", "tqq");
  EXPECT_EQ(run.result, 103);
  char expected[128];
  snprintf(expected, sizeof expected, "%-22s:  Bad CRC %08x  (should be %08x)", "data.bin",
           Crc32(data), Crc32(data) ^ 1);
  EXPECT_EQ(run.out, expected);
}

// Cut streams end with result 1 as soon as the decoder asks for the fifth
// byte beyond the entry's data (or earlier, when the repeated last byte
// makes an invalid header), wherever the cut falls.
TEST_F(InflateWhole, CutStreamsEndWithAnError) {
  std::string data = TextData(400000, 9) + RandomBytes(20000, 10);
  for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED, Z_HUFFMAN_ONLY}) {
    std::string stream = RawDeflate(data, 6, strategy);
    for (size_t keep : {size_t{1}, size_t{3}, size_t{100}, size_t{2048}, size_t{2049},
                        stream.size() / 2, stream.size() - 300}) {
      DirectRun run = InflateDirect(stream.substr(0, keep));
      EXPECT_EQ(run.result, 1) << "strategy " << strategy << " kept " << keep;
      if (keep < 100 || run.out.empty()) {
        // The repeated last byte may make a bad header first, or, before the
        // window has been filled once, a distance beyond the output so far.
        EXPECT_GE(run.csize, -5) << "strategy " << strategy << " kept " << keep;
        EXPECT_LE(run.csize, 0) << "strategy " << strategy << " kept " << keep;
      } else {
        EXPECT_EQ(run.csize, -5) << "strategy " << strategy << " kept " << keep;
      }
      EXPECT_EQ(run.consumed, static_cast<long>(keep));
      EXPECT_LT(run.out.size(), data.size());
    }
  }
}

TEST_F(InflateWhole, CutStreamInAnArchiveIsInvalidData) {
  std::string data = TextData(100000, 12);
  std::string stream = RawDeflate(data, 6, Z_DEFAULT_STRATEGY);
  MakeZip("a.zip", stream.substr(0, stream.size() / 2), 100000, Crc32(data));
  ArchiveRun run = RunArchive("a.zip", "tqq");
  EXPECT_EQ(run.result, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "  error:  invalid compressed (deflated) data for data.bin");
}

// Bytes that follow the stream within the entry are not taken beyond what
// the decoder needs to look at.
TEST_F(InflateWhole, TrailingBytesAreLeftUnread) {
  std::string data = TextData(300000, 14);
  std::string stream = RawDeflate(data, 6, Z_FIXED);
  // Fixed codes never look beyond the code they decode, so the input stands
  // exactly behind the stream afterwards.
  DirectRun run = InflateDirect(stream + std::string(40, 'x'));
  ASSERT_EQ(run.result, 0);
  EXPECT_TRUE(run.out == data);
  EXPECT_EQ(run.csize, 40);
  EXPECT_EQ(run.consumed, static_cast<long>(stream.size()));
}

}  // namespace
}  // namespace inftest
