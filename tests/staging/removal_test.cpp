// Catches faults of the staging directory's removal on several workers: a
// link followed out of the tree (at any depth, while other workers empty
// the directory it points at), entries removed by their names in the
// working directory instead of in the tree, directories that a worker left
// behind or removed while another still emptied them, a worker process
// still running when the removal returns, a directory that
// cannot be opened or whose entries cannot be removed taken away anyway (or
// the directories above it), a staging directory that is itself a link
// followed, and a removal that gives up when descriptors run short.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "staging/staging.h"
#include "tests/launcher/harness.h"

namespace {

using qvtest::Exists;
using qvtest::MakeDir;
using qvtest::MakeTempDir;
using qvtest::ReadFile;
using qvtest::WriteFile;

// Every path below root, relative, sorted; directories end in "/". The
// listing makes unreadable directories readable first (as the owner).
void Walk(const std::string& root, const std::string& rel, std::vector<std::string>* out) {
  std::string dir = rel.empty() ? root : root + "/" + rel;
  chmod(dir.c_str(), 0700);
  for (const std::string& name : qvtest::ListDir(dir)) {
    std::string r = rel.empty() ? name : rel + "/" + name;
    std::string p = root + "/" + r;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      out->push_back(r + "/");
      Walk(root, r, out);
    } else {
      out->push_back(r);
    }
  }
}

std::vector<std::string> Remaining(const std::string& root) {
  std::vector<std::string> out;
  Walk(root, "", &out);
  std::sort(out.begin(), out.end());
  return out;
}

void Link(const std::string& target, const std::string& path) {
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
}

// Runs KillDirWithWorkers on dir from the current working directory.
void Remove(const std::string& dir, unsigned workers) {
  DIR* d = opendir(dir.c_str());
  ASSERT_NE(d, nullptr) << dir;
  KillDirWithWorkers(d, workers);
  closedir(d);
}

class Removal : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = MakeTempDir();
    stage_ = root_ + "/stage";
    outside_ = root_ + "/outside";
    MakeDir(stage_);
    MakeDir(outside_);
    MakeDir(outside_ + "/dir");
    WriteFile(outside_ + "/dir/keep", "keep");
    WriteFile(outside_ + "/file", "file");
  }
  void TearDown() override {
    Remaining(root_);  // makes every directory removable again
    qvtest::RemoveTree(root_);
  }
  // A tree of every kind of entry: many directories with files, a chain
  // deeper than the directories handed on at once, an empty directory, a
  // fifo, and links to outside (directory and file), to a directory of the
  // tree itself and to nowhere, at several depths.
  void BuildTree() {
    for (int i = 0; i < 40; ++i) {
      std::string d = stage_ + "/d" + std::to_string(i);
      MakeDir(d);
      for (int j = 0; j < 3; ++j) {
        std::string s = d + "/s" + std::to_string(j);
        MakeDir(s);
        for (int k = 0; k < 8; ++k) WriteFile(s + "/f" + std::to_string(k), "x");
      }
      WriteFile(d + "/file", "y");
    }
    std::string chain = stage_ + "/chain";
    for (int i = 0; i < 100; ++i) {
      MakeDir(chain);
      WriteFile(chain + "/f", "z");
      chain += "/c";
    }
    MakeDir(stage_ + "/empty");
    ASSERT_EQ(mkfifo((stage_ + "/fifo").c_str(), 0600), 0);
    Link(outside_ + "/dir", stage_ + "/out");
    Link(outside_ + "/file", stage_ + "/d3/outfile");
    Link(outside_ + "/dir", stage_ + "/d7/s1/outdir");
    Link("../../d9", stage_ + "/d8/s2/inside");
    Link(outside_ + "/nothing", stage_ + "/d5/dangling");
  }
  void ExpectOutsideUntouched() {
    EXPECT_EQ(ReadFile(outside_ + "/dir/keep"), "keep");
    EXPECT_EQ(ReadFile(outside_ + "/file"), "file");
    EXPECT_EQ(qvtest::ListDir(outside_), (std::vector<std::string>{"dir", "file"}));
  }
  std::string root_, stage_, outside_;
};

TEST_F(Removal, EveryKindOfEntryGoesWithAnyNumberOfWorkers) {
  for (unsigned workers : {1u, 2u, 4u, 8u}) {
    SCOPED_TRACE(workers);
    BuildTree();
    Remove(stage_, workers);
    EXPECT_EQ(Remaining(stage_), std::vector<std::string>{});
    ExpectOutsideUntouched();
  }
}

TEST_F(Removal, NoWorkerOutlivesTheCall) {
  BuildTree();
  Remove(stage_, 8);
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(Remaining(stage_), std::vector<std::string>{});
}

