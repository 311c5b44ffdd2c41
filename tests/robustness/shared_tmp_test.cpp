// Faults caught on a temporary directory shared with other users and other
// runs: a staging name taken by something that stat cannot see through (a
// dangling link planted in /tmp by another user) made every run fail with
// "could not create temporary directory", and launchers started together
// on one TMP lost the race between testing a name and making it, so that
// some of them failed the same way. A taken name must only ever be skipped,
// and whatever stands at it must be left as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/robustness/support.h"

namespace {

using namespace qvtest;
using namespace qvrob;

std::string StagingShown(const std::string& out) {
  const std::string key = "setup: staging=";
  size_t at = out.find(key);
  if (at == std::string::npos) return "<no staging line>";
  at += key.size();
  return out.substr(at, out.find('\n', at) - at);
}

class SharedTmp : public InstallSetTest {
 protected:
  void SetUp() override {
    InstallSetTest::SetUp();
    WriteStandardArchives(set_.inst);
    InstallPlainLauncher(set_);
  }
};

TEST_F(SharedTmp, WhateverStandsAtTheFirstNameIsSkippedAndLeftAlone) {
  const std::string first = set_.tmp + "/kx001.tmp";
  const std::string elsewhere = set_.root + "/elsewhere";
  MakeDir(elsewhere);
  struct Case {
    const char* what;
    void (*plant)(const std::string& at, const std::string& elsewhere);
  } cases[] = {
      {"dangling link",
       [](const std::string& at, const std::string& e) {
         ASSERT_EQ(symlink((e + "/not-there").c_str(), at.c_str()), 0);
       }},
      {"link to a directory",
       [](const std::string& at, const std::string& e) {
         ASSERT_EQ(symlink(e.c_str(), at.c_str()), 0);
       }},
      {"plain file", [](const std::string& at, const std::string&) { WriteFile(at, "mine\n"); }},
      {"fifo",
       [](const std::string& at, const std::string&) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RemoveTree(first);
    c.plant(first, elsewhere);
    struct stat before;
    ASSERT_EQ(lstat(first.c_str(), &before), 0);
    RunResult r = RunLauncher(set_, {"-r"});
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(StagingShown(r.out), set_.tmp + "/kx002.tmp");
    // The planted entry is the same as before, and nothing was made
    // through it.
    struct stat after;
    ASSERT_EQ(lstat(first.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(ListDir(set_.tmp), std::vector<std::string>{"kx001.tmp"});
    EXPECT_EQ(ListDir(elsewhere), std::vector<std::string>{});
  }
}

TEST_F(SharedTmp, TwelveLaunchersStartedAtOnceAllSucceed) {
  constexpr int kRuns = 12;
  std::vector<Running> runs;
  for (int i = 0; i < kRuns; ++i) runs.push_back(StartLauncher(set_, {"-r"}));
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE("launcher " + std::to_string(i));
    RunResult r = Finish(runs[i]);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(StagingShown(r.out).rfind(set_.tmp + "/kx", 0), 0u) << r.out;
  }
  // Each removed its own staging directory (names are used again once
  // they are free, so they need not differ between runs that did not
  // overlap).
  EXPECT_EQ(ListDir(set_.tmp), std::vector<std::string>{});
}

}  // namespace
