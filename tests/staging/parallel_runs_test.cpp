// Faults caught in whole runs of the parallel pass 2 (QV_JOBS=4, and the
// default of one worker per core), each compared with the sequential pass
// (QV_JOBS=1) on the same set:
// - a staged tree that differs in any byte, mode, file time or link (files
//   of several archives in shared folders, links, empty files, modes and
//   times of every kind);
// - output that differs: the console progress (heading, dots, the newline),
//   the engine's warnings, the setup program's view of the staging
//   directory;
// - a failure reported other than the sequential pass reports it: not the
//   first failing archive in set order, another message, a second
//   archive's message as well, another status, or the staging directory
//   left behind.
// Whether the parallel pass is taken at all is checked in
// tests/robustness/parallel_pass_test.cpp.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "tests/launcher/harness.h"

namespace {

using namespace qvtest;

// Everything about a tree that the setup program could see: per entry its
// kind and mode, for files the size, time and a CRC of the bytes, for links
// the target. Folder times depend on when files were added and are left out,
// like the times of setup.ini and zebrc.
void Describe(const std::string& root, const std::string& rel, std::vector<std::string>* out) {
  std::string path = rel.empty() ? root : root + "/" + rel;
  std::vector<std::string> names = ListDir(path);
  for (const std::string& name : names) {
    std::string r = rel.empty() ? name : rel + "/" + name;
    std::string p = root + "/" + r;
    struct stat st;
    ASSERT_EQ(lstat(p.c_str(), &st), 0) << p;
    char mode[16];
    snprintf(mode, sizeof mode, "%06o", static_cast<unsigned>(st.st_mode));
    if (S_ISDIR(st.st_mode)) {
      out->push_back("dir " + r + " " + mode);
      Describe(root, r, out);
    } else if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t n = readlink(p.c_str(), target, sizeof target);
      out->push_back("link " + r + " -> " +
                     std::string(target, n > 0 ? static_cast<size_t>(n) : 0));
    } else {
      // The two files the launcher writes itself carry the time of the run.
      bool own = r == "setup.ini" || r == "zebrc";
      out->push_back("file " + r + " " + mode + " " + std::to_string(st.st_size) + " " +
                     (own ? "now" : std::to_string(st.st_mtime)) + " " +
                     std::to_string(Crc32(ReadFile(p))));
    }
  }
}

std::vector<std::string> Tree(const std::string& root) {
  std::vector<std::string> out;
  Describe(root, "", &out);
  return out;
}

// prefix, the number n and suffix, appended (GCC 12 at -O3 warns of an
// overlapping copy, which cannot happen, in "literal" + std::string).
std::string Named(const char* prefix, long n, const char* suffix = "") {
  std::string s(prefix);
  s += std::to_string(n);
  s += suffix;
  return s;
}

// The archive f0_0NN of dir.
std::string ArchiveIn(const std::string& dir, int n) {
  std::string s = dir;
  s += "/f0_";
  s += std::to_string(1000 + n).substr(1);
  return s;
}

// What follows the console progress in a run's standard output.
std::string AfterProgress(const std::string& out) {
  std::string rest = out.substr(std::min(out.size(), GlibcLine().size()));
  const std::string heading = "\nInitializing installation program";
  if (rest.compare(0, heading.size(), heading) == 0) rest = rest.substr(heading.size());
  size_t dots = rest.find_first_not_of('.');
  if (dots == std::string::npos) return "";
  // The twentieth dot ends the line.
  if (dots == 20 && rest[dots] == '\n') ++dots;
  return rest.substr(dots);
}

// The lines of one tree that the other lacks, for a failure message.
std::string Difference(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::string d;
  for (const std::string& line : a)
    if (std::find(b.begin(), b.end(), line) == b.end()) d += "only here: " + line + "\n";
  for (const std::string& line : b)
    if (std::find(a.begin(), a.end(), line) == a.end()) d += "only there: " + line + "\n";
  return d;
}

struct Staged {
  RunResult run;
  std::vector<std::string> tree;
};

const char* const kJobs[] = {"QV_JOBS=1", "QV_JOBS=4", "QV_JOBS="};

class ParallelRuns : public InstallSetTest {
 protected:
  // The set's launcher with jobs, keeping the staging directory to look at.
  Staged RunKeeping(const std::string& jobs) {
    Staged s;
    s.run = RunLauncher(set_, {"-r", "-dontdeletetemp"}, {jobs});
    s.tree = Tree(set_.Staging());
    RemoveTree(set_.Staging());
    return s;
  }
  void ExpectSameAsSequential() {
    Staged sequential = RunKeeping(kJobs[0]);
    ASSERT_EQ(sequential.run.status, 0) << sequential.run.err;
    ASSERT_GT(sequential.tree.size(), 5u);
    for (const char* jobs : {kJobs[1], kJobs[2]}) {
      SCOPED_TRACE(jobs);
      Staged parallel = RunKeeping(jobs);
      EXPECT_TRUE(parallel.run.exited);
      EXPECT_EQ(parallel.run.status, sequential.run.status);
      EXPECT_EQ(parallel.run.out, sequential.run.out);
      EXPECT_EQ(parallel.run.err, sequential.run.err);
      EXPECT_EQ(parallel.tree, sequential.tree) << Difference(parallel.tree, sequential.tree);
    }
  }
  // Installs the set's archives in the given mode.
  void Install(const std::vector<std::string>& archives, bool big) {
    RemoveTree(set_.inst);
    MakeDir(set_.inst);
    if (big) {
      InstallBigLauncher(set_, archives, {"--no-check"});
      return;
    }
    for (const std::string& a : archives) CopyFileTo(a, set_.inst + a.substr(a.rfind('/')), 0644);
    InstallPlainLauncher(set_);
  }
};

