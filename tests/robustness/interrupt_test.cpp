// Faults caught: an installer interrupted while it unpacks (Ctrl-C, a
// SIGTERM from a shutdown, a SIGHUP from a closed terminal) that leaves its
// staging directory of tens of megabytes behind, removes it against
// -dontdeletetemp, ends with a status other than 128 plus the signal, or
// reacts only after the whole archive is out.
//
// The launcher is frozen with SIGSTOP while it writes the large member, the
// signal is sent, and the launcher is let go: so the signal always arrives
// in the middle of the unpacking, however fast or slow the machine is.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "tests/robustness/support.h"

namespace {

using namespace qvtest;
using namespace qvrob;

constexpr size_t kBigSize = 48u << 20;    // the large member's size
constexpr int64_t kSignalAt = 1u << 20;   // written before the signal is sent
constexpr int kAttempts = 3;

// The large archives, each made at most once per test process (ctest runs
// every test in a process of its own) and shared by its runs.
class InterruptWhileUnpacking : public InstallSetTest {
 protected:
  static void SetUpTestSuite() { dir_ = new std::string(MakeTempDir()); }
  // Stored: the engine copies it block by block through its output stream.
  // Deflated: a low-entropy alphabet, so that Inflate does real decoding
  // work. Library: unpacked in the first pass, which draws no progress.
  static std::string Archive(const std::string& kind) {
    std::string path = *dir_ + "/" + kind;
    if (Exists(path)) return path;
    if (kind == "stored") {
      WriteFile(path, BuildZip({StoredEntry("big.dat", Noise(kBigSize, 1))}));
    } else if (kind == "deflated") {
      std::string lowEntropy = Noise(kBigSize, 2);
      for (char& c : lowEntropy) c = static_cast<char>('a' + (c & 15));
      WriteFile(path, BuildZip({DeflatedEntry("big.dat", lowEntropy, 1)}));
    } else {
      WriteFile(path, BuildZip({StoredEntry("libstlport_gcc.so", Noise(kBigSize, 3))}));
    }
    return path;
  }
  static void TearDownTestSuite() {
    RemoveTree(*dir_);
    delete dir_;
  }
  void NewSet() {
    InstallSetTest::TearDown();
    InstallSetTest::SetUp();
  }
  // Plain mode: the launcher beside the standard archives and the large
  // one (a link, so that every run reads the same file).
  void PlainSet(const char* kind) {
    WriteStandardArchives(set_.inst);
    ASSERT_EQ(symlink(Archive(kind).c_str(), (set_.inst + "/f0_005").c_str()), 0);
    InstallPlainLauncher(set_);
  }
  // Big mode, the large archive first.
  void BigSet(const char* kind) {
    std::vector<std::string> members = WriteStandardArchives(setDir_);
    ASSERT_EQ(symlink(Archive(kind).c_str(), (setDir_ + "/f0_005").c_str()), 0);
    members.insert(members.begin(), setDir_ + "/f0_005");
    InstallBigLauncher(set_, members);
  }

  // Runs the launcher and sends sig while it writes `watched`, a file of
  // `full` bytes when complete. False when the run got past that file
  // before it could be stopped.
  // The sequential pass (QV_JOBS=1), which this process unpacks itself, so
  // that stopping it stops the unpacking; parallel_pass_test.cpp has the
  // interrupts of the workers.
  bool InterruptWhileWriting(const std::vector<std::string>& args, const std::string& cwd,
                             const std::string& watched, int64_t full, int sig,
                             RunResult* result, const StartOptions& options = {}) {
    Running run = StartLauncher(set_, args, {"QV_JOBS=1"}, cwd, options);
    bool growing = WaitFor(run, [&] { return FileSize(watched) >= kSignalAt; });
    bool caught = growing && Freeze(run) && FileSize(watched) < full;
    if (caught) kill(run.pid, sig);
    Thaw(run);
    *result = Finish(run);
    partial_ = FileSize(watched);
    return caught;
  }

  // Repeats the run on a fresh set until the signal arrived mid-unpack:
  // the large archive of `kind` in plain or big mode, its member `member`
  // in the staging directory watched.
  enum Mode { kPlain, kBig };
  RunResult Interrupt(Mode mode, const char* kind, const std::string& member,
                      const std::vector<std::string>& args, int sig,
                      const StartOptions& options = {}) {
    RunResult r;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      if (attempt > 0) NewSet();
      if (mode == kPlain)
        PlainSet(kind);
      else
        BigSet(kind);
      if (InterruptWhileWriting(args, "", set_.Staging() + "/" + member, kBigSize, sig, &r,
                                options))
        return r;
    }
    ADD_FAILURE() << "the unpacking always ended before the launcher could be stopped";
    return r;
  }

  static std::string* dir_;
  int64_t partial_ = -1;
};

std::string* InterruptWhileUnpacking::dir_ = nullptr;

