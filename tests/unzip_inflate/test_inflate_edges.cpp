// Faults caught, on streams built bit by bit: stored blocks of length 0 and
// with a bad complement; overlapping matches; matches whose source wraps the
// window end or reaches back the whole window; invalid block type and
// invalid codes (286, 287, distances 30, 31); dynamic headers with too many
// codes, repeats running past the end, a leading repeat of length 0, and
// incomplete trees (with their messages); output of exactly one window; and
// input taken further than the byte-at-a-time rule takes it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/unzip_inflate/test_inflate_util.h"
#include "unzip/unzip.h"

namespace inftest {
namespace {

class InflateEdges : public TempDirTest {};

// The expected output of a match in a flat buffer.
void CopyMatch(std::string& out, size_t dist, size_t len) {
  for (size_t i = 0; i < len; i++) out += out[out.size() - dist];
}

TEST_F(InflateEdges, StoredBlockOfLengthZero) {
  BitWriter w;
  StoredBlock(w, false, "");  // valid, adds nothing
  BlockHeader(w, true, 1);
  FixedLiteral(w, 'x');
  FixedLiteral(w, 256);  // end of block
  DirectRun run = InflateDirect(w.Bytes());
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.out, "x");

  BitWriter only;
  StoredBlock(only, true, "");
  run = InflateDirect(only.Bytes());
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.csize, 0);
  EXPECT_TRUE(run.progress.empty());
}

TEST_F(InflateEdges, StoredLengthAndComplementDisagree) {
  BitWriter w;
  BlockHeader(w, true, 0);
  w.AlignToByte();
  w.Bits(5, 16);       // LEN 5
  w.Bits(0xfffb, 16);  // NLEN should be 0xfffa
  w.Bits(0x64636261u, 32);  // five bytes follow, as LEN says
  w.Bits(0x65, 8);
  DirectRun run = InflateDirect(w.Bytes());
  EXPECT_EQ(run.result, 1);
  EXPECT_EQ(run.out, "");

  MakeZip("a.zip", w.Bytes(), 5, 0);
  ArchiveRun ar = RunArchive("a.zip", "tqq");
  EXPECT_EQ(ar.result, 2);
  EXPECT_EQ(ar.err, "  error:  invalid compressed (deflated) data for data.bin");
}

TEST_F(InflateEdges, OverlappingMatchRepeatsTheLastByte) {
  BitWriter w;
  BlockHeader(w, true, 1);
  FixedLiteral(w, 'a');
  FixedLiteral(w, 285);  // length 258, no extra bits
  FixedDistance(w, 0);   // distance 1
  FixedLiteral(w, 'b');
  FixedLiteral(w, 265);  // lengths 11..12
  w.Bits(1, 1);          //   +1 = 12
  FixedDistance(w, 1);   // distance 2: "ab" pattern
  FixedLiteral(w, 256);
  DirectRun run = InflateDirect(w.Bytes());
  ASSERT_EQ(run.result, 0);
  EXPECT_EQ(run.out, std::string(259, 'a') + "b" + "ababababab" + "ab");
}

// Distances (code, extra bits, value) and lengths (symbol, extra bits,
// value) after a stored prefix, checked against a flat copy.
struct MatchCase {
  const char* what;
  size_t prefix;
  unsigned dcode, dextra_bits, dextra;  // distance = base + dextra
  size_t dist;
  unsigned lsym, lextra_bits, lextra;
  size_t len;
};

