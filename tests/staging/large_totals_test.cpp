// Faults caught: the sums over a set that unpacks to more than 2 GiB or
// 4 GiB kept in 32 bits. The space need wrapped past 4 GiB, so that a 5 GiB
// set asked for 1 GiB; the progress total turned negative past 2 GiB, so
// that no progress was drawn at all, and the banked bytes wrapped as well.
// Each file stays below 2 GiB (the engine's positions are 32-bit); the
// callbacks are driven as the engine drives them, one report per 2048
// bytes written.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "display/display.h"
#include "staging/staging.h"
#include "tests/launcher/harness.h"
#include "tests/staging/reset_state.h"

namespace {

constexpr int64_t kMiB = 1 << 20;

using qvtest::ResetAll;

// Reports one file of `size` bytes as the engine does: after every block of
// 2048 bytes, the last block perhaps shorter.
void WriteFileReports(int64_t size) {
  for (int64_t at = 2048; at < size + 2048; at += 2048)
    __UnzipCallback(static_cast<int32_t>(at < size ? at : size));
}

TEST(LargeTotals, ListedSizesAddUpIn64Bits) {
  struct Case {
    const char* what;
    std::vector<int64_t> sizes;
  } cases[] = {
      {"just below 2 GiB", {1024 * kMiB, 1024 * kMiB - 1}},
      {"2 GiB to 4 GiB", {1536 * kMiB, 1024 * kMiB}},
      {"past 4 GiB", {1536 * kMiB, 1536 * kMiB, 1025 * kMiB}},
      {"far past 4 GiB", {2047 * kMiB, 2047 * kMiB, 2047 * kMiB, 2047 * kMiB, 2047 * kMiB}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetAll();
    gbSize = true;
    int64_t sum = 0;
    for (int64_t size : c.sizes) {
      __EnumFilesCallBack("zeros.dat", static_cast<uint32_t>(size), 0);
      sum += size;
    }
    gbSize = false;
    EXPECT_EQ(nMinTempSize, static_cast<uint64_t>(sum));
    EXPECT_EQ(gnTotalSize, sum);
  }
}

// From the listing to the last report, with the set of files a real run
// would have: heading, one dot per 5 %, the last one with the newline.
TEST(LargeTotals, TheDotsRunFromZeroTo100) {
  struct Case {
    const char* what;
    std::vector<int64_t> sizes;
  } cases[] = {
      {"2 GiB to 4 GiB", {1536 * kMiB, 1024 * kMiB + 12345}},
      {"past 4 GiB", {1536 * kMiB, 1536 * kMiB, 1025 * kMiB + 777}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetAll();
    gbSize = true;
    for (int64_t size : c.sizes) __EnumFilesCallBack("zeros.dat", static_cast<uint32_t>(size), 0);
    gbSize = false;
    testing::internal::CaptureStdout();
    int64_t banked = 0;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      WriteFileReports(c.sizes[i]);
      // Each file is banked when the next one's first report comes.
      EXPECT_EQ(gnTotalBytesWritten, banked);
      banked += c.sizes[i];
    }
    EXPECT_EQ(gnLastBytesWritten, c.sizes.back());
    EXPECT_EQ(gnTotalBytesWritten + gnLastBytesWritten, gnTotalSize);
    EXPECT_EQ(gnLastPercent, 20);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\nInitializing installation program" + std::string(20, '.') + "\n");
  }
}

TEST(LargeTotals, PercentagesOfLargeTotals) {
  ResetAll();
  gnTotalSize = 5000 * kMiB;
  struct Case {
    int64_t done;
    int percent;
  } cases[] = {
      {0, 0},
      {50 * kMiB - 1, 0},
      {50 * kMiB, 1},
      {2500 * kMiB, 50},
      {4096 * kMiB, 81},  // past 4 GiB written
      {5000 * kMiB, 100},
      {int64_t{1} << 40, 100},  // more than listed: clamped
      {-1, 0},                  // a position the engine could not tell
  };
  for (const Case& c : cases) EXPECT_EQ(ProgressPercent(c.done), c.percent) << c.done;
}

// Free space past 4 TiB (where 32-bit KiB ended) is counted exactly.
TEST(LargeTotals, FreeSpaceOfLargeFileSystems) {
  EXPECT_EQ(FreeKiB(4096, 1ull << 30), 1ull << 32);  // 4 TiB
  EXPECT_EQ(FreeKiB(4096, 5ull << 30), 5ull << 32);  // 20 TiB
  EXPECT_EQ(FreeKiB(512, 1ull << 40), 1ull << 39);
}

}  // namespace
