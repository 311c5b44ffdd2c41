// Faults caught in whole runs while pass 2 runs on worker processes:
// - the parallel pass taken where an order could matter (a file twice, in
//   another case, a file where a directory must go, a file or link that
//   pass 1 staged, a set of fewer than four archives), not taken where it
//   should be, or on another number of workers than QV_JOBS asks for;
// - SIGINT, SIGTERM or SIGHUP that leave workers running, the staging
//   directory behind, or end with another status than 128 plus the signal;
//   a Ctrl-C to the whole job that kills the workers before the launcher
//   has cleaned up; a launcher killed outright whose workers live on;
// - a worker that dies reported as anything but a failure of its archive;
// - a full disk that ends in the engine's question, asked by several
//   workers at once, instead of the full-directory message (tmpfs, root
//   only).
//
// The archives hold 512 MiB of zeros each (about half a megabyte packed), so
// that a worker is still at its first file whenever the test looks. The test
// stops the launcher's whole process group once the first such file is
// growing: then nothing moves while it looks which process writes that file
// and how many workers there are, and stopped workers can only be killed,
// never go on writing.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/robustness/support.h"

namespace {

using namespace qvtest;
using namespace qvrob;

constexpr int64_t kGrowing = 1 << 20;
constexpr uint32_t kBigChunks = 32;  // 512 MiB

// pid, state and process group from /proc/PID/stat; false when it is gone.
bool ReadStat(pid_t pid, char* state, pid_t* group) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos || stat.compare(0, 9, "<missing ") == 0) return false;
  int ppid = 0, pgrp = 0;
  if (sscanf(stat.c_str() + close + 1, " %c %d %d", state, &ppid, &pgrp) != 3) return false;
  *group = pgrp;
  return true;
}

// The live processes of a process group other than its leader.
std::vector<pid_t> OthersInGroup(pid_t group) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  while (struct dirent* e = proc ? readdir(proc) : nullptr) {
    pid_t pid = static_cast<pid_t>(atoi(e->d_name));
    char state;
    pid_t g;
    if (pid > 0 && pid != group && ReadStat(pid, &state, &g) && g == group && state != 'Z')
      found.push_back(pid);
  }
  if (proc) closedir(proc);
  return found;
}

std::vector<pid_t> Children(pid_t pid) {
  std::string p = std::to_string(pid);
  std::string list = ReadFile("/proc/" + p + "/task/" + p + "/children");
  std::vector<pid_t> children;
  for (size_t at = 0; at < list.size();) {
    size_t end = list.find(' ', at);
    if (end == std::string::npos) end = list.size();
    if (end > at) children.push_back(static_cast<pid_t>(std::stoi(list.substr(at, end - at))));
    at = end + 1;
  }
  return children;
}

bool HasOpen(pid_t pid, const std::string& path) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const std::string& fd : ListDir(dir)) {
    char target[4096];
    ssize_t n = readlink((dir + "/" + fd).c_str(), target, sizeof target);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) return true;
  }
  return false;
}