TEST_F(InflateEdges, MatchesAcrossTheWindowEnd) {
  const MatchCase cases[] = {
      // 32773 bytes written: the window wrapped, wp is 5; the source starts
      // 10 bytes back, at 32763, and runs over the window end.
      {"source wraps", 32773, 6, 2, 1, 10, 269, 2, 1, 20},
      // 32760 bytes written: the destination runs over the window end.
      {"destination wraps", 32760, 10, 4, 3, 36, 284, 5, 30, 257},
      // The whole window back, from a position past one wrap.
      {"distance 32768", 40000, 29, 13, 8191, 32768, 270, 2, 3, 26},
      {"distance 32768 at the window start", 32768, 29, 13, 8191, 32768, 285, 0, 0, 258},
  };
  for (const MatchCase& c : cases) {
    std::string prefix = RandomBytes(c.prefix, static_cast<uint32_t>(c.prefix));
    BitWriter w;
    // Stored blocks hold at most 65535 bytes.
    StoredBlock(w, false, prefix);
    BlockHeader(w, true, 1);
    FixedLiteral(w, c.lsym);
    w.Bits(c.lextra, c.lextra_bits);
    FixedDistance(w, c.dcode);
    w.Bits(c.dextra, c.dextra_bits);
    FixedLiteral(w, 256);
    std::string expected = prefix;
    CopyMatch(expected, c.dist, c.len);
    DirectRun run = InflateDirect(w.Bytes());
    EXPECT_EQ(run.result, 0) << c.what;
    EXPECT_TRUE(run.out == expected) << c.what;
  }
}

TEST_F(InflateEdges, BlockTypeThree) {
  BitWriter w;
  BlockHeader(w, true, 3);
  w.Bits(0, 13);
  DirectRun run = InflateDirect(w.Bytes());
  EXPECT_EQ(run.result, 2);

  MakeZip("a.zip", w.Bytes(), 0, 0);
  ArchiveRun ar = RunArchive("a.zip", "tqq");
  EXPECT_EQ(ar.result, 2);
  EXPECT_EQ(ar.err, "  error:  invalid compressed (deflated) data for data.bin");
}

TEST_F(InflateEdges, InvalidFixedCodes) {
  struct Case {
    const char* what;
    unsigned lsym;   // literal/length symbol sent after "ab"
    unsigned dcode;  // distance code sent after it, if it is a length
  };
  const Case cases[] = {
      {"length code 286", 286, 0},
      {"length code 287", 287, 0},
      {"distance code 30", 257, 30},
      {"distance code 31", 257, 31},
  };
  for (const Case& c : cases) {
    BitWriter w;
    BlockHeader(w, true, 1);
    FixedLiteral(w, 'a');
    FixedLiteral(w, 'b');
    FixedLiteral(w, c.lsym);
    FixedDistance(w, c.dcode);
    FixedLiteral(w, 256);
    w.Bits(0, 16);
    DirectRun run = InflateDirect(w.Bytes());
    EXPECT_EQ(run.result, 1) << c.what;
    EXPECT_EQ(run.out, "") << c.what << ": nothing of the window is written after an error";
  }
}

// Literal/length lengths with 'A' and the end-of-block code one bit each.
std::vector<unsigned> TwoSymbolLengths() {
  std::vector<unsigned> l(257, 0);
  l['A'] = 1;
  l[256] = 1;
  return l;
}

TEST_F(InflateEdges, DynamicHeaderLimits) {
  struct Case {
    const char* what;
    unsigned nl, nd;
  };
  for (const Case& c : {Case{"287 literal/length codes", 287, 1}, Case{"31 distance codes", 257, 31}}) {
    std::vector<unsigned> lens(c.nl + c.nd, 0);
    lens['A'] = 1;
    lens[256] = 1;
    BitWriter w;
    DynamicHeader(w, true, c.nl, c.nd, PlainLengths(lens));
    w.Code(0, 1);  // 'A'
    w.Code(1, 1);  // end of block
    DirectRun run = InflateDirect(w.Bytes());
    EXPECT_EQ(run.result, 1) << c.what;
    EXPECT_EQ(run.err, "") << c.what;
  }
}

TEST_F(InflateEdges, CodeLengthRepeatPastTheEnd) {
  // 257 + 1 = 258 lengths: 138 + 117 zeros, then a repeat of 6 reaching 261.
  BitWriter w;
  DynamicHeader(w, true, 257, 1, {{18, 127}, {18, 106}, {16, 3}});
  w.Bits(0, 16);
  DirectRun run = InflateDirect(w.Bytes());
  EXPECT_EQ(run.result, 1);
}

