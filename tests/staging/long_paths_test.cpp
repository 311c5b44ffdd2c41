// Faults caught, in whole runs with a long TMP: a path the launcher writes
// to that is cut to fit a buffer instead of refused. Member copies were once
// cut to 254 characters: every big-mode install under a TMP of 238
// characters or more failed, a longer TMP put the copy into an ancestor of
// TMP, and TMP=<an existing file of 254 characters>wwww overwrote that file
// with an archive. Now each path is built whole in a 1024-byte buffer: a TMP
// up to the limit works, and a path that does not fit stops the run with its
// name and the limit, status 255, no staging directory left and nothing
// written anywhere else.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>

#include "tests/launcher/harness.h"

namespace {

using namespace qvtest;

// The staging name that TMP gets: "/kx001.tmp".
constexpr size_t kStagingName = 10;

// Every path below root with its size (-1 for folders), without following
// links: what a run may not change outside its staging directory.
void Walk(const std::string& dir, std::set<std::string>* seen) {
  for (const std::string& name : ListDir(dir)) {
    std::string path = dir + "/" + name;
    seen->insert(path + " " + std::to_string(IsDir(path) ? -1 : FileSize(path)));
    if (IsDir(path)) Walk(path, seen);
  }
}
std::set<std::string> Tree(const std::string& root) {
  std::set<std::string> seen;
  Walk(root, &seen);
  return seen;
}

std::string TooLong(const std::string& launcher, const std::string& path) {
  return launcher + ": the path " + path + " is longer than 1023 characters\n";
}

class LongPaths : public InstallSetTest {
 protected:
  void Big() { InstallBigLauncher(set_, WriteStandardArchives(setDir_)); }
  void Plain() {
    WriteStandardArchives(set_.inst);
    InstallPlainLauncher(set_);
  }
  // A TMP of exactly `length` characters below the set's root.
  std::string Tmp(size_t length) { return DirOfLength(set_.root + "/t", length); }
  void ExpectInstalled(const RunResult& r, const std::string& tmp) {
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("setup: staging=" + tmp + "/kx001.tmp\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(StagedLine("setup", DemoSetupSize() + " bytes")), std::string::npos);
    EXPECT_EQ(ListDir(tmp), std::vector<std::string>{});
  }
};

// 238 characters was the first length at which member copies failed; 1003
// is the longest at which "<staging>/setup.ini" still fits.
TEST_F(LongPaths, ALongTmpUpToTheLimitWorks) {
  for (size_t length : {size_t{238}, size_t{600}, 1023 - kStagingName - 10}) {
    SCOPED_TRACE(length);
    RemoveTree(set_.root + "/t");
    std::string tmp = Tmp(length);
    ASSERT_EQ(tmp.size(), length);
    if (!Exists(set_.Launcher())) Big();
    ExpectInstalled(RunLauncher(set_, {"-r"}, {"TMP=" + tmp}), tmp);
  }
}

// The member copy used to be cut to the 254 characters that name the
// user's file; now the copy goes where it belongs and the file stays.
TEST_F(LongPaths, AFileNamedLikeACutPathIsLeftAlone) {
  Big();
  std::string parent = DirOfLength(set_.root + "/u", 150);
  std::string file = parent + "/" + std::string(254 - parent.size() - 1, 'f');
  ASSERT_EQ(file.size(), 254u);
  WriteFile(file, "the user's own file\n");
  std::string tmp = file + "wwww";
  MakeDir(tmp);
  ExpectInstalled(RunLauncher(set_, {"-r"}, {"TMP=" + tmp}), tmp);
  EXPECT_EQ(ReadFile(file), "the user's own file\n");
}

// Each row makes TMP so long that the first path of the run that does not
// fit is another one; the message names it, and the run leaves the tree as
// it found it.
TEST_F(LongPaths, APathThatDoesNotFitStopsTheRunAndWritesNothingElsewhere) {
  struct Case {
    const char* what;
    bool big;
    size_t tmpLength;
    const char* refused;  // relative to TMP; "" for TMP itself
  } cases[] = {
      {"setup.ini in big mode", true, 1023 - kStagingName - 9, "/kx001.tmp/setup.ini"},
      {"setup.ini in plain mode", false, 1023 - kStagingName - 9, "/kx001.tmp/setup.ini"},
      {"the first member copy", true, 1023 - kStagingName - 6, "/kx001.tmp/f0_001"},
      {"the staging directory", true, 1023 - kStagingName + 1, "/kx001.tmp"},
      {"TMP itself", false, 1100, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RemoveTree(set_.inst);
    MakeDir(set_.inst);
    RemoveTree(set_.root + "/t");
    if (c.big)
      Big();
    else
      Plain();
    std::string tmp = Tmp(c.tmpLength);
    std::string refused = tmp + c.refused;
    ASSERT_GT(refused.size(), 1023u);
    std::set<std::string> before = Tree(set_.root);
    for (bool keep : {false, true}) {
      SCOPED_TRACE(keep ? "-dontdeletetemp" : "");
      std::vector<std::string> args = {"-r"};
      if (keep) args.push_back("-dontdeletetemp");
      RunResult r = RunLauncher(set_, args, {"TMP=" + tmp});
      EXPECT_TRUE(r.exited);
      EXPECT_EQ(r.status, 255);
      std::string kept = keep && *c.refused == '/' && c.refused != std::string("/kx001.tmp")
                             ? tmp + "/kx001.tmp will not delete."
                             : "";
      EXPECT_EQ(r.err, TooLong(set_.Launcher(), refused) + kept);
      EXPECT_EQ(r.out.find("setup: "), std::string::npos) << "the setup program ran";
      if (kept.empty()) {
        EXPECT_EQ(Tree(set_.root), before);
      }
      RemoveTree(tmp + "/kx001.tmp");
    }
  }
}

}  // namespace
