// Helpers for the Inflate tests (beside the shared ones: a private
// directory per test, deflate streams from zlib): Deflate's length and
// distance tables, a bit writer and block writers for hand-made streams, a
// one-entry ZIP writer, and runs of the decoder (directly on a stream, or
// through KXUnzip) that capture everything the engine writes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace inftest {

using qvtest::Crc32;
using qvtest::RandomBytes;
using qvtest::RawDeflate;
using qvtest::ReadFile;
using qvtest::TempDirTest;
using qvtest::WriteFile;

// Test data of a given size: text-like or long runs (random: RandomBytes).
std::string TextData(size_t n, uint32_t seed);
std::string RunData(size_t n, uint32_t seed);

// Length bases and extra bits of RFC 1951 section 3.2.5 (symbols 257 to
// 287), with the two entries for the invalid codes 286 and 287; distance
// bases and extra bits of the same section. The tests' own copy, not the
// engine's.
inline constexpr uint16_t kLenBase[31] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27, 31,
                                          35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258, 0,  0};
inline constexpr uint16_t kLenExtra[31] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2,
                                           3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0, 99, 99};
inline constexpr uint16_t kDistBase[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                           33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                           1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
inline constexpr uint16_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                            6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Writes bits least significant first, as Deflate packs them.
class BitWriter {
 public:
  void Bits(uint32_t value, unsigned n);
  // A Huffman code of len bits, sent most significant bit first.
  void Code(uint32_t code, unsigned len);
  void AlignToByte();
  size_t BitCount() const { return bits_; }
  std::string Bytes() const;

 private:
  std::string out_;
  size_t bits_ = 0;
};

// Canonical codes for a list of code lengths (RFC 1951, section 3.2.2).
std::vector<uint32_t> CanonicalCodes(const std::vector<unsigned>& lengths);

// A block header: the last-block flag, then the two type bits (0 stored,
// 1 fixed, 2 dynamic).
void BlockHeader(BitWriter& w, bool last, unsigned type);
// A stored block of the given bytes (at most 65535), starting at the next
// byte boundary.
void StoredBlock(BitWriter& w, bool last, const std::string& bytes);

// Fixed-code symbols.
void FixedLiteral(BitWriter& w, unsigned sym);  // 0..287
void FixedDistance(BitWriter& w, unsigned code);  // 0..31, five bits

// A dynamic block header: the last-block flag and type, HLIT/HDIST/HCLEN
// from nl and nd, all 19 code-length code lengths (13 of 4 bits and 6 of 5
// bits, a complete code), then the given code-length symbols, each followed
// by its extra value where it has one.
struct ClSymbol {
  unsigned sym;
  unsigned extra = 0;
};
void DynamicHeader(BitWriter& w, bool last, unsigned nl, unsigned nd,
                   const std::vector<ClSymbol>& cl);
// The code-length symbols that send these lengths one by one.
std::vector<ClSymbol> PlainLengths(const std::vector<unsigned>& lengths);

// --- Runs -----------------------------------------------------------------------
// Velinflate on one stream, set up as the engine sets up an entry: the
// stream in a file read through the 2048-byte input block, csize from the
// stream's length, output blocks written to a file, the progress callback
// counting its calls. The last partial block is flushed afterwards, as the
// engine does.
struct DirectRun {
  int result = -1;
  std::string out;          // bytes written through FlushOutput
  std::string err;          // standard error during the call
  int32_t csize = 0;        // after the call
  long consumed = 0;        // bytes taken out of the input block in total
  std::vector<int32_t> progress;  // values passed to the progress callback
  uint32_t crc = 0;         // complemented CRC register
};
DirectRun InflateDirect(const std::string& stream, int32_t csize = -1);

// One deflated entry "data.bin" with the given stream, size and CRC in a
// ZIP archive; then KXUnzip with the options, with standard output and
// standard error captured. With "o" among the options the entry is
// extracted into the test's directory.
struct ArchiveRun {
  int result = -1;
  std::string out;
  std::string err;
};
std::string MakeZip(const std::string& path, const std::string& stream, uint32_t size,
                    uint32_t crc);
ArchiveRun RunArchive(const std::string& zip, const char* options);

}  // namespace inftest
