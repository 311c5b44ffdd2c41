// Faults caught: a launcher started through PATH (argv[0] without '/') that
// takes its name relative to the current directory, and so re-executes
// another file of that name standing there (with the user's arguments) or
// fails to relaunch at all; a search that differs from the shell's (empty
// elements, files that cannot be run, relative and linked directories);
// an own path that cannot be worked out reported as success (status 0);
// and a directory reached through a bind mount on the same device, which
// the listing shows under another inode, taken for one that is missing.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/common.h"
#include "launcher/launcher.h"
#include "tests/launcher/harness.h"

namespace {

using namespace qvtest;

const char kSystemPath[] = "/usr/bin:/bin";

// A big-mode launcher at inst/setup.bin, and beside the set a directory
// that holds a decoy: another program named setup.bin that only records
// that it ran.
class ProgramPath : public InstallSetTest {
 protected:
  void SetUp() override {
    InstallSetTest::SetUp();
    InstallBigLauncher(set_, WriteStandardArchives(setDir_));
    decoyDir_ = set_.root + "/decoy";
    marker_ = set_.root + "/decoy-ran";
    MakeDir(decoyDir_);
    WriteFile(decoyDir_ + "/setup.bin", "#!/bin/sh\necho \"$@\" > '" + marker_ + "'\n", 0755);
    elsewhere_ = set_.root + "/elsewhere";
    MakeDir(elsewhere_);
  }

  // Starts the launcher as a shell does after finding it in PATH: argv[0]
  // is the bare name. A null searchPath leaves PATH unset.
  RunResult RunByName(const std::optional<std::string>& searchPath, const std::string& cwd) {
    unlink(marker_.c_str());
    std::vector<std::string> env = LauncherEnv(set_.tmp);
    if (searchPath)
      SetEnv(&env, "PATH", *searchPath);
    else
      UnsetEnv(&env, "PATH");
    return RunProgram(set_.Launcher(), {"setup.bin", "-r"}, env, cwd);
  }

  // What a run that worked shows: the setup program of this set ran with
  // argv[0] as given, and setup.ini names this launcher.
  void ExpectRanItself(const RunResult& r, const std::string& launcher) {
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("setup: argv[0]=setup.bin\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\npath=" + launcher + "\n"), std::string::npos) << r.out;
    EXPECT_FALSE(Exists(marker_)) << "the decoy ran with: " << ReadFile(marker_);
    EXPECT_EQ(ListDir(set_.tmp), std::vector<std::string>{});
  }

  std::string decoyDir_, marker_, elsewhere_;
};

TEST_F(ProgramPath, ThroughPathFromADirectoryWithADecoy) {
  RunResult r = RunByName(set_.inst + ":" + kSystemPath, decoyDir_);
  ExpectRanItself(r, set_.Launcher());
}

TEST_F(ProgramPath, ThroughPathFromAnUnrelatedDirectory) {
  RunResult r = RunByName(set_.inst + ":" + kSystemPath, elsewhere_);
  ExpectRanItself(r, set_.Launcher());
}

TEST_F(ProgramPath, SearchedAsTheShellDoes) {
  // Names that the shell passes over: a file that cannot be run and a
  // directory, both called setup.bin.
  std::string noexec = set_.root + "/noexec", isdir = set_.root + "/isdir";
  MakeDir(noexec);
  MakeDir(isdir);
  WriteFile(noexec + "/setup.bin", "#!/bin/sh\necho wrong > '" + marker_ + "'\n", 0644);
  MakeDir(isdir + "/setup.bin");
  ASSERT_EQ(symlink(set_.inst.c_str(), (set_.root + "/link").c_str()), 0);
  const std::string sys = kSystemPath;
  struct Case {
    const char* what;
    std::optional<std::string> searchPath;
    std::string cwd, launcher;
  } cases[] = {
      {"passes over what cannot run", noexec + ":" + isdir + ":" + set_.inst + ":" + sys,
       decoyDir_, set_.Launcher()},
      {"empty element in the middle", "/nonexistent::" + sys, set_.inst, set_.Launcher()},
      {"empty element first", ":" + sys, set_.inst, set_.Launcher()},
      {"empty element last", sys + ":", set_.inst, set_.Launcher()},
      {"explicit dot", ".:" + sys, set_.inst, set_.Launcher()},
      {"relative element", "inst:" + sys, set_.root, set_.Launcher()},
      // The directory comes out physical, as for a name with '/'.
      {"linked directory", set_.root + "/link:" + sys, decoyDir_, set_.Launcher()},
      // Not in PATH (a parent that chose a bare argv[0]): the running image.
      {"not in PATH", sys, decoyDir_, set_.Launcher()},
      {"PATH unset", std::nullopt, decoyDir_, set_.Launcher()},
      // A parent that starts this image by a bare name while PATH leads to
      // another file of that name first: the search result is not the
      // running image, so the running image is taken.
      {"PATH leads to another file", decoyDir_ + ":" + set_.inst + ":" + sys, elsewhere_,
       set_.Launcher()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectRanItself(RunByName(c.searchPath, c.cwd), c.launcher);
  }
}

// The file found keeps its own name, even when that is a link: the same
// rule as for a path with '/'.
TEST_F(ProgramPath, FoundNameIsKeptWhenItIsALink) {
  std::string bin = set_.root + "/bin";
  MakeDir(bin);
  ASSERT_EQ(symlink(set_.Launcher().c_str(), (bin + "/setup.bin").c_str()), 0);
  RunResult r = RunByName(bin + ":" + kSystemPath, decoyDir_);
  ExpectRanItself(r, bin + "/setup.bin");
}

// A parent may start the launcher with an empty argv[0]: there is no name
// to look up, so the running image is the launcher.
TEST_F(ProgramPath, EmptyArgvZeroIsTheRunningImage) {
  std::vector<std::string> env = LauncherEnv(set_.tmp);
  RunResult r = RunProgram(set_.Launcher(), {"", "-r"}, env, decoyDir_);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("setup: argv[0]=\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\npath=" + set_.Launcher() + "\n"), std::string::npos) << r.out;
  EXPECT_FALSE(Exists(marker_));
}

