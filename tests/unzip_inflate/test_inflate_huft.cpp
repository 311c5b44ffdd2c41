// Faults caught: Huffman tables that decode a symbol wrongly, lose the spare
// (invalid) codes of an incomplete set, accept over-subscribed lengths, get
// the first-level width or a sub-table size wrong, or break the chain of
// tables that huft_free walks. Explode builds on the same tables.
#include <gtest/gtest.h>

#include <vector>

#include "tests/unzip_inflate/test_inflate_util.h"
#include "unzip/unzip.h"

namespace {

using inftest::CanonicalCodes;
using inftest::kDistBase;
using inftest::kDistExtra;
using inftest::kLenBase;
using inftest::kLenExtra;

// Canonical codes (RFC 1951 section 3.2.2), as the bits arrive in the
// stream: first code bit in the least significant position.
std::vector<uint32_t> StreamCodes(const std::vector<unsigned>& len) {
  std::vector<uint32_t> out = CanonicalCodes(len);
  for (size_t i = 0; i < len.size(); i++) {
    uint32_t r = 0;
    for (unsigned j = 0; j < len[i]; j++) r |= (out[i] >> j & 1) << (len[i] - 1 - j);
    out[i] = r;
  }
  return out;
}

// Follows the tables for the bits of one code; returns the entry reached and
// the number of bits its path consumed.
const HuftEntry* Lookup(const HuftEntry* t, unsigned width, uint32_t bits, unsigned* used) {
  const HuftEntry* p = t + (bits & mask_bits[width]);
  *used = 0;
  while (p->e > 16 && p->e != 99) {
    *used += p->b;
    bits >>= p->b;
    p = p->v.t + (bits & mask_bits[p->e - 16]);
  }
  *used += p->b;
  return p;
}

int CountTables(HuftEntry* t) {
  int n = 0;
  for (; t; t = t[-1].v.t) n++;
  return n;
}

struct Built {
  int result;
  HuftEntry* t = nullptr;
  unsigned width;
};

Built Build(const std::vector<unsigned>& len, unsigned s, const uint16_t* d, const uint16_t* e,
            unsigned width) {
  Built b;
  b.width = width;
  b.result = huft_build(len.data(), static_cast<unsigned>(len.size()), s, d, e, &b.t, &b.width);
  return b;
}

// Every symbol with a length decodes to itself in exactly its length.
void ExpectDecodesAll(const Built& b, const std::vector<unsigned>& len, unsigned s) {
  std::vector<uint32_t> codes = StreamCodes(len);
  for (unsigned i = 0; i < len.size(); i++) {
    if (!len[i]) continue;
    unsigned used;
    const HuftEntry* p = Lookup(b.t, b.width, codes[i], &used);
    EXPECT_EQ(used, len[i]) << "symbol " << i;
    if (i < s) {
      EXPECT_EQ(p->e, i < 256 ? 16 : 15) << "symbol " << i;
      EXPECT_EQ(p->v.n, i) << "symbol " << i;
    }
  }
}

TEST(HuftBuild, CompleteCodeDecodesEverySymbolAtAnyWidth) {
  // The example of RFC 1951 section 3.2.2: A..H with lengths 3,3,3,3,3,2,4,4.
  const std::vector<unsigned> len = {3, 3, 3, 3, 3, 2, 4, 4};
  for (unsigned m : {2u, 3u, 4u, 9u}) {
    Built b = Build(len, 8, nullptr, nullptr, m);
    ASSERT_EQ(b.result, 0) << "width " << m;
    EXPECT_EQ(b.width, m < 4 ? m : 4u) << "lowered to the longest length";
    ExpectDecodesAll(b, len, 8);
    EXPECT_EQ(huft_free(b.t), 0);
  }
}

TEST(HuftBuild, WidthIsRaisedToTheShortestLength) {
  // Three codes of 10 bits: incomplete, and narrower tables cannot hold them.
  std::vector<unsigned> len(20, 0);
  len[3] = len[7] = len[11] = 10;
  Built b = Build(len, 20, nullptr, nullptr, 9);
  EXPECT_EQ(b.result, 1);
  EXPECT_EQ(b.width, 10u);
  EXPECT_EQ(CountTables(b.t), 1);
  ExpectDecodesAll(b, len, 20);
  unsigned used;
  EXPECT_EQ(Lookup(b.t, b.width, 3u << 8, &used)->e, 99) << "first spare code";
  EXPECT_EQ(Lookup(b.t, b.width, 0x3ff, &used)->e, 99) << "last spare code";
  huft_free(b.t);
}

TEST(HuftBuild, OverSubscribedLengthsBuildNothing) {
  for (const std::vector<unsigned>& len :
       {std::vector<unsigned>{1, 1, 1}, std::vector<unsigned>{2, 2, 2, 2, 2},
        std::vector<unsigned>{1, 2, 3, 3, 3}}) {
    Built b = Build(len, 19, nullptr, nullptr, 7);
    EXPECT_EQ(b.result, 2);
    EXPECT_EQ(b.t, nullptr);
  }
}

TEST(HuftBuild, AllLengthsZeroGiveNoTable) {
  Built b = Build(std::vector<unsigned>(30, 0), 0, kDistBase, kDistExtra, 6);
  EXPECT_EQ(b.result, 0);
  EXPECT_EQ(b.t, nullptr);
  EXPECT_EQ(b.width, 0u);
  EXPECT_EQ(huft_free(nullptr), 0);
}

TEST(HuftBuild, SingleCodeOfLengthOneIsCompleteWithOneInvalidSpare) {
  std::vector<unsigned> len(30, 0);
  len[5] = 1;
  Built b = Build(len, 0, kDistBase, kDistExtra, 6);
  ASSERT_EQ(b.result, 0);
  EXPECT_EQ(b.width, 1u);
  EXPECT_EQ(b.t[0].e, 1);  // distance code 5: base 7, one extra bit
  EXPECT_EQ(b.t[0].b, 1);
  EXPECT_EQ(b.t[0].v.n, 7);
  EXPECT_EQ(b.t[1].e, 99);
  EXPECT_EQ(b.t[1].b, 1);
  huft_free(b.t);
}

TEST(HuftBuild, IncompleteCodeKeepsTablesAndMarksSpareCodes) {
  const std::vector<unsigned> len = {1, 2};  // 0 -> "0", 1 -> "10", "11" unused
  Built b = Build(len, 2, nullptr, nullptr, 7);
  ASSERT_EQ(b.result, 1);
  ASSERT_NE(b.t, nullptr);
  EXPECT_EQ(b.width, 2u);
  ExpectDecodesAll(b, len, 2);
  EXPECT_EQ(b.t[3].e, 99);
  EXPECT_EQ(b.t[3].b, 2);
  huft_free(b.t);
}

TEST(HuftBuild, FixedLiteralTableShape) {
  std::vector<unsigned> len(288);
  for (unsigned i = 0; i < 288; i++) len[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
  Built b = Build(len, 257, kLenBase, kLenExtra, 7);
  ASSERT_EQ(b.result, 0);
  EXPECT_EQ(b.width, 7u);
  // One first-level table and a sub-table per 7-bit prefix of the longer
  // codes: 76 of two entries (8-bit codes), 28 of four (9-bit codes).
  EXPECT_EQ(CountTables(b.t), 1 + 76 + 28);
  int links8 = 0, links9 = 0;
  for (unsigned i = 0; i < 128; i++) {
    if (b.t[i].e == 17) links8++;
    if (b.t[i].e == 18) links9++;
    if (b.t[i].e > 16) {
      EXPECT_EQ(b.t[i].b, 7);
    }
  }
  EXPECT_EQ(links8, 76);
  EXPECT_EQ(links9, 28);
  // The first-level table has 256 slots; the 7-bit codes fill both halves.
  std::vector<uint32_t> codes = StreamCodes(len);
  for (unsigned sym = 256; sym < 280; sym++) {
    EXPECT_EQ(b.t[codes[sym] + 128].e, b.t[codes[sym]].e);
    EXPECT_EQ(b.t[codes[sym] + 128].v.n, b.t[codes[sym]].v.n);
  }
  ExpectDecodesAll(b, len, 257);
  for (unsigned sym = 257; sym < 288; sym++) {
    unsigned used;
    const HuftEntry* p = Lookup(b.t, b.width, codes[sym], &used);
    EXPECT_EQ(used, len[sym]);
    EXPECT_EQ(p->e, kLenExtra[sym - 257]) << "symbol " << sym;
    EXPECT_EQ(p->v.n, kLenBase[sym - 257]) << "symbol " << sym;
  }
  huft_free(b.t);
}

TEST(HuftBuild, FixedDistanceTableIsIncompleteWithTwoInvalidCodes) {
  std::vector<unsigned> len(30, 5);
  Built b = Build(len, 0, kDistBase, kDistExtra, 5);
  ASSERT_EQ(b.result, 1);
  EXPECT_EQ(b.width, 5u);
  EXPECT_EQ(CountTables(b.t), 1);
  std::vector<uint32_t> codes = StreamCodes(len);
  for (unsigned c = 0; c < 30; c++) {
    EXPECT_EQ(b.t[codes[c]].e, kDistExtra[c]);
    EXPECT_EQ(b.t[codes[c]].v.n, kDistBase[c]);
    EXPECT_EQ(b.t[codes[c]].b, 5);
  }
  EXPECT_EQ(b.t[0x0f].e, 99);  // code 11110, reversed
  EXPECT_EQ(b.t[0x1f].e, 99);  // code 11111
  huft_free(b.t);
}

TEST(HuftBuild, LongCodesGoTwoLevelsDeep) {
  // Lengths 1..15 and a second 15: complete, with codes longer than twice
  // the first-level width.
  std::vector<unsigned> len;
  for (unsigned i = 1; i <= 15; i++) len.push_back(i);
  len.push_back(15);
  Built b = Build(len, 0, kDistBase, kDistExtra, 6);
  ASSERT_EQ(b.result, 0);
  EXPECT_EQ(b.width, 6u);
  std::vector<uint32_t> codes = StreamCodes(len);
  for (unsigned i = 0; i < len.size(); i++) {
    unsigned used;
    const HuftEntry* p = Lookup(b.t, b.width, codes[i], &used);
    EXPECT_EQ(used, len[i]) << "symbol " << i;
    EXPECT_EQ(p->v.n, kDistBase[i]) << "symbol " << i;
    EXPECT_EQ(p->e, kDistExtra[i]) << "symbol " << i;
  }
  huft_free(b.t);
}

TEST(HuftBuild, PlainSymbolTableForExplode) {
  // 256 byte values, none with a base: every entry a plain symbol.
  std::vector<unsigned> len(256, 8);
  Built b = Build(len, 256, nullptr, nullptr, 9);
  ASSERT_EQ(b.result, 0);
  EXPECT_EQ(b.width, 8u);
  EXPECT_EQ(CountTables(b.t), 1);
  ExpectDecodesAll(b, len, 256);
  huft_free(b.t);
}

}  // namespace