TEST_F(InflateEdges, LeadingRepeatRepeatsLengthZero) {
  // Symbols 0..64 get length 0: a repeat (16) of 3 before any length, then
  // 62 zeros; 'A' 1; 190 zeros; end of block 1; one distance length 0.
  std::vector<ClSymbol> cl = {{16, 0}, {18, 51}, {1}, {18, 127}, {18, 41}, {1}, {0}};
  BitWriter w;
  DynamicHeader(w, true, 257, 1, cl);
  w.Code(0, 1);  // 'A'
  w.Code(0, 1);  // 'A'
  w.Code(1, 1);  // end of block
  DirectRun run = InflateDirect(w.Bytes());
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.out, "AA");
}

TEST_F(InflateEdges, IncompleteTreesSayWhich) {
  struct Case {
    const char* what;
    std::vector<unsigned> lit;   // literal/length lengths
    std::vector<unsigned> dist;  // distance lengths
    const char* message;
  };
  std::vector<unsigned> incomplete_lit = TwoSymbolLengths();
  incomplete_lit[256] = 2;  // "0" and "10": "11" unused
  std::vector<unsigned> with_length = TwoSymbolLengths();
  with_length['A'] = 2;
  with_length.push_back(2);  // length code 257
  const Case cases[] = {
      {"literal", incomplete_lit, {1}, " incomplete literal tree"},
      {"distance", with_length, {2, 2}, " incomplete distance tree"},
  };
  for (const Case& c : cases) {
    std::vector<unsigned> lens = c.lit;
    lens.insert(lens.end(), c.dist.begin(), c.dist.end());
    BitWriter w;
    DynamicHeader(w, true, static_cast<unsigned>(c.lit.size()), static_cast<unsigned>(c.dist.size()),
                  PlainLengths(lens));
    w.Bits(0, 16);
    DirectRun run = InflateDirect(w.Bytes());
    EXPECT_EQ(run.result, 1) << c.what;
    EXPECT_EQ(run.err, c.message) << c.what;

    // Written even when the engine runs quietly, ahead of its own message.
    MakeZip("a.zip", w.Bytes(), 0, 0);
    ArchiveRun ar = RunArchive("a.zip", "tqq");
    EXPECT_EQ(ar.result, 2) << c.what;
    EXPECT_EQ(ar.err, std::string(c.message) + "  error:  invalid compressed (deflated) data for data.bin")
        << c.what;
  }
}

TEST_F(InflateEdges, SingleDistanceCodeOfLengthOne) {
  // 'A' 2, end of block 2, length 3 (257) 1; one distance code, 1 bit.
  for (unsigned spare : {0u, 1u}) {
    std::vector<unsigned> l(257, 0);
    l['A'] = 2;
    l[256] = 2;
    std::vector<unsigned> code = l;
    code.push_back(1);  // literal/length 257, so nl = 258
    code.push_back(1);  // distance code 0
    BitWriter w;
    DynamicHeader(w, true, 258, 1, PlainLengths(code));
    std::vector<uint32_t> lc = CanonicalCodes(std::vector<unsigned>(code.begin(), code.begin() + 258));
    w.Code(lc['A'], 2);
    w.Code(lc[257], 1);  // length 3
    w.Code(spare, 1);    // distance code 0 (valid) or the spare code
    w.Code(lc[256], 2);
    w.Bits(0, 16);
    DirectRun run = InflateDirect(w.Bytes());
    if (spare) {
      EXPECT_EQ(run.result, 1);
    } else {
      EXPECT_EQ(run.result, 0);
      EXPECT_EQ(run.out, "AAAA");
    }
  }
}

TEST_F(InflateEdges, ExactlyOneWindowOfOutput) {
  std::string data = RandomBytes(32768, 99);
  BitWriter w;
  StoredBlock(w, false, data.substr(0, 30000));
  StoredBlock(w, true, data.substr(30000));
  DirectRun run = InflateDirect(w.Bytes());
  ASSERT_EQ(run.result, 0);
  EXPECT_TRUE(run.out == data);
  std::vector<int32_t> expected;
  for (int32_t at = 2048; at <= 32768; at += 2048) expected.push_back(at);
  EXPECT_EQ(run.progress, expected) << "sixteen full blocks, nothing after";
}

