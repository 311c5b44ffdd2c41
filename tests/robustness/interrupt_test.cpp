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

// The large archive, made once per test process and shared by its runs.
class InterruptWhileUnpacking : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(MakeTempDir());
    // Stored: the engine copies it block by block through its output
    // stream. The deflated one has a low-entropy alphabet so that Inflate
    // does real decoding work.
    WriteRawZip(*dir_ + "/stored", {StoredMember("big.dat", Noise(kBigSize, 1))});
    std::string lowEntropy = Noise(kBigSize, 2);
    for (char& c : lowEntropy) c = static_cast<char>('a' + (c & 15));
    WriteRawZip(*dir_ + "/deflated", {DeflatedMember("big.dat", lowEntropy, 1)});
  }
  static void TearDownTestSuite() {
    RemoveTree(*dir_);
    delete dir_;
  }
  void SetUp() override { NewSet(); }
  void TearDown() override { RemoveTree(set_.root); }

  void NewSet() {
    if (!set_.root.empty()) RemoveTree(set_.root);
    set_ = MakeInstallSet();
    setDir_ = set_.root + "/set";
    MakeDir(setDir_);
  }
  // Plain mode: the launcher beside the standard archives and the large
  // one (a link, so that every run reads the same file).
  void PlainSet(const char* kind) {
    WriteStandardArchives(set_.inst);
    ASSERT_EQ(symlink((*dir_ + "/" + kind).c_str(), (set_.inst + "/f0_005").c_str()), 0);
    InstallPlainLauncher(set_);
  }
  void BigSet(const char* kind) {
    std::vector<std::string> members = WriteStandardArchives(setDir_);
    ASSERT_EQ(symlink((*dir_ + "/" + kind).c_str(), (setDir_ + "/f0_005").c_str()), 0);
    members.push_back(setDir_ + "/f0_005");
    InstallBigLauncher(set_, members);
  }

  // Runs the launcher and sends sig while it writes big.dat. False when the
  // run got past the unpacking before it could be stopped.
  bool InterruptMidUnpack(const std::vector<std::string>& args, int sig, RunResult* result) {
    Running run = StartLauncher(set_, args);
    std::string big = set_.Staging() + "/big.dat";
    bool growing = WaitFor(run, [&] { return FileSize(big) >= kSignalAt; });
    bool caught = growing && Freeze(run) && FileSize(big) < static_cast<int64_t>(kBigSize);
    if (caught) kill(run.pid, sig);
    Thaw(run);
    *result = Finish(run);
    partial_ = FileSize(big);
    return caught;
  }

  // Repeats the run on a fresh set until the signal arrived mid-unpack.
  enum Mode { kPlain, kBig };
  RunResult Interrupt(Mode mode, const char* kind, const std::vector<std::string>& args, int sig) {
    RunResult r;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      if (attempt > 0) NewSet();
      if (mode == kPlain)
        PlainSet(kind);
      else
        BigSet(kind);
      if (InterruptMidUnpack(args, sig, &r)) return r;
    }
    ADD_FAILURE() << "the unpacking always ended before the launcher could be stopped";
    return r;
  }

  static std::string* dir_;
  InstallSet set_;
  std::string setDir_;
  int64_t partial_ = -1;
};

std::string* InterruptWhileUnpacking::dir_ = nullptr;

TEST_F(InterruptWhileUnpacking, TheStagingDirectoryGoesAndTheStatusIs128PlusTheSignal) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    RunResult r = Interrupt(kPlain, "stored", {"-r"}, sig);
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
  RunResult r = Interrupt(kPlain, "stored", {"-r", "-dontdeletetemp"}, SIGTERM);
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
  RunResult r = Interrupt(kBig, "deflated", {"-r"}, SIGINT);
  EXPECT_TRUE(r.exited) << "ended by signal " << r.signal;
  EXPECT_EQ(r.status, 128 + SIGINT);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.find("setup: "), std::string::npos);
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
