// Faults caught in whole runs of a big-mode installer whose members are
// read where they lie instead of being copied out first: messages of the
// engine that change with that (the extra bytes before an archive, a
// comment, a name, a damaged entry), a staged tree that differs from the
// one a copy gives, and the cases that a copy handled and reading in place
// must leave to it: a volume cut short (the copy said it could not copy
// the member), an entry named like its own archive (the copy stood there:
// the engine asked about replacing it, and the entry went with the copy),
// and a staging directory with room for the copy and for the unpacked
// entries, but not for both (the disk filled while unpacking beside the
// copy).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/launcher/harness.h"

namespace {

using namespace qvtest;

// Every file below dir: its path, its type and mode, its time and its
// bytes (or where a link leads). Folders, links and zebrc may carry the
// time of the run, so theirs are left out.
void Collect(const std::string& dir, const std::string& rel, std::vector<std::string>* out) {
  for (const std::string& n : ListDir(dir + "/" + rel)) {
    std::string r = rel.empty() ? n : rel + "/" + n;
    std::string p = dir + "/" + r;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) continue;
    std::string line = r + " " + std::to_string(st.st_mode);
    if (S_ISREG(st.st_mode) && r != "zebrc") line += " " + std::to_string(st.st_mtime);
    if (S_ISDIR(st.st_mode)) {
      out->push_back(line);
      Collect(dir, r, out);
    } else if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t n = readlink(p.c_str(), target, sizeof target);
      out->push_back(line + " -> " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0));
    } else {
      out->push_back(line + ": " + ReadFile(p));
    }
  }
}

void ReplaceAll(std::string* s, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = s->find(from, at)) != std::string::npos; at += to.size())
    s->replace(at, from.size(), to);
}

// A run with what it staged, setup.ini and the setup program's report of
// it left out (they name the mode).
struct Staged {
  RunResult run;
  std::vector<std::string> tree;
};

class InPlaceRuns : public InstallSetTest {
 protected:
  Staged Run() {
    Staged s;
    s.run = RunLauncher(set_, {"-r", "-dontdeletetemp"});
    std::string& out = s.run.out;
    size_t begin = out.find("setup: --- setup.ini ");
    const std::string end = "setup: --- end of setup.ini\n";
    size_t stop = out.find(end);
    if (begin != std::string::npos && stop != std::string::npos)
      out.erase(begin, stop + end.size() - begin);
    size_t line = out.find("setup: staged setup.ini ");
    if (line != std::string::npos) out.erase(line, out.find('\n', line) + 1 - line);
    if (IsDir(set_.Staging())) {
      Collect(set_.Staging(), "", &s.tree);
      RemoveTree(set_.Staging());
    }
    std::vector<std::string> kept;
    for (const std::string& f : s.tree)
      if (f.compare(0, 10, "setup.ini ") != 0) kept.push_back(f);
    s.tree = kept;
    return s;
  }
};

// Each archive of the shared corpus as the second archive of a set: in big
// mode, read in place, it stages the same tree with the same messages as
// beside the plain launcher, where the engine reads it as a file (which
// messages name by its path, big mode by its name). After a failure the
// directory kept by -dontdeletetemp holds no copy of the member either.
TEST_F(InPlaceRuns, CorpusArchivesComeOutAsBesideThePlainLauncher) {
  std::string corpus = QV_CORPUS_DIR;
  if (access((corpus + "/README.md").c_str(), R_OK) != 0) GTEST_SKIP() << "no corpus at " << corpus;
  const char* archives[] = {
      "COMPRESS-208.zip", "COMPRESS-214_unix_symlinks.zip", "COMPRESS-228.zip", "SHRUNK.ZIP",
      "bla.zip", "bzip2-zip.zip", "imploding-4Kdict-2trees.zip", "imploding-8Kdict-3trees.zip",
      "invalid-zip.zip", "lorem-ipsum-deflate64.zip", "lorem-ipsum-implode.zip", "mixed.zip",
      "moby-imploded.zip", "moby.zip", "ordertest.zip", "password-encrypted.zip",
      "test-winzip.zip", "utf8-7zip-test.zip",
  };
  WriteZip(setDir_ + "/f0_000", {{"setup", ReadFile(DEMO_SETUP_BIN), true}});
  for (const char* name : archives) {
    SCOPED_TRACE(name);
    RemoveTree(setDir_ + "/f0_001");
    ASSERT_EQ(symlink((corpus + "/" + name).c_str(), (setDir_ + "/f0_001").c_str()), 0);
    RemoveTree(set_.inst);
    MakeDir(set_.inst);
    InstallPlainLauncher(set_);
    for (const char* member : {"f0_000", "f0_001"})
      ASSERT_EQ(symlink((setDir_ + "/" + member).c_str(), (set_.inst + "/" + member).c_str()), 0);
    Staged plain = Run();
    ReplaceAll(&plain.run.out, set_.inst + "/f0_", "f0_");
    ReplaceAll(&plain.run.err, set_.inst + "/f0_", "f0_");
    RemoveTree(set_.inst);
    MakeDir(set_.inst);
    InstallBigLauncher(set_, {setDir_ + "/f0_000", setDir_ + "/f0_001"}, {"--no-check"});
    Staged big = Run();
    EXPECT_EQ(big.run.status, plain.run.status);
    EXPECT_EQ(big.run.out, plain.run.out);
    EXPECT_EQ(big.run.err, plain.run.err);
    EXPECT_TRUE(big.tree == plain.tree) << big.tree.size() << " files against " << plain.tree.size();
    if (big.run.status == 0) {
      EXPECT_GT(big.tree.size(), 2u);
    }
  }
}