TEST_F(InterruptWhileUnpacking, TheStagingDirectoryGoesAndTheStatusIs128PlusTheSignal) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    RunResult r = Interrupt(kPlain, "stored", "big.dat", {"-r"}, sig);
    EXPECT_TRUE(r.exited) << "ended by signal " << r.signal;
    EXPECT_EQ(r.status, 128 + sig);
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(r.out.compare(0, GlibcLine().size(), GlibcLine()), 0) << r.out;
    EXPECT_TRUE(IsProgressSoFar(r.out.substr(GlibcLine().size()))) << r.out;
    EXPECT_EQ(r.out.find("setup: "), std::string::npos) << "the setup program ran";
    EXPECT_EQ(ListDir(set_.tmp), std::vector<std::string>{});
    NewSet();
  }
}

TEST_F(InterruptWhileUnpacking, DontDeleteTempKeepsThePartlyUnpackedDirectory) {
  RunResult r = Interrupt(kPlain, "stored", "big.dat", {"-r", "-dontdeletetemp"}, SIGTERM);
  EXPECT_TRUE(r.exited) << "ended by signal " << r.signal;
  EXPECT_EQ(r.status, 128 + SIGTERM);
  EXPECT_EQ(r.err, set_.Staging() + " will not delete.");
  EXPECT_EQ(ListDir(set_.tmp), std::vector<std::string>{"kx001.tmp"});
  // The member was cut where the signal stopped the unpacking.
  EXPECT_GE(partial_, kSignalAt);
  EXPECT_LT(partial_, static_cast<int64_t>(kBigSize));
  EXPECT_FALSE(Exists(set_.Staging() + "/setup.ini"));
}

TEST_F(InterruptWhileUnpacking, BigModeWithADeflatedMemberAlsoCleansUp) {
  // The archive is first copied out of the launcher into the staging
  // directory; the copy must go as well.
  RunResult r = Interrupt(kBig, "deflated", "big.dat", {"-r"}, SIGINT);
  EXPECT_TRUE(r.exited) << "ended by signal " << r.signal;
  EXPECT_EQ(r.status, 128 + SIGINT);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.find("setup: "), std::string::npos);
  EXPECT_EQ(ListDir(set_.tmp), std::vector<std::string>{});
}

TEST_F(InterruptWhileUnpacking, ALibraryOfTheFirstPassIsInterruptedToo) {
  RunResult r =
      Interrupt(kPlain, "library", "libstlport_gcc.so", {"-r", "-dontdeletetemp"}, SIGTERM);
  EXPECT_TRUE(r.exited) << "ended by signal " << r.signal;
  EXPECT_EQ(r.status, 128 + SIGTERM);
  EXPECT_EQ(r.err, set_.Staging() + " will not delete.");
  // The first pass draws nothing.
  EXPECT_EQ(r.out, GlibcLine());
  // Cut where the signal came, not unpacked to its end first.
  EXPECT_LT(partial_, static_cast<int64_t>(kBigSize));
}

// -extract copies the members into a directory of the user's: an interrupt
// ends the run behind the member being copied; nothing is removed.
TEST_F(InterruptWhileUnpacking, ExtractStopsBehindTheCurrentMember) {
  std::string out = set_.root + "/out";
  RunResult r;
  bool caught = false;
  for (int attempt = 0; attempt < kAttempts && !caught; ++attempt) {
    if (attempt > 0) NewSet();
    out = set_.root + "/out";
    MakeDir(out);
    BigSet("stored");
    caught = InterruptWhileWriting({"-r", "-extract", out}, "", out + "/f0_005",
                                   FileSize(Archive("stored")), SIGINT, &r);
  }
  if (!caught) GTEST_SKIP() << "the copy always ended before the launcher could be stopped";
  EXPECT_TRUE(r.exited) << "ended by signal " << r.signal;
  EXPECT_EQ(r.status, 128 + SIGINT);
  EXPECT_EQ(r.err, " extracting files please wait...\n");
  EXPECT_EQ(ListDir(out), std::vector<std::string>{"f0_005"});
  EXPECT_EQ(ReadFile(out + "/f0_005"), ReadFile(Archive("stored")));
  EXPECT_EQ(ListDir(set_.tmp), std::vector<std::string>{});
}

// Started under nohup, the launcher must not begin to react to SIGHUP.
TEST_F(InterruptWhileUnpacking, ASignalIgnoredAtTheStartStaysIgnored) {
  StartOptions nohup;
  nohup.ignored = {SIGHUP};
  RunResult r = Interrupt(kPlain, "stored", "big.dat", {"-r"}, SIGHUP, nohup);
  EXPECT_TRUE(r.exited) << "ended by signal " << r.signal;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find(StagedLine("big.dat", std::to_string(kBigSize) + " bytes")),
            std::string::npos)
      << r.out;
  EXPECT_EQ(ListDir(set_.tmp), std::vector<std::string>{});
}

// Watching for signals must not disturb a run that gets none.
TEST_F(InterruptWhileUnpacking, AnUndisturbedRunStillCompletes) {
  PlainSet("stored");
  RunResult r = RunLauncher(set_, {"-r"});
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find(StagedLine("big.dat", std::to_string(kBigSize) + " bytes")),
            std::string::npos)
      << r.out;
  EXPECT_EQ(ListDir(set_.tmp), std::vector<std::string>{});
}

}  // namespace
