// Catches faults of the directories one extraction call remembers having
// made or checked, so that the next entry below them needs no status query:
// a directory remembered into the next call (where the caller may have put
// a link in its place meanwhile), a link taken for a remembered directory
// because it points at one, a table that loses or mixes up paths when more
// directories come than it holds, and a directory made by another process
// between the engine's look and its mkdir reported as a failure.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/unzip/unzip_test_util.h"
#include "unzip/unzip.h"

namespace {

using uztest::BuildZip;
using uztest::Exists;
using uztest::File;
using uztest::Member;
using uztest::ReadFile;

class KnownDirectories : public uztest::EngineTest {
 protected:
  void SetUp() override {
    uztest::EngineTest::SetUp();
    ASSERT_EQ(mkdir("outside", 0700), 0);
    ASSERT_EQ(mkdir("work", 0700), 0);
    ASSERT_EQ(chdir("work"), 0);
  }
  int Unzip(const std::vector<Member>& members, const char* options = "qq") {
    return RunEngine("../t.zip", BuildZip(members), "*", options);
  }
};

TEST_F(KnownDirectories, ADirectoryOfOneCallIsLookedAtAgainInTheNext) {
  EXPECT_EQ(Unzip({File("d/a", "1"), File("d/sub/b", "2")}), 0);
  // Between the calls the directories become links to elsewhere.
  ASSERT_EQ(rename("d", "../outside/d"), 0);
  ASSERT_EQ(symlink("../outside/d", "d"), 0);
  EXPECT_EQ(Unzip({File("d/c", "3"), File("d/sub/e", "4")}), 2);
  EXPECT_EQ(err_,
            "mapname:  conversion of [d/c] failed"
            "mapname:  conversion of [d/sub/e] failed");
  EXPECT_FALSE(Exists("../outside/d/c"));
  EXPECT_FALSE(Exists("../outside/d/sub/e"));
}

TEST_F(KnownDirectories, ALinkToAKnownDirectoryIsStillALink) {
  Member link = uztest::Link("e", "d");
  EXPECT_EQ(Unzip({File("d/a", "1"), link, File("e/b", "2"), File("d/c", "3")}), 2);
  EXPECT_EQ(err_, "mapname:  conversion of [e/b] failed");
  EXPECT_FALSE(Exists("d/b"));
  EXPECT_EQ(ReadFile("d/c"), "3");
}

TEST_F(KnownDirectories, MoreDirectoriesThanTheTableHoldsComeOutWhole) {
  // 700 short paths pass the number of paths the table keeps, and 80 deep
  // ones (each about 900 characters) the room for their text; every entry
  // after the first in a directory comes back to one seen long before.
  std::vector<Member> members;
  std::vector<std::string> dirs;
  for (int i = 0; i < 700; ++i) dirs.push_back("s" + std::to_string(i));
  for (int i = 0; i < 80; ++i) {
    std::string d = "deep" + std::to_string(i);
    while (d.size() < 900) d += "/" + std::string(60, static_cast<char>('a' + i % 26));
    dirs.push_back(d);
  }
  for (int round = 0; round < 2; ++round)
    for (size_t i = 0; i < dirs.size(); ++i)
      members.push_back(File(dirs[i] + "/f" + std::to_string(round), dirs[i].substr(0, 8)));
  EXPECT_EQ(Unzip(members), 0);
  EXPECT_EQ(err_, "");
  for (const Member& m : members) EXPECT_EQ(ReadFile(m.name), m.data) << m.name;
}

TEST_F(KnownDirectories, AQuotedSlashIsLookedAtForALinkAsEverySlashIs) {
  // Control-V keeps a "/" inside a component; the path written still
  // passes through what stands before it, so a link there is refused too,
  // in the directories, in the last component and with junked paths.
  ASSERT_EQ(mkdir("../outside/y", 0700), 0);
  ASSERT_EQ(symlink("../outside", "x"), 0);
  ASSERT_EQ(mkdir("a", 0700), 0);
  ASSERT_EQ(symlink("../../outside", "a/b"), 0);
  EXPECT_EQ(Unzip({File("x\x16/y/z", "1"), File("a/b\x16/c", "2")}), 2);
  EXPECT_EQ(err_,
            "mapname:  conversion of [x\x16/y/z] failed"
            "mapname:  conversion of [a/b\x16/c] failed");
  EXPECT_EQ(Unzip({File("x\x16/q", "3")}, "qqj"), 2);
  EXPECT_EQ(err_, "mapname:  conversion of [x\x16/q] failed");
  EXPECT_EQ(qvtest::ListDir("../outside"), (std::vector<std::string>{"y"}));
  EXPECT_EQ(qvtest::ListDir("../outside/y"), std::vector<std::string>{});
}

TEST_F(KnownDirectories, AQuotedSlashIsNoSeparatorOfItsOwn) {
  // "x" is not made for the directory "x<^V/>y": the directory made is the
  // one named by the whole component, which needs "x" first.
  EXPECT_EQ(Unzip({File("x\x16/y/z", "1")}), 2);
  EXPECT_EQ(err_, "x/y: No such file or directory\nmapame:  unable to process [x\x16/y/z]");
  EXPECT_FALSE(Exists("x"));
}

TEST_F(KnownDirectories, ADirectoryThatCannotBeMadeIsReportedForEachEntry) {
  // A file stands where the directory would go: nothing is remembered, and
  // each entry below it says so.
  uztest::WriteFile("d", "plain");
  EXPECT_EQ(Unzip({File("d/a", "1"), File("d/b", "2")}), 2);
  EXPECT_EQ(err_,
            "mapname:  d exists but is not a directory"
            "mapame:  unable to process [d/a]"
            "mapname:  d exists but is not a directory"
            "mapame:  unable to process [d/b]");
}

// Several processes unpack archives whose files share directories, all
// started at once, many times over: whichever makes a directory first, the
// others find it made between their look and their mkdir now and then, and
// must take it as made.
TEST_F(KnownDirectories, DirectoriesMadeByAnotherProcessMeanwhileAreTakenAsMade) {
  constexpr int kProcesses = 4, kRounds = 12, kDirs = 60;
  for (int p = 0; p < kProcesses; ++p) {
    std::vector<Member> members;
    for (int d = 0; d < kDirs; ++d)
      members.push_back(File("top/d" + std::to_string(d) + "/n" + std::to_string(d % 7) + "/p" +
                                 std::to_string(p),
                             "x"));
    uztest::WriteFile("../p" + std::to_string(p) + ".zip", BuildZip(members));
  }
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    uztest::RemoveTree(dir_ + "/work/top");
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> pids;
    for (int p = 0; p < kProcesses; ++p) {
      fflush(nullptr);
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        close(go[1]);
        char c;
        (void)!read(go[0], &c, 1);  // all start when the pipe closes
        std::string err = "../err" + std::to_string(p);
        if (!freopen(err.c_str(), "w", stderr)) _exit(99);
        std::string zip = "../p" + std::to_string(p) + ".zip";
        int r = KXUnzip(zip.c_str(), "*", "qq", nullptr);
        fflush(stderr);
        _exit(r);
      }
      pids.push_back(pid);
    }
    close(go[0]);
    close(go[1]);
    for (int p = 0; p < kProcesses; ++p) {
      int status = 0;
      ASSERT_EQ(waitpid(pids[p], &status, 0), pids[p]);
      EXPECT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0) << "process " << p;
      EXPECT_EQ(ReadFile("../err" + std::to_string(p)), "") << "process " << p;
    }
    for (int p = 0; p < kProcesses; ++p)
      for (int d = 0; d < kDirs; ++d)
        EXPECT_TRUE(Exists("top/d" + std::to_string(d) + "/n" + std::to_string(d % 7) + "/p" +
                           std::to_string(p)));
    if (HasFailure()) break;
  }
}

}  // namespace