// The standard set split after 1000 bytes of the setup program's archive
// f0_003, so that f0_004 lies in the second volume: a second volume cut
// short fails the copy of the member whose bytes it lacks, as it did.
TEST_F(InPlaceRuns, AVolumeCutShortFailsTheMembersCopy) {
  std::vector<std::string> members = WriteStandardArchives(setDir_);
  size_t f1 = ReadFile(members[0]).size(), f2 = ReadFile(members[1]).size();
  size_t f3 = ReadFile(members[2]).size(), f4 = ReadFile(members[3]).size();
  size_t volume = ReadFile(SETUP_BIN).size() + 8 + 4 * (8 + 7) + f1 + f2 + 1000;
  set_.exe = set_.inst + "/setup.bin";
  InstallBigLauncher(set_, members, {"--volume-size", std::to_string(volume)});
  set_.exe = set_.inst + "/setup-000.bin";
  const std::string v1 = set_.inst + "/setup-001.bin";
  const std::string whole = ReadFile(v1);
  ASSERT_EQ(whole.size(), f3 - 1000 + f4);
  struct Case {
    const char* what;
    size_t size;
    const char* member;  // the one that cannot be copied
  } cases[] = {
      {"inside the last member", whole.size() - 1, "f0_004"},
      {"at the start of the last member", whole.size() - f4, "f0_004"},
      {"inside the member across the volumes", 10, "f0_003"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(v1, whole.substr(0, c.size), 0755);
    RunResult r = RunLauncher(set_, {"-r"});
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, GlibcLine());
    EXPECT_EQ(r.err, set_.Launcher() + ": cannot copy " + c.member + " out of " + set_.Launcher() + "\n");
    EXPECT_EQ(ListDir(set_.tmp), std::vector<std::string>{});
  }
  WriteFile(v1, whole, 0755);
  RunResult r = RunLauncher(set_, {"-r"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(StagedLine("README.txt", "14 bytes")), std::string::npos) << r.out;
}

// An archive that holds a file of its own name: the copy stood there.
TEST_F(InPlaceRuns, AnEntryNamedLikeItsArchiveMeetsTheCopy) {
  std::vector<std::string> members = WriteStandardArchives(setDir_);
  members.push_back(setDir_ + "/f0_005");
  WriteZip(members.back(), {{"f0_005", "named like my archive\n"}, {"other.txt", "other\n"}});
  InstallBigLauncher(set_, members);
  const std::string question = "replace f0_005? [y]es, [n]o, [A]ll, [N]one, [r]ename: ";
  // Without an answer the entry is not written, and the run stops.
  RunResult r = RunLauncher(set_, {"-r"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, question + "\n" + set_.Launcher() + ": cannot unpack f0_005 (1 entries were not written)\n");
  EXPECT_EQ(ListDir(set_.tmp), std::vector<std::string>{});
  // Answered "y", it replaces the copy, and goes when the copy is deleted.
  r = RunProgram({set_.Launcher(), "-r"}, set_.inst, {"TMP=" + set_.tmp, "QV_JOBS=1"}, "y\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, question);
  EXPECT_NE(r.out.find(StagedLine("other.txt", "6 bytes")), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("setup: staged f0_005"), std::string::npos) << r.out;
}

// 14 MiB of noise, stored, on a 24 MiB file system: the space check passes
// (14 MiB and the 8000 KiB reserve), the copy fits, the unpacked file beside
// it does not; the engine finds the disk full, as it did.
TEST_F(InPlaceRuns, NoRoomForTheEntriesBesideTheCopy) {
  TmpfsMount tmpfs(set_.tmp, 24u << 20);
  if (!tmpfs.mounted) GTEST_SKIP() << tmpfs.error;
  std::vector<std::string> members = WriteStandardArchives(setDir_);
  members.push_back(setDir_ + "/f0_005");
  WriteFile(members.back(), BuildZip({StoredEntry("noise.dat", RandomBytes(14u << 20, 5))}));
  InstallBigLauncher(set_, members);
  RunResult r = RunLauncher(set_, {"-r"});
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "noise.dat:  write error (disk full?).  Continue? (y/n/^C) \n" + set_.Launcher() +
                       ": cannot unpack f0_005 (error 504: disk full, stopped)\n");
  EXPECT_EQ(ListDir(set_.tmp), std::vector<std::string>{});
}

}  // namespace
