// Catches a distance that reaches back before the entry's own output being
// served from the window: what an earlier entry of the archive, or an
// earlier call in the same process, left there would come out as this
// entry's data (and pass, with a crafted CRC). Such a distance is invalid
// data, in the careful path and in the fast one, until the entry's output
// has filled the window once; from then on every distance is the entry's.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/unzip_inflate/test_inflate_util.h"
#include "unzip/unzip.h"

namespace inftest {
namespace {

class InflateDistance : public TempDirTest {};

// A fixed-code distance of any value 1..32768.
void Distance(BitWriter& w, unsigned dist) {
  unsigned code = 29;
  while (kDistBase[code] > dist) --code;
  FixedDistance(w, code);
  w.Bits(dist - kDistBase[code], kDistExtra[code]);
}

// A fixed block: `prefix` as literals, then a match of length 3 at `dist`.
std::string LiteralsThenMatch(const std::string& prefix, unsigned dist) {
  BitWriter w;
  BlockHeader(w, true, 1);
  for (char c : prefix) FixedLiteral(w, static_cast<uint8_t>(c));
  FixedLiteral(w, 257);  // length 3
  Distance(w, dist);
  FixedLiteral(w, 256);
  return w.Bytes();
}

TEST_F(InflateDistance, ReachingBeforeTheFirstByteIsInvalid) {
  struct Case {
    const char* prefix;
    unsigned dist;
    int result;
  };
  const Case cases[] = {
      {"", 1, 1},        // a match as the very first item
      {"", 32768, 1},
      {"a", 1, 0},
      {"a", 2, 1},
      {"abcde", 5, 0},   // back to the first byte exactly
      {"abcde", 6, 1},   // one before it
      {"abcde", 32768, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.prefix) + " / " + std::to_string(c.dist));
    // The window holds bytes of an earlier entry that must not come through.
    memset(area, 'Z', WSIZE);
    DirectRun run = InflateDirect(LiteralsThenMatch(c.prefix, c.dist));
    EXPECT_EQ(run.result, c.result);
    if (c.result == 0) {
      std::string p = c.prefix;
      std::string want = p;
      for (int i = 0; i < 3; i++) want += want[want.size() - c.dist];
      EXPECT_EQ(run.out, want);
    } else {
      EXPECT_EQ(run.out, "");  // nothing of the window after an error
    }
  }
}

// The fast path takes over while plenty of input and window room are left;
// a distance too far there must end the entry the same way.
TEST_F(InflateDistance, TheFastPathRefusesItToo) {
  std::string text = TextData(6000, 3);
  // The text as literals, a match of length 4 at dist, 200 more literals.
  auto stream = [&](unsigned dist) {
    BitWriter w;
    BlockHeader(w, true, 1);
    for (char c : text) FixedLiteral(w, static_cast<uint8_t>(c));
    FixedLiteral(w, 258);  // length 4
    Distance(w, dist);
    for (int i = 0; i < 200; i++) FixedLiteral(w, 'x');  // keeps the fast path going
    FixedLiteral(w, 256);
    return w.Bytes();
  };
  for (unsigned extra : {1u, 500u, 20000u}) {
    memset(area, 'Z', WSIZE);
    DirectRun run = InflateDirect(stream(static_cast<unsigned>(text.size()) + extra));
    EXPECT_EQ(run.result, 1) << extra;
    EXPECT_TRUE(run.out.empty()) << extra << ": " << run.out.size() << " bytes out";
  }
  // The same stream with the match inside the output decodes.
  DirectRun run = InflateDirect(stream(static_cast<unsigned>(text.size())));
  ASSERT_EQ(run.result, 0);
  EXPECT_TRUE(run.out == text + text.substr(0, 4) + std::string(200, 'x'));
}

TEST_F(InflateDistance, AfterOneFullWindowEveryDistanceIsTheEntrys) {
  std::string full = RandomBytes(32768, 5);
  for (size_t written : {size_t{32767}, size_t{32768}}) {
    BitWriter w;
    StoredBlock(w, false, full.substr(0, written));
    BlockHeader(w, true, 1);
    FixedLiteral(w, 257);
    Distance(w, 32768);
    FixedLiteral(w, 256);
    DirectRun run = InflateDirect(w.Bytes());
    if (written == 32767) {
      EXPECT_EQ(run.result, 1);
    } else {
      ASSERT_EQ(run.result, 0);
      EXPECT_TRUE(run.out == full + full.substr(0, 3));
    }
  }
}

// The whole way through the engine: a first call leaves a secret in the
// window, and a second archive's entry asks for it with a CRC that matches.
TEST_F(InflateDistance, AnEarlierCallsDataDoesNotLeak) {
  const std::string secret = "SECRET-PASSWORD";
  MakeZip("first.zip", RawDeflate(secret), static_cast<uint32_t>(secret.size()), Crc32(secret));
  ArchiveRun first = RunArchive("first.zip", "tqq");
  ASSERT_EQ(first.result, 0);

  // A match of length 14 from the whole window back: area[0..13] after the
  // first call.
  BitWriter w;
  BlockHeader(w, true, 1);
  FixedLiteral(w, 266);  // lengths 13..14
  w.Bits(1, 1);
  Distance(w, 32768);
  FixedLiteral(w, 256);
  const std::string stolen = secret.substr(0, 14);
  MakeZip("second.zip", w.Bytes(), 14, Crc32(stolen));
  ArchiveRun second = RunArchive("second.zip", "o");
  EXPECT_EQ(second.result, 2);
  EXPECT_EQ(second.out, "  Inflating: data.bin               ");
  EXPECT_EQ(second.err, "  error:  invalid compressed data for inflate format");
  EXPECT_EQ(ReadFile("data.bin"), "");

  ArchiveRun quiet = RunArchive("second.zip", "tqq");
  EXPECT_EQ(quiet.result, 2);
  EXPECT_EQ(quiet.err, "  error:  invalid compressed (deflated) data for data.bin");
}

}  // namespace
}  // namespace inftest
