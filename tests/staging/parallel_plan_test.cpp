// Faults caught in the pieces of the parallel pass 2 that run in this
// process:
// - a progress display that differs from the sequential pass's, which
//   banks a file only when the next report is not larger (so small files
//   are lost at some places and not at others, across archives), or that
//   runs ahead of it, goes back, or leaves other totals for the patch step;
// - names compared other than as the engine writes them (brackets, ';',
//   '\', control bytes, "a//b", "./"), and plans accepted although an
//   order could matter: a name twice, in another case, a file where another
//   archive needs a directory, a file already staged or a link pass 1 made,
//   a member copy's name, two files that the link pass would give one
//   version link (the first it meets gets it, so the order of the files
//   in the folder would decide);
// - QV_JOBS read wrongly, or a bad value taken silently.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "display/display.h"
#include "staging/staging.h"
#include "tests/launcher/harness.h"
#include "tests/staging/reset_state.h"

namespace {

using namespace qvtest;

mode_t CurrentUmask() {
  mode_t m = umask(0);
  umask(m);
  return m;
}

// The reports the engine gives for a file of `size` bytes.
std::vector<int32_t> Reports(int32_t size) {
  std::vector<int32_t> r;
  for (int64_t at = 2048; at < int64_t{size} + 2048; at += 2048)
    r.push_back(static_cast<int32_t>(at < size ? at : size));
  return r;
}

using Archive = std::vector<int32_t>;  // the file sizes of one archive, in order

struct Outcome {
  std::string out;
  int64_t banked, last;
};

Outcome Sequential(const std::vector<Archive>& set, int64_t total) {
  ResetAll();
  gnTotalSize = total;
  testing::internal::CaptureStdout();
  for (const Archive& a : set)
    for (int32_t size : a)
      for (int32_t p : Reports(size)) __UnzipCallback(p);
  DrawProgress(100);  // the end of staging
  return {testing::internal::GetCapturedStdout(), gnTotalBytesWritten, gnLastBytesWritten};
}

// The same set as workers would report it: archives started in set order
// on `workers` workers, their reports delivered in batches at random, each
// archive done when its worker is, the display drawn after every delivery.
Outcome Parallel(const std::vector<Archive>& set, int64_t total, unsigned workers, uint32_t seed) {
  ResetAll();
  gnTotalSize = total;
  std::mt19937 random(seed);
  struct Running {
    size_t archive;
    std::vector<int32_t> reports;
    size_t at = 0;
    ArchiveProgress progress{};
  };
  std::vector<Running> running;
  size_t next = 0;
  auto start = [&] {
    if (next == set.size()) return;
    Running r;
    r.archive = next++;
    for (int32_t size : set[r.archive])
      for (int32_t p : Reports(size)) r.reports.push_back(p);
    running.push_back(r);
  };
  BeginParallelProgress(static_cast<uint32_t>(set.size()));
  testing::internal::CaptureStdout();
  for (unsigned i = 0; i < workers; ++i) start();
  while (!running.empty()) {
    size_t w = random() % running.size();
    Running& r = running[w];
    size_t batch = 1 + random() % 300;
    for (size_t i = 0; i < batch && r.at < r.reports.size(); ++i)
      AccountPosition(&r.progress, r.reports[r.at++]);
    NoteArchiveProgress(static_cast<uint32_t>(r.archive), r.progress);
    if (r.at == r.reports.size()) {
      NoteArchiveDone(static_cast<uint32_t>(r.archive));
      running.erase(running.begin() + static_cast<std::ptrdiff_t>(w));
      start();
    }
    DrawParallelProgress();
  }
  EndParallelProgress();
  DrawProgress(100);
  return {testing::internal::GetCapturedStdout(), gnTotalBytesWritten, gnLastBytesWritten};
}

// Sizes of every kind: empty, below a block (lost when the next report is
// larger), exactly blocks, large; for a small set, none above 20000.
int32_t RandomSize(std::mt19937& random, bool small) {
  if (small && random() % 3 != 0) return static_cast<int32_t>(random() % 20000);
  switch (random() % (small ? 4 : 6)) {
    case 0:
      return 0;
    case 1:
      return static_cast<int32_t>(random() % 2048);
    case 2:
      return static_cast<int32_t>(2048 * (1 + random() % 8));
    case 3:
      return static_cast<int32_t>(random() % 20000);
    default:
      return static_cast<int32_t>(random() % 400000);
  }
}

// Large sets, whose first report is at 0 % in any case, and small ones
// (from the smallest total the parallel pass takes), whose first report may
// already be past 0 % (no heading, a dot at once) and where a single report
// may take a whole step of 5 %.
TEST(ParallelProgress, EndsAsTheSequentialPassWithTheSameDots) {
  for (uint32_t seed = 1; seed <= 120; ++seed) {
    SCOPED_TRACE(seed);
    const bool small = seed > 60;
    std::mt19937 random(seed);
    std::vector<Archive> set(4 + random() % 20);
    int64_t listed = 0;
    for (Archive& a : set) {
      // Some archives report nothing at all (only empty files or none).
      size_t files = random() % 5 == 0 ? random() % 2 : 1 + random() % 12;
      for (size_t f = 0; f < files; ++f) {
        a.push_back(random() % 7 == 0 ? 0 : RandomSize(random, small));
        listed += a.back();
      }
    }
    // The total also counts what pass 1 unpacked, so that some sets end
    // short of 100 % before staging's closing call.
    int64_t total = std::max<int64_t>(listed + static_cast<int64_t>(random() % 3) * listed / 10,
                                      kMinParallelTotal);
    Outcome s = Sequential(set, total);
    for (unsigned workers : {2u, 4u, 16u}) {
      SCOPED_TRACE(workers);
      Outcome p = Parallel(set, total, workers, seed * 31 + workers);
      EXPECT_EQ(p.out, s.out);
      EXPECT_EQ(p.banked, s.banked);
      EXPECT_EQ(p.last, s.last);
    }
  }
}

// What is drawn is never more than the sequential pass will have counted
// when it gets that far: a small last file of an archive may still be lost.
TEST(ParallelProgress, NeverAheadAndNeverBack) {
  CaptureOutput quiet;
  ResetAll();
  gnTotalSize = 100 * 10000;  // 10000 bytes a percent
  BeginParallelProgress(2);
  ArchiveProgress a{}, b{};
  AccountPosition(&a, 2048);
  AccountPosition(&a, 1000);  // a second file of 1000 bytes; 2048 banked
  NoteArchiveProgress(0, a);
  AccountPosition(&b, 1500);  // archive 1 starts with 1500: larger, so 1000 is lost
  NoteArchiveProgress(1, b);
  EXPECT_EQ(gParallelProgress.sure, 2048);
  NoteArchiveDone(0);
  EXPECT_EQ(gParallelProgress.sure, 2048);  // lost indeed
  NoteArchiveDone(1);
  EndParallelProgress();
  EXPECT_EQ(gnTotalBytesWritten, 2048);
  EXPECT_EQ(gnLastBytesWritten, 1500);

  ResetAll();
  gnTotalSize = 100 * 10000;
  BeginParallelProgress(2);
  a = b = {};
  AccountPosition(&a, 1000);
  NoteArchiveProgress(0, a);
  AccountPosition(&b, 600);  // not larger: the 1000 are banked
  NoteArchiveProgress(1, b);
  EXPECT_EQ(gParallelProgress.sure, 0);  // not sure while archive 0 may go on
  NoteArchiveDone(0);
  EXPECT_EQ(gParallelProgress.sure, 1000);
  NoteArchiveDone(1);
  EndParallelProgress();
  EXPECT_EQ(gnTotalBytesWritten, 1000);
  EXPECT_EQ(gnLastBytesWritten, 600);
}

TEST(MappedName, AsTheEngineWritesIt) {
  struct Case {
    const char* name;
    bool sure;
    const char* path;
    bool dir;
  } cases[] = {
      {"a.txt", true, "a.txt", false},
      {"dir/sub/file.txt", true, "dir/sub/file.txt", false},
      {"dir/sub/", true, "dir/sub", true},
      {"dir\\file.txt", true, "dir/file.txt", false},
      {"[dir]name.txt", true, "name.txt", false},
      {"a<b>c", true, "ac", false},
      {"file.txt;3", true, "file.txt", false},
      {"a\tb\x7f"
       "c",
       true, "abc", false},
      {"a//b", true, "a/b", false},
      {"./a/./b", true, "a/b", false},
      {"./", true, "", true},
      {"\xe4\xf6.txt", true, "\xe4\xf6.txt", false},
      {"a\x16;b", false, nullptr, false},
      {"/etc/passwd", false, nullptr, false},
      {"a/../../x", false, nullptr, false},
      {"..", false, nullptr, false},
      {"dir\\", false, nullptr, false},
      {"a/.", false, nullptr, false},
      {"", false, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char out[1100];
    bool dir = false;
    ASSERT_EQ(MappedName(c.name, out, sizeof out, &dir), c.sure);
    if (!c.sure) continue;
    EXPECT_STREQ(out, c.path);
    EXPECT_EQ(dir, c.dir);
  }
}

class Plan : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetAll();
    gnJobs = 4;
    stage_ = MakeTempDir();
    CopyBounded(gaTempDir, kPathSize, stage_.c_str());
    ASSERT_NE(getcwd(saved_, sizeof saved_), nullptr);
    ASSERT_EQ(chdir(stage_.c_str()), 0);
  }
  void TearDown() override {
    ASSERT_EQ(chdir(saved_), 0);
    RemoveTree(stage_);
    ResetAll();
  }
  // Records archives as pass 1 lists them; the first is a library.
  void List(const std::vector<std::vector<std::string>>& archives) {
    BeginListedArchive("f0_001");
    NoteListedName("libkor.so.3.1.0", 100);
    EndListedArchive(true, false);
    for (size_t i = 0; i < archives.size(); ++i) {
      BeginListedArchive(("f0_1" + std::to_string(i)).c_str());
      for (const std::string& n : archives[i]) NoteListedName(n.c_str(), 10);
      EndListedArchive(false, false);
    }
  }
  bool PlanAll() {
    std::vector<uint32_t> pass2;
    for (uint32_t i = 1; i < gListedSet.count; ++i) pass2.push_back(i);
    return PlanParallelNames(nullptr, pass2.data(), static_cast<uint32_t>(pass2.size()));
  }
  std::string stage_;
  char saved_[4096];
};