// Waits, within the guard of the support helpers, until `done` holds.
bool Eventually(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Stops the launcher's whole group and waits until every member is stopped.
bool FreezeGroup(Running& run) {
  kill(-run.pid, SIGSTOP);
  return Eventually([&] {
    std::vector<pid_t> all = OthersInGroup(run.pid);
    all.push_back(run.pid);
    for (pid_t pid : all) {
      char state;
      pid_t g;
      if (ReadStat(pid, &state, &g) && state != 'T' && state != 'Z') return false;
    }
    return true;
  });
}

int Cores() {
  cpu_set_t set;
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

class ParallelPass : public InstallSetTest {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(MakeTempDir());
    for (int i = 0; i < 4; ++i) {
      std::string name = "big" + std::to_string(i) + ".dat";
      WriteFile(*dir_ + "/" + name, BuildZip({ZerosEntry(name, kBigChunks)}));
    }
  }
  static void TearDownTestSuite() {
    RemoveTree(*dir_);
    delete dir_;
  }
  // Big mode, whose order is the directory's: the two libraries of the
  // standard set, then `big` archives of zeros (f0_003 on), then the
  // archives of `more`. Every archive of pass 2 keeps a worker busy; there
  // is no setup program, as every run is interrupted.
  void Prepare(int big, const std::vector<std::vector<ZipMember>>& more = {}) {
    RemoveTree(setDir_);
    MakeDir(setDir_);
    std::vector<std::string> archives = WriteStandardArchives(setDir_);
    archives.resize(2);
    int n = 3;
    for (int i = 0; i < big; ++i, ++n) {
      archives.push_back(Archive(n));
      CopyFileTo(*dir_ + "/big" + std::to_string(i) + ".dat", archives.back(), 0644);
    }
    for (const auto& members : more) {
      archives.push_back(Archive(n++));
      WriteZip(archives.back(), members);
    }
    // The check would decode all the zeros.
    InstallBigLauncher(set_, archives, {"--no-check"});
  }
  std::string Archive(int n) const { return setDir_ + "/" + Member(n); }
  static std::string Member(int n) { return "f0_" + std::to_string(1000 + n).substr(1); }
  std::string Big0() const { return set_.Staging() + "/big0.dat"; }

  // Starts the launcher and stops its group while big0.dat grows.
  bool StartAndFreeze(Running* run, const std::vector<std::string>& args,
                      const std::vector<std::string>& env = {}) {
    *run = StartLauncher(set_, args, env);
    if (!WaitFor(*run, [&] { return FileSize(Big0()) >= kGrowing; })) return false;
    return FreezeGroup(*run);
  }
  // Ends a frozen run with sig to the launcher alone, which then has to end
  // its stopped workers itself; checks that it did and exited with 128 + sig.
  RunResult Interrupt(Running& run, int sig) {
    kill(run.pid, sig);
    kill(run.pid, SIGCONT);
    RunResult r = FinishAndCheckLeftovers(run);
    EXPECT_TRUE(r.exited) << "ended by signal " << r.signal;
    EXPECT_EQ(r.status, 128 + sig);
    return r;
  }
  // Finish, after checking that nothing of the launcher's group is left
  // once it has ended (Finish itself kills what is left).
  RunResult FinishAndCheckLeftovers(Running& run) {
    bool ended = Eventually([&] {
      siginfo_t info{};
      return waitid(P_PID, static_cast<id_t>(run.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
             info.si_pid == run.pid;
    });
    if (ended)
      EXPECT_EQ(OthersInGroup(run.pid), std::vector<pid_t>{}) << "workers outlived the launcher";
    else
      ADD_FAILURE() << "the launcher did not end: " << ErrSoFar(run);
    if (!ended) kill(-run.pid, SIGKILL);
    return Finish(run);
  }

  static std::string* dir_;
};

std::string* ParallelPass::dir_ = nullptr;

TEST_F(ParallelPass, TakenOnlyWhereNoOrderCanMatter) {
  const size_t defaultWorkers = std::min<size_t>(std::min(Cores(), 16), 4);
  struct Case {
    const char* what;
    int big;
    std::vector<std::vector<ZipMember>> more;
    std::vector<std::string> env;
    size_t workers;  // 0: the launcher unpacks big0.dat itself
  } cases[] = {
      {"QV_JOBS=3", 4, {}, {"QV_JOBS=3"}, 3},
      {"QV_JOBS=1", 4, {}, {"QV_JOBS=1"}, 0},
      {"QV_JOBS more than the archives", 4, {}, {"QV_JOBS=16"}, 4},
      {"the default", 4, {}, {}, defaultWorkers > 1 ? defaultWorkers : 0},
      {"a bad QV_JOBS", 4, {}, {"QV_JOBS=many"}, defaultWorkers > 1 ? defaultWorkers : 0},
      {"a file of another archive", 3, {{{"n.txt", "1\n"}}, {{"n.txt", "2\n"}}}, {"QV_JOBS=4"}, 0},
      {"a file twice in one archive", 3, {{{"n.txt", "1\n"}, {"n.txt", "2\n"}}}, {"QV_JOBS=4"}, 0},
      {"the same name in another case",
       3,
       {{{"README", "1\n"}}, {{"readme", "2\n"}}},
       {"QV_JOBS=4"},
       0},
      {"a file where a folder is",
       3,
       {{{"docs/", ""}, {"docs/a", "a\n"}}, {{"docs", "x\n"}}},
       {"QV_JOBS=4"},
       0},
      {"a folder where a file is", 3, {{{"setup", "s\n"}}, {{"setup/x", "x\n"}}}, {"QV_JOBS=4"}, 0},
      {"a file pass 1 unpacked",
       3,
       {{{"libgcc_s.so.1", "again\n"}, {"z.txt", "z\n"}}},
       {"QV_JOBS=4"},
       0},
      // Pass 1 unpacks the support library and links libstdc++.so.3 to it.
      {"a link pass 1 made",
       3,
       {{{"libstdc++.so.3.0.1", "lib\n"}}, {{"libstdc++.so.3", "again\n"}}},
       {"QV_JOBS=4"},
       0},
      {"a member's own name", 3, {{{"f0_001", "again\n"}}}, {"QV_JOBS=4"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Prepare(c.big, c.more);
    Running run;
    ASSERT_TRUE(StartAndFreeze(&run, {"-r"}, c.env)) << ErrSoFar(run);
    std::vector<pid_t> children = Children(run.pid);
    EXPECT_EQ(HasOpen(run.pid, Big0()), c.workers == 0);
    EXPECT_EQ(children.size(), c.workers);
    if (c.workers > 0) {
      size_t writers = std::count_if(children.begin(), children.end(),
                                     [&](pid_t p) { return HasOpen(p, Big0()); });
      EXPECT_EQ(writers, 1u);
    }
    Interrupt(run, SIGTERM);
    EXPECT_EQ(ListDir(set_.tmp), std::vector<std::string>{});
  }
}

// A set of three archives stays sequential whatever QV_JOBS says.
TEST_F(ParallelPass, NotForFewerThanFourArchives) {
  WriteZip(setDir_ + "/f0_001", {{"setup", ReadFile(DEMO_SETUP_BIN), true}});
  CopyFileTo(*dir_ + "/big0.dat", setDir_ + "/f0_002", 0644);
  CopyFileTo(*dir_ + "/big1.dat", setDir_ + "/f0_003", 0644);
  InstallBigLauncher(set_, {setDir_ + "/f0_001", setDir_ + "/f0_002", setDir_ + "/f0_003"},
                     {"--no-check"});
  Running run;
  ASSERT_TRUE(StartAndFreeze(&run, {"-r"}, {"QV_JOBS=4"}));
  EXPECT_TRUE(HasOpen(run.pid, Big0()));
  EXPECT_EQ(Children(run.pid), std::vector<pid_t>{});
  Interrupt(run, SIGTERM);
}

TEST_F(ParallelPass, InterruptsEndEveryWorkerAndRemoveTheStagingDirectory) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    Prepare(4);
    Running run;
    ASSERT_TRUE(StartAndFreeze(&run, {"-r"}, {"QV_JOBS=4"}));
    ASSERT_EQ(Children(run.pid).size(), 4u);
    RunResult r = Interrupt(run, sig);
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(r.out.compare(0, GlibcLine().size(), GlibcLine()), 0) << r.out;
    EXPECT_TRUE(IsProgressSoFar(r.out.substr(GlibcLine().size()))) << r.out;
    EXPECT_EQ(ListDir(set_.tmp), std::vector<std::string>{});
  }
}

// A terminal sends Ctrl-C to the whole job: the workers must leave the
// clean-up to the launcher, not die of it first.
TEST_F(ParallelPass, ACtrlCToTheWholeJob) {
  Prepare(4);
  Running run;
  ASSERT_TRUE(StartAndFreeze(&run, {"-r"}, {"QV_JOBS=4"}));
  kill(-run.pid, SIGINT);
  kill(-run.pid, SIGCONT);
  RunResult r = FinishAndCheckLeftovers(run);
  EXPECT_TRUE(r.exited) << "ended by signal " << r.signal;
  EXPECT_EQ(r.status, 128 + SIGINT);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ListDir(set_.tmp), std::vector<std::string>{});
}

TEST_F(ParallelPass, DontDeleteTempKeepsWhatTheWorkersWrote) {
  Prepare(4);
  Running run;
  ASSERT_TRUE(StartAndFreeze(&run, {"-r", "-dontdeletetemp"}, {"QV_JOBS=4"}));
  RunResult r = Interrupt(run, SIGTERM);
  EXPECT_EQ(r.err, set_.Staging() + " will not delete.");
  EXPECT_GE(FileSize(Big0()), kGrowing);
  EXPECT_LT(FileSize(Big0()), int64_t{kBigChunks} << 24);
  EXPECT_FALSE(Exists(set_.Staging() + "/setup.ini"));
}

// Killed outright, the launcher cannot clean up; its workers must not go on
// without it.
TEST_F(ParallelPass, NoWorkerOutlivesALauncherKilledOutright) {
  Prepare(4);
  Running run;
  ASSERT_TRUE(StartAndFreeze(&run, {"-r"}, {"QV_JOBS=4"}));
  ASSERT_EQ(Children(run.pid).size(), 4u);
  kill(run.pid, SIGKILL);
  EXPECT_TRUE(Eventually([&] { return OthersInGroup(run.pid).empty(); }))
      << "workers outlived the launcher";
  RunResult r = Finish(run);
  EXPECT_EQ(r.signal, SIGKILL);
}

TEST_F(ParallelPass, AWorkerThatDiesFailsItsArchive) {
  Prepare(4);
  Running run;
  ASSERT_TRUE(StartAndFreeze(&run, {"-r"}, {"QV_JOBS=4"}));
  std::vector<pid_t> children = Children(run.pid);
  auto writer =
      std::find_if(children.begin(), children.end(), [&](pid_t p) { return HasOpen(p, Big0()); });
  ASSERT_NE(writer, children.end());
  kill(*writer, SIGKILL);
  kill(-run.pid, SIGCONT);
  RunResult r = FinishAndCheckLeftovers(run);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, set_.Launcher() + ": cannot unpack " + Member(3) +
                       " (its unpacking process was killed by signal 9)\n");
  EXPECT_EQ(r.out.find("setup: "), std::string::npos) << "the setup program ran";
  EXPECT_EQ(ListDir(set_.tmp), std::vector<std::string>{});
}

// The workers take the largest archives first: here both of them, while
// two small archives before them in set order wait. The first large one's
// worker dies, the other is stopped as behind the failure; the small ones,
// which could still fail first, must be unpacked all the same, by a worker
// started for them.
TEST_F(ParallelPass, ArchivesBeforeAFailureStillRunWhenNoWorkerIsLeft) {
  std::vector<std::string> archives = WriteStandardArchives(setDir_);
  archives.resize(2);
  WriteZip(Archive(3), {{"small3.txt", "three\n"}});
  WriteZip(Archive(4), {{"small4.txt", "four\n"}});
  CopyFileTo(*dir_ + "/big0.dat", Archive(5), 0644);
  CopyFileTo(*dir_ + "/big1.dat", Archive(6), 0644);
  for (int n = 3; n <= 6; ++n) archives.push_back(Archive(n));
  InstallBigLauncher(set_, archives, {"--no-check"});
  Running run;
  ASSERT_TRUE(StartAndFreeze(&run, {"-r", "-dontdeletetemp"}, {"QV_JOBS=2"}));
  std::vector<pid_t> children = Children(run.pid);
  ASSERT_EQ(children.size(), 2u);
  EXPECT_FALSE(Exists(set_.Staging() + "/small3.txt"));
  auto writer =
      std::find_if(children.begin(), children.end(), [&](pid_t p) { return HasOpen(p, Big0()); });
  ASSERT_NE(writer, children.end());
  kill(*writer, SIGKILL);
  kill(-run.pid, SIGCONT);
  RunResult r = FinishAndCheckLeftovers(run);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, set_.Launcher() + ": cannot unpack " + Member(5) +
                       " (its unpacking process was killed by signal 9)\n" + set_.Staging() +
                       " will not delete.");
  EXPECT_EQ(ReadFile(set_.Staging() + "/small3.txt"), "three\n");
  EXPECT_EQ(ReadFile(set_.Staging() + "/small4.txt"), "four\n");
}