TEST_F(ParallelRuns, TheStandardSetComesOutTheSame) {
  std::vector<std::string> archives = WriteStandardArchives(setDir_);
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "big mode" : "plain mode");
    Install(archives, big);
    ExpectSameAsSequential();
  }
}

// The demo installer as the build makes it.
TEST_F(ParallelRuns, TheDemoInstallerComesOutTheSame) {
  if (!Exists(QV_DEMO_INSTALLER)) GTEST_SKIP() << "no demo installer at " << QV_DEMO_INSTALLER;
  CopyFileTo(QV_DEMO_INSTALLER, set_.Launcher(), 0755);
  ExpectSameAsSequential();
}

// A set of random archives: files of one folder spread over several
// archives, folders of their own, links, empty files, folder entries,
// stored and deflated, every mode and a time of its own.
std::vector<std::string> WriteRandomSet(const std::string& dir, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<std::string> archives = WriteStandardArchives(dir);
  const char* const folders[] = {"share", "share/doc", "lib", "program/resource", "Share"};
  const uint32_t modes[] = {0100644, 0100755, 0100600, 0100444, 0100700};
  int file = 0;
  for (int a = 5; a <= 16; ++a) {
    std::vector<ZipEntry> entries;
    if (a % 4 == 0) entries.push_back(StoredEntry("own" + std::to_string(a) + "/", ""));
    size_t count = 1 + random() % 9;
    for (size_t i = 0; i < count; ++i) {
      std::string name = std::string(folders[random() % 5]) + "/f" + std::to_string(file++);
      if (random() % 5 == 0) name = "own" + std::to_string(a) + "/" + name;
      size_t size = random() % 4 == 0 ? random() % 3000 : random() % 200000;
      if (random() % 9 == 0) size = 0;
      std::string data = random() % 2 ? RandomBytes(size, static_cast<uint32_t>(random()))
                                      : std::string(size, static_cast<char>('a' + random() % 26));
      ZipEntry e = random() % 2 ? DeflatedEntry(name, data, 6) : StoredEntry(name, data);
      e.external_attributes = modes[random() % 5] << 16;
      e.date = static_cast<uint16_t>(((1995 + random() % 30 - 1980) << 9) |
                                     ((1 + random() % 12) << 5) | (1 + random() % 28));
      e.time =
          static_cast<uint16_t>(((random() % 24) << 11) | ((random() % 60) << 5) | (random() % 30));
      entries.push_back(e);
      if (random() % 6 == 0) {
        ZipEntry link = StoredEntry(name + ".link", Named("f", file - 1));
        link.external_attributes = 0120777u << 16;
        entries.push_back(link);
      }
    }
    archives.push_back(ArchiveIn(dir, a));
    WriteFile(archives.back(), BuildZip(entries));
  }
  return archives;
}

TEST_F(ParallelRuns, ARandomSetComesOutTheSame) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    RemoveTree(setDir_);
    MakeDir(setDir_);
    std::vector<std::string> archives = WriteRandomSet(setDir_, seed);
    for (bool big : {false, true}) {
      SCOPED_TRACE(big ? "big mode" : "plain mode");
      Install(archives, big);
      ExpectSameAsSequential();
    }
  }
}

// With the progress window, only the launcher's own process may talk to
// the X server: a worker that drew through the shared connection would put
// requests into the middle of the launcher's (and one that tried on the
// closed descriptor would end without a result), and the run would not end
// as the sequential one does.
TEST_F(ParallelRuns, UnderXOnlyTheLauncherDraws) {
  std::string reason = XvfbUnavailableReason();
  if (!reason.empty()) GTEST_SKIP() << reason;
  XvfbServer xvfb;
  if (!StartXvfb(&xvfb, MiscFontDir())) GTEST_SKIP() << "Xvfb did not start";
  std::vector<std::string> archives = WriteStandardArchives(setDir_);
  for (int a = 5; a <= 12; ++a) {
    std::string name = Named("x", a, ".dat");
    archives.push_back(ArchiveIn(setDir_, a));
    WriteFile(archives.back(), BuildZip({DeflatedEntry(name, RandomBytes(1 << 20, a), 1)}));
  }
  Install(archives, true);
  std::vector<Staged> runs;
  for (const char* jobs : kJobs) {
    Staged s;
    s.run = RunLauncher(set_, {"-dontdeletetemp"}, {"DISPLAY=" + xvfb.name, jobs});
    s.tree = Tree(set_.Staging());
    RemoveTree(set_.Staging());
    runs.push_back(s);
  }
  StopXvfb(&xvfb);
  for (const Staged& s : runs) {
    EXPECT_TRUE(s.run.exited);
    EXPECT_EQ(s.run.status, 0);
    EXPECT_EQ(s.run.err, set_.Staging() + " will not delete.");
    EXPECT_EQ(s.run.out, runs[0].run.out);
    EXPECT_EQ(s.tree, runs[0].tree) << Difference(s.tree, runs[0].tree);
  }
}