TEST_F(InflateEdges, StoredBlockCutShort) {
  BitWriter w;
  BlockHeader(w, true, 0);
  w.AlignToByte();
  w.Bits(1000, 16);
  w.Bits(~1000u & 0xffff, 16);
  w.Bits(0x44434241, 32);  // four of the thousand bytes
  DirectRun run = InflateDirect(w.Bytes());
  EXPECT_EQ(run.result, 1);
  EXPECT_EQ(run.csize, -5);
  EXPECT_EQ(run.out, "");
}

// The decoder takes input several bytes at a time where it can, but it must
// leave the input where taking one byte whenever a step needs more bits
// would leave it. Two dynamic streams whose last steps look ahead of the
// code they decode, followed by bytes that belong to nobody.
TEST_F(InflateEdges, InputStandsWhereByteAtATimeLeavesIt) {
  // (a) The end-of-block code is 1 bit but its lookup reads 9 bits.
  {
    std::vector<unsigned> lens(258, 0);
    for (unsigned i = 0; i < 256; i++) lens[i] = 9;
    lens[256] = 1;
    lens[257] = 1;  // the one distance code
    std::vector<unsigned> lit(lens.begin(), lens.begin() + 257);
    std::vector<uint32_t> codes = CanonicalCodes(lit);
    std::string data = TextData(3000, 21);
    BitWriter w;
    DynamicHeader(w, true, 257, 1, PlainLengths(lens));
    for (char ch : data) w.Code(codes[static_cast<uint8_t>(ch)], 9);
    size_t at_end = w.BitCount();
    w.Code(codes[256], 1);
    std::string stream = w.Bytes();
    size_t taken = (at_end + 9 + 7) / 8;
    for (size_t trailing : {0u, 1u, 5u, 40u}) {
      DirectRun run = InflateDirect(stream + std::string(trailing, '\xa5'));
      ASSERT_EQ(run.result, 0);
      EXPECT_TRUE(run.out == data);
      EXPECT_EQ(run.csize, static_cast<int32_t>(stream.size() + trailing - taken)) << trailing;
    }
  }
  // (b) The literal/length code is 2 bits at most, but a distance lookup
  // reads 6 bits for a 1-bit code, further than the next lookup. The number
  // of matches moves the last distance code through every bit position.
  for (int matches = 400; matches < 408; matches++) {
    std::vector<unsigned> lit(258, 0);
    lit['a'] = 1;
    lit[256] = 2;
    lit[257] = 2;  // length 3
    std::vector<unsigned> dist = {1, 2, 3, 4, 5, 6, 6};
    std::vector<unsigned> lens = lit;
    lens.insert(lens.end(), dist.begin(), dist.end());
    std::vector<uint32_t> lc = CanonicalCodes(lit);
    std::vector<uint32_t> dc = CanonicalCodes(dist);
    BitWriter w;
    DynamicHeader(w, true, 258, 7, PlainLengths(lens));
    w.Code(lc['a'], 1);
    size_t last_distance = 0;
    for (int i = 0; i < matches; i++) {
      w.Code(lc[257], 2);
      last_distance = w.BitCount();
      w.Code(dc[0], 1);  // distance 1
    }
    w.Code(lc[256], 2);
    std::string stream = w.Bytes();
    size_t taken = (last_distance + 6 + 7) / 8;
    for (size_t trailing : {0u, 2u, 7u, 40u}) {
      DirectRun run = InflateDirect(stream + std::string(trailing, '\x5a'));
      ASSERT_EQ(run.result, 0);
      EXPECT_EQ(run.out, std::string(1 + 3 * static_cast<size_t>(matches), 'a'));
      EXPECT_EQ(run.csize, static_cast<int32_t>(stream.size() + trailing - taken))
          << matches << " matches, " << trailing << " trailing";
    }
  }
}

}  // namespace
}  // namespace inftest