// Archives whose files are listed with 20000 bytes (enough for the parallel
// pass, whatever the size of the setup program) but unpack to 8 MiB: the
// space check passes, then the workers fill the 8 MiB file system. Standard
// input stays open, so a question would wait until the test gives up.
TEST_F(ParallelPass, AFullDiskEndsTheRunWithTheFullDirectoryMessage) {
  TmpfsMount tmpfs(set_.tmp, 8u << 20);
  if (!tmpfs.mounted) GTEST_SKIP() << tmpfs.error;
  WriteStandardArchives(set_.inst);
  for (int n = 5; n <= 8; ++n) {
    ZipEntry e = DeflatedEntry("full" + std::to_string(n) + ".dat", std::string(8u << 20, 'x'));
    e.uncompressed_size = 20000;
    WriteFile(set_.inst + "/" + Member(n), BuildZip({e}));
  }
  InstallPlainLauncher(set_);
  StartOptions options;
  options.stdinPipe = true;
  Running run = StartLauncher(set_, {"-r"}, {"QV_JOBS=4"}, "", options);
  RunResult r = FinishAndCheckLeftovers(run);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err,
            set_.Launcher() + ": The temporary directory is full. (" + set_.Staging() + ")\n");
  ASSERT_EQ(r.out.compare(0, GlibcLine().size(), GlibcLine()), 0) << r.out;
  EXPECT_TRUE(IsProgressSoFar(r.out.substr(GlibcLine().size()))) << r.out;
  EXPECT_EQ(ListDir(set_.tmp), std::vector<std::string>{});
}

}  // namespace