TEST_F(Removal, TheWorkingDirectoryDoesNotMatter) {
  // Entries of the same names stand in the working directory: none of them
  // may go, and the working directory stays where it is.
  std::string cwd = root_ + "/cwd";
  MakeDir(cwd);
  for (const std::string& base : {stage_, cwd}) {
    MakeDir(base + "/x");
    WriteFile(base + "/x/f", "f");
    WriteFile(base + "/y", "y");
  }
  qvtest::InDir in(cwd);
  Remove(stage_, 4);
  char now[4096];
  ASSERT_NE(getcwd(now, sizeof now), nullptr);
  EXPECT_EQ(std::string(now), cwd);
  EXPECT_EQ(Remaining(stage_), std::vector<std::string>{});
  EXPECT_EQ(Remaining(cwd), (std::vector<std::string>{"x/", "x/f", "y"}));
}

// Directories that cannot be opened (no permission at all), whose entries
// cannot be removed (read-only: listed but not changed) or that may be read
// but not searched (left alone even when empty) stay with their contents,
// and so do the directories above them; everything beside them goes. Root
// may do anything, so as root the run is made as nobody.
TEST_F(Removal, WhatCannotBeRemovedStaysWithTheDirectoriesAboveIt) {
  const uid_t nobody = 65534;
  bool as_root = geteuid() == 0;
  if (as_root) {
    ASSERT_EQ(chown(root_.c_str(), nobody, nobody), 0);
  }
  qvtest::RemoveTree(stage_);
  for (unsigned workers : {1u, 4u}) {
    SCOPED_TRACE(workers);
    int status = qvtest::RunInChild([&] {
      if (as_root && (setgid(nobody) != 0 || setuid(nobody) != 0)) return 90;
      std::string a = stage_ + "/a";
      if (mkdir(stage_.c_str(), 0700) != 0) return errno == EACCES ? 77 : 91;
      for (const char* d : {"/a", "/a/locked", "/a/readonly", "/a/unsearchable", "/a/other", "/b"})
        if (mkdir((stage_ + d).c_str(), 0700) != 0) return 92;
      for (const char* f : {"/a/locked/f", "/a/readonly/g", "/a/other/h", "/b/i", "/top"}) {
        int fd = open((stage_ + f).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0) return 93;
        close(fd);
      }
      if (chmod((a + "/locked").c_str(), 0) != 0 || chmod((a + "/readonly").c_str(), 0500) != 0 ||
          chmod((a + "/unsearchable").c_str(), 0400) != 0)
        return 94;
      DIR* d = opendir(stage_.c_str());
      if (!d) return 95;
      KillDirWithWorkers(d, workers);
      closedir(d);
      return 0;
    }).status;
    if (status == 77) GTEST_SKIP() << "nobody cannot reach " << root_;
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Remaining(stage_),
              (std::vector<std::string>{"a/", "a/locked/", "a/locked/f", "a/readonly/", "a/readonly/g",
                                        "a/unsearchable/"}));
    Remaining(root_);
    qvtest::RemoveTree(stage_);
  }
}

TEST_F(Removal, RunningShortOfDescriptorsStillRemovesEverything) {
  // With few descriptors the workers cannot hold the directories they hand
  // on; a second pass, one path at a time, takes what they had to leave.
  BuildTree();
  int status = qvtest::RunInChild([&] {
    struct rlimit rl = {24, 24};
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return 90;
    DIR* d = opendir(stage_.c_str());
    if (!d) return 91;
    KillDirWithWorkers(d, 8);
    closedir(d);
    return 0;
  }).status;
  EXPECT_EQ(status, 0);
  // The chain is deeper than 24 descriptors: a pass of one path at a time
  // cannot reach its end either (as the removal never could), but all the
  // rest goes.
  std::vector<std::string> left = Remaining(stage_);
  for (const std::string& p : left) EXPECT_EQ(p.compare(0, 6, "chain/"), 0) << p;
  ExpectOutsideUntouched();
}

TEST(KillSetupDirLink, AStagingDirectoryThatIsALinkIsNotFollowed) {
  std::string root = MakeTempDir();
  std::string elsewhere = root + "/elsewhere", program = root + "/inst";
  MakeDir(elsewhere);
  MakeDir(program);
  WriteFile(elsewhere + "/precious", "mine");
  Link(elsewhere, root + "/kx001.tmp");
  CopyBounded(gaTempDir, kPathSize, (root + "/kx001.tmp").c_str());
  CopyBounded(gaProgramDir, kPathSize, program.c_str());
  m_bDeleteTemp = true;
  {
    qvtest::InDir in(program);
    KillSetupDir();
  }
  EXPECT_EQ(ReadFile(elsewhere + "/precious"), "mine");
  qvtest::RemoveTree(root);
}

}  // namespace
