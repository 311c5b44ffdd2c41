// Faults caught: a CRC that differs from the standard CRC-32 of ZIP for some
// lengths or alignments (the multi-byte steps and their tails), a table
// entry that differs from the polynomial, and an update that is not
// continuable across calls.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

#include "tests/support/test_support.h"
#include "unzip/unzip.h"

namespace {

// Checks UpdateCRC and crc_32_tab against a bitwise calculation, a known value and zlib. The
// running CRC lives in the global crc32val, so it must be set before the first update; EngineCrc
// presets it to all ones and returns the complement.
uint32_t EngineCrc(const uint8_t* p, size_t n) {
  crc32val = 0xffffffffu;
  UpdateCRC(p, n);
  return ~crc32val;
}

TEST(CrcUpdate, TableFollowsThePolynomial) {
  for (uint32_t n = 0; n < 256; n++) {
    uint32_t c = n;
    // Eight single-bit steps of the reflected polynomial. For n = 128, seven shifts leave 1 and
    // the eighth gives 0xEDB88320.
    for (int i = 0; i < 8; i++) c = c & 1 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    ASSERT_EQ(crc_32_tab[n], c) << "entry " << n;
  }
}

TEST(CrcUpdate, EmptyBufferChangesNothing) {
  crc32val = 0x12345678u;
  UpdateCRC(nullptr, 0);
  EXPECT_EQ(crc32val, 0x12345678u);
  // With no bytes, the preset comes back complemented: 0.
  EXPECT_EQ(EngineCrc(nullptr, 0), 0u);
}

TEST(CrcUpdate, KnownValue) {
  const char* text = "123456789";
  EXPECT_EQ(EngineCrc(reinterpret_cast<const uint8_t*>(text), 9), 0xCBF43926u);
}

TEST(CrcUpdate, MatchesZlibForEveryLengthAndAlignment) {
  // The 64 spare bytes leave room for the offsets: the furthest read ends at 3 + 4096 = 4099.
  std::string data = qvtest::RandomBytes(4096 + 64, 7);
  const auto* base = reinterpret_cast<const uint8_t*>(data.data());
  for (size_t offset = 0; offset < 16; offset++)
    for (size_t n = 0; n <= 300; n++)
      ASSERT_EQ(EngineCrc(base + offset, n), crc32(0, base + offset, static_cast<uInt>(n)))
          << "offset " << offset << " length " << n;
  for (size_t n : {1023u, 1024u, 2047u, 2048u, 4095u, 4096u})
    ASSERT_EQ(EngineCrc(base + 3, n), crc32(0, base + 3, static_cast<uInt>(n))) << n;
}

TEST(CrcUpdate, LargeBufferMatchesZlib) {
  std::string data = qvtest::RandomBytes(3 << 20, 11);
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  EXPECT_EQ(EngineCrc(p, data.size()), crc32(0, p, static_cast<uInt>(data.size())));
}

TEST(CrcUpdate, PiecesGiveTheSameAsOneCall) {
  std::string data = qvtest::RandomBytes(100000, 13);
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  std::mt19937 rng(5);
  // Set once, outside the loop, so that each piece continues from the last; the complement is
  // taken only at the end.
  crc32val = 0xffffffffu;
  size_t at = 0;
  while (at < data.size()) {
    // The remainder can be 0, so empty updates may occur between pieces too.
    size_t n = std::min<size_t>(rng() % 3000, data.size() - at);
    UpdateCRC(p + at, n);
    at += n;
  }
  EXPECT_EQ(~crc32val, crc32(0, p, static_cast<uInt>(data.size())));
}

}  // namespace