TEST(FindInSearchPath, CandidatesThatDoNotFitAreSkipped) {
  TempDir dir;
  WriteFile(dir / "prog", "#!/bin/sh\n", 0755);
  // An element so long that element/name would be cut is not looked at.
  std::string longElement = "/" + std::string(kPathSize, 'x');
  char out[kPathSize] = "untouched";
  EXPECT_FALSE(FindInSearchPath("prog", longElement.c_str(), out, sizeof out));
  EXPECT_STREQ(out, "untouched");
  ASSERT_TRUE(FindInSearchPath("prog", (longElement + ":" + dir.path).c_str(), out, sizeof out));
  EXPECT_EQ(std::string(out), dir / "prog");
  // Nor is a result cut to the caller's buffer.
  char small[8] = "same";
  EXPECT_FALSE(FindInSearchPath("prog", dir.path.c_str(), small, sizeof small));
  EXPECT_STREQ(small, "same");
  EXPECT_FALSE(FindInSearchPath("prog", nullptr, out, sizeof out));
  EXPECT_FALSE(FindInSearchPath("", dir.path.c_str(), out, sizeof out));
}

// --- Own path not found -------------------------------------------------------

TEST_F(ProgramPath, OwnPathThatCannotBeWorkedOutEndsWith255) {
  std::string gone = set_.root + "/gone";
  struct Case {
    const char* what;
    std::string argv0, cwd;
    bool removeCwd;
  } cases[] = {
      {"directory part missing", set_.root + "/nonexistent/setup.bin", set_.inst, false},
      {"relative directory part missing", "nodir/setup.bin", set_.inst, false},
      {"directory part not a directory", set_.Launcher() + "/setup.bin", set_.inst, false},
      // The walk cannot find a removed directory in its parent.
      {"current directory removed", "./setup.bin", gone, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.removeCwd) MakeDir(c.cwd);
    SpawnOptions options;
    if (c.removeCwd) options.beforeExec = [&] { rmdir(c.cwd.c_str()); };
    RunResult r = RunProgramWith(set_.Launcher(), {c.argv0, "-r"}, LauncherEnv(set_.tmp), c.cwd,
                                 options);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.argv0 + ": absolute programpath cannot be found.\n");
    EXPECT_EQ(ListDir(set_.tmp), std::vector<std::string>{});
  }
}

// --- Bind mounts (root only) --------------------------------------------------

// A bind mount of one directory onto another of the same file system, for
// one test; detached when the guard goes.
struct BindMount {
  BindMount(const std::string& from, const std::string& onto) : dir(onto) {
    if (geteuid() != 0) {
      error = "bind mounts need root";
      return;
    }
    mounted = mount(from.c_str(), onto.c_str(), nullptr, MS_BIND, nullptr) == 0;
    if (!mounted) error = std::string("bind mount failed: ") + strerror(errno);
  }
  ~BindMount() {
    if (mounted) {
      EXPECT_EQ(umount2(dir.c_str(), MNT_DETACH), 0) << dir;
    }
  }
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;
  bool mounted = false;
  std::string error, dir;
};

// The listing of view/ shows the inode of the directory mounted on, on the
// same device as the one mounted: only stat tells that view/inst is the
// directory the walk climbed from.
TEST_F(ProgramPath, ThroughABindMountOnTheSameDevice) {
  std::string view = set_.root + "/view";
  MakeDir(view);
  MakeDir(view + "/inst");
  BindMount bind(set_.inst, view + "/inst");
  if (!bind.mounted) GTEST_SKIP() << bind.error;
  struct stat a, b;
  ASSERT_EQ(stat(view.c_str(), &a), 0);
  ASSERT_EQ(stat((view + "/inst").c_str(), &b), 0);
  ASSERT_EQ(a.st_dev, b.st_dev) << "the bind mount should stay on one device";

  std::string launcher = view + "/inst/setup.bin";
  char out[kPathSize];
  ASSERT_EQ(__getFullPath(launcher.c_str(), out, sizeof out), 1);
  EXPECT_EQ(std::string(out), launcher);

  // The run from inside the mount, relative name, as a user would type it.
  RunResult r = RunProgram(launcher, {"./setup.bin", "-r"}, LauncherEnv(set_.tmp), view + "/inst");
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("\npath=" + launcher + "\n"), std::string::npos) << r.out;
}

}  // namespace
