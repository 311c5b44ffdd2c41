// The progress display of a parallel pass 2. The sequential pass banks a
// file's last position when the next report is not larger, so a file that
// is smaller than the next one's first report is never counted; the dots
// therefore depend on the files in set order, across archives. Here each
// worker keeps that bookkeeping for its own archive, and the archives are
// joined in set order as they are done: what is shown is only what the
// sequential pass will surely have counted, so the display never runs ahead
// of it, and at the end it stands exactly where the sequential pass ends.
#include <cstdlib>

#include "display/display.h"
#include "staging/staging.h"

ParallelProgress gParallelProgress;

namespace {

// The engine reports after every output block of this size. A position of
// at least one block is counted in any case: the next report is either
// larger (the same file) or the first of another file, never above a block.
constexpr int32_t kBlock = 2048;

int64_t SurelyCounted(int32_t position) { return position >= kBlock ? position : 0; }

enum : uint8_t { kDone = 1, kBankDecided = 2 };

// The first report of archive k banks the last position before it (when it
// is not larger); positions of a block or more are already counted.
void DecideBank(ParallelProgress& p, uint32_t k) {
  const ArchiveProgress& a = p.archives[k];
  if (a.first <= p.lastPosition && p.lastPosition < kBlock) p.sure += p.lastPosition;
  p.state[k] |= kBankDecided;
}

void AdvancePrefix(ParallelProgress& p) {
  while (p.prefix < p.count) {
    uint32_t k = p.prefix;
    if (!(p.state[k] & kBankDecided) && p.archives[k].called) DecideBank(p, k);
    if (!(p.state[k] & kDone)) return;
    if (p.archives[k].called) p.lastPosition = p.archives[k].position;
    ++p.prefix;
  }
}

}  // namespace

void AccountPosition(ArchiveProgress* a, int32_t position) {
  if (!a->called) {
    a->called = 1;
    a->first = position;
  } else if (position <= a->position) {
    a->banked += a->position;
  }
  a->position = position;
}

void ForgetParallelProgress() {
  free(gParallelProgress.archives);
  free(gParallelProgress.state);
  gParallelProgress = ParallelProgress{};
  gParallelProgress.drawn = -1;
}

void BeginParallelProgress(uint32_t archives) {
  ForgetParallelProgress();
  ParallelProgress& p = gParallelProgress;
  p.archives =
      static_cast<ArchiveProgress*>(calloc(archives ? archives : 1, sizeof(ArchiveProgress)));
  p.state = static_cast<uint8_t*>(calloc(archives ? archives : 1, 1));
  if (!p.archives || !p.state) {
    ForgetParallelProgress();
    return;
  }
  p.count = archives;
  p.base = gnTotalBytesWritten;
  p.startPosition = p.lastPosition = gnLastBytesWritten;
  p.sure = gnLastBytesWritten >= kBlock ? gnLastBytesWritten : 0;
}

void NoteArchiveProgress(uint32_t k, const ArchiveProgress& progress) {
  ParallelProgress& p = gParallelProgress;
  if (k >= p.count) return;
  ArchiveProgress& a = p.archives[k];
  p.sure -= a.banked + SurelyCounted(a.position);
  a = progress;
  p.sure += a.banked + SurelyCounted(a.position);
  AdvancePrefix(p);
}

void NoteArchiveDone(uint32_t k) {
  ParallelProgress& p = gParallelProgress;
  if (k >= p.count) return;
  p.state[k] |= kDone;
  AdvancePrefix(p);
}

namespace {

// The percentage of the sequential pass's first report, or -1 while it is
// not known: that report is the first of the first archive in set order
// that reports at all.
int FirstPercent(const ParallelProgress& p) {
  // Within the first block, below one percent of a large total: 0 %, the
  // heading, whichever archive reports first.
  if (gnTotalSize / 100 > kBlock && p.base == 0 && p.startPosition == 0) {
    for (uint32_t k = 0; k < p.count; ++k)
      if (p.archives[k].called) return 0;
    return -1;
  }
  for (uint32_t k = 0; k < p.count; ++k) {
    const ArchiveProgress& a = p.archives[k];
    if (a.called) {
      int64_t bank = a.first <= p.startPosition ? p.startPosition : 0;
      return ProgressPercent(p.base + bank + a.first);
    }
    if (!(p.state[k] & kDone)) return -1;
  }
  return -1;
}

}  // namespace

void DrawParallelProgress() {
  ParallelProgress& p = gParallelProgress;
  // As __UnzipCallback: nothing is drawn before the first report, nor for a
  // total too small to divide.
  if (gnTotalSize < 100) return;
  if (p.drawn < 0) {
    int first = FirstPercent(p);
    if (first < 0) return;
    // 0 % prints the heading; more prints a dot at once.
    DrawProgress(first);
    p.drawn = first;
  }
  int percent = ProgressPercent(p.base + p.sure);
  // The sequential pass reaches each step of 5 % in a report of its own: one
  // dot each.
  for (int step = (p.drawn / 5 + 1) * 5; step <= percent; step += 5) DrawProgress(step);
  if (percent > p.drawn) {
    DrawProgress(percent);
    p.drawn = percent;
  }
}

void EndParallelProgress() {
  ParallelProgress& p = gParallelProgress;
  if (!p.archives) return;
  for (uint32_t k = 0; k < p.count; ++k) p.state[k] |= kDone;
  AdvancePrefix(p);
  // The last position stays the last report's, counted as the current one.
  if (p.lastPosition < kBlock) p.sure += p.lastPosition;
  DrawParallelProgress();
  gnLastBytesWritten = p.lastPosition;
  gnTotalBytesWritten = p.base + p.sure - p.lastPosition;
  ForgetParallelProgress();
}