// The engine's warnings about archives as a whole come in set order, as
// the sequential pass prints them, however the archives were shared out.
TEST_F(ParallelRuns, WarningsComeInSetOrder) {
  std::vector<std::string> archives = WriteStandardArchives(setDir_);
  for (int a = 5; a <= 12; ++a) {
    std::string zip = BuildZip({StoredEntry(Named("w", a, ".txt"), "text\n")});
    // Bytes in front, a different number per archive.
    archives.push_back(ArchiveIn(setDir_, a));
    WriteFile(archives.back(), std::string(static_cast<size_t>(a), 'j') + zip);
  }
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "big mode" : "plain mode");
    Install(archives, big);
    ExpectSameAsSequential();
  }
}

// The set with a damaged archive or two after the setup program's; the
// sequential pass stops at the first.
class ParallelFailures : public ParallelRuns {
 protected:
  static std::string BadCrc(const std::string& name) {
    ZipEntry e = StoredEntry(name, std::string(5000, 'c'));
    e.crc ^= 1;
    return BuildZip({e});
  }
  static std::string Encrypted(const std::string& name) {
    ZipEntry e = StoredEntry(name, "secret\n");
    e.flags = 1;
    return BuildZip({StoredEntry("plain-" + name, "plain\n"), e});
  }
  static std::string Truncated(const std::string& name) { return Cut(name, 200000); }
  // Listed with 3 MiB, so that the workers take it first, and failing early.
  static std::string TruncatedLarge(const std::string& name) { return Cut(name, 3 << 20); }
  static std::string Cut(const std::string& name, size_t size) {
    std::string zip = BuildZip({DeflatedEntry(name, RandomBytes(size, 5), 6)});
    size_t central = zip.find("PK\1\2");
    // The data cut in the middle, the central directory kept.
    return zip.substr(0, 1000) + std::string(central - 1000, '\0') + zip.substr(central);
  }
};

TEST_F(ParallelFailures, TheFirstFailureInSetOrderIsReportedAsSequentially) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, std::string (*)(const std::string&)>> damaged;
    int slow;  // the archive of 3 MiB; the others have 40000 bytes
  } cases[] = {
      {"a bad CRC", {{9, BadCrc}}, 12},
      {"entries left out", {{7, Encrypted}}, 12},
      {"damaged data", {{11, Truncated}}, 12},
      {"two damaged archives, the first one counts", {{8, Encrypted}, {6, BadCrc}}, 12},
      {"a damaged archive while a slow one is unpacked", {{6, BadCrc}}, 5},
      {"a slow damaged archive before a quick one", {{5, Truncated}, {7, BadCrc}}, 5},
      {"a later failure that comes first", {{6, BadCrc}, {11, TruncatedLarge}}, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RemoveTree(setDir_);
    MakeDir(setDir_);
    std::vector<std::string> archives = WriteStandardArchives(setDir_);
    for (int a = 5; a <= 12; ++a) {
      archives.push_back(ArchiveIn(setDir_, a));
      std::string name = Named("p", a, ".dat");
      size_t size = a == c.slow ? 3 << 20 : 40000;
      std::string zip =
          BuildZip({DeflatedEntry(name, RandomBytes(size, static_cast<uint32_t>(a)))});
      for (const auto& d : c.damaged)
        if (d.first == a) zip = d.second(name);
      WriteFile(archives.back(), zip);
    }
    for (bool big : {false, true}) {
      SCOPED_TRACE(big ? "big mode" : "plain mode");
      Install(archives, big);
      RunResult sequential = RunLauncher(set_, {"-r"}, {kJobs[0]});
      ASSERT_EQ(sequential.status, 255);
      for (const char* jobs : {kJobs[1], kJobs[2]}) {
        SCOPED_TRACE(jobs);
        RunResult r = RunLauncher(set_, {"-r"}, {jobs});
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, sequential.err);
        EXPECT_EQ(r.out.find("setup: "), std::string::npos) << "the setup program ran";
        EXPECT_EQ(ListDir(set_.tmp), std::vector<std::string>{});
        // What the engine said on standard output comes after the progress.
        EXPECT_EQ(r.out.compare(0, GlibcLine().size(), GlibcLine()), 0) << r.out;
        EXPECT_EQ(AfterProgress(r.out), AfterProgress(sequential.out));
      }
    }
  }
}

}  // namespace