TEST_F(Plan, AnOrderThatCannotMatterIsPlannedAndItsDirectoriesMade) {
  List({{"setup", "share/", "share/a.txt", "libz.so.1.2"},
        {"share/b.txt", "share/doc/c.txt", "Share/d.txt", "libw.so.1.2"},
        {"lib/x.so", "[v1]lib/y.so", "lib/libz.so.1.3"}});
  EXPECT_TRUE(PlanAll());
  EXPECT_EQ(ListDir(stage_), (std::vector<std::string>{"Share", "lib", "share"}));
  EXPECT_EQ(ListDir(stage_ + "/share"), std::vector<std::string>{"doc"});
  EXPECT_EQ(ModeOf(stage_ + "/share/doc") & 07777, 0777 & ~CurrentUmask());
}

TEST_F(Plan, AnythingThatMakesTheOrderMatterIsRefused) {
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> archives;
    std::vector<std::string> staged;  // files pass 1 left
  } cases[] = {
      {"the same file in two archives", {{"a.txt"}, {"a.txt"}}, {}},
      {"the same file twice in one archive", {{"a.txt", "a.txt"}, {"b"}}, {}},
      {"names that differ in case only", {{"README"}, {"readme"}}, {}},
      {"names the engine maps alike", {{"a.txt;1"}, {"a.txt;2"}}, {}},
      {"a file where another archive needs a directory", {{"share"}, {"share/a.txt"}}, {}},
      {"a file where a directory entry stands", {{"docs/"}, {"docs"}}, {}},
      {"a file already staged", {{"a.txt"}, {"libkor.so.3"}}, {"libkor.so.3"}},
      {"a directory where a file was staged", {{"a.txt"}, {"libkor.so.3/x"}}, {"libkor.so.3"}},
      {"a name the engine refuses", {{"a.txt"}, {"../x"}}, {}},
      {"an uncertain name", {{"a\x16/b"}, {"c"}}, {}},
      // The link pass gives libx.so.1 to the one it meets first in the folder.
      {"two files that want one version link", {{"libx.so.1.2"}, {"libx.so.1.3"}}, {}},
      {"two such files in one archive", {{"liby.so.2.0.1", "liby.so.2.0.2"}, {"c"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetAll();
    gnJobs = 4;
    RemoveTree(stage_);
    MakeDir(stage_);
    ASSERT_EQ(chdir(stage_.c_str()), 0);
    for (const std::string& f : c.staged) WriteFile(stage_ + "/" + f, "x");
    List(c.archives);
    EXPECT_FALSE(PlanAll());
  }
}

TEST_F(Plan, ALinkMadeByPass1CountsAsStaged) {
  WriteFile(stage_ + "/libkor.so.3.1.0", "x");
  ASSERT_EQ(symlink((stage_ + "/libkor.so.3.1.0").c_str(), (stage_ + "/libkor.so.3").c_str()), 0);
  List({{"a.txt"}, {"libkor.so.3/file"}});
  EXPECT_FALSE(PlanAll());
  EXPECT_EQ(ListDir(stage_), (std::vector<std::string>{"libkor.so.3", "libkor.so.3.1.0"}));
}

TEST_F(Plan, AnArchiveListedWithoutNamesMakesTheRecordIncomplete) {
  List({{"a.txt"}, {}, {"b.txt"}});
  EXPECT_FALSE(gListedSet.complete);
}

TEST(ChooseJobs, FromQvJobsOrTheCores) {
  struct Case {
    const char* value;  // null: unset
    int jobs;           // -1: as many as the cores, at most 16
    bool complains;
  } cases[] = {
      {nullptr, -1, false}, {"", -1, false},   {"1", 1, false},
      {"4", 4, false},      {"16", 16, false}, {"17", 16, false},
      {"1000", 16, false},  {"0", -1, true},   {"-2", -1, true},
      {"four", -1, true},   {"4x", -1, true},  {"99999999999999999999", -1, true},
  };
  cpu_set_t cpus;
  ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
  const int cores = std::min(CPU_COUNT(&cpus), kMaxJobs);
  // The removal of the staging directory reads the same value, silently
  // and at most 8.
  const auto removal = [&](int jobs) {
    return static_cast<unsigned>(std::min(jobs < 0 ? CPU_COUNT(&cpus) : jobs, 8));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    ResetAll();
    gpProgramName = "setup.bin";
    if (c.value)
      setenv("QV_JOBS", c.value, 1);
    else
      unsetenv("QV_JOBS");
    RunResult r = Capture([] { ChooseJobs(); });
    EXPECT_EQ(gnJobs, c.jobs < 0 ? cores : c.jobs);
    EXPECT_EQ(RemovalWorkers(), removal(c.jobs));
    EXPECT_EQ(r.err, c.complains ? std::string("setup.bin: QV_JOBS=") + c.value +
                                       " is not a number from 1 to 16; ignored\n"
                                 : "");
  }
  unsetenv("QV_JOBS");
}

}  // namespace
