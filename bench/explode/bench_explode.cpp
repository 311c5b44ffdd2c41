// Times the extraction of imploded archives by the engine (the kxunzip tool,
// kxunzip -qq -o) against 7-Zip's decoder (7z x -y), the two alternating in
// one run, each into a fresh directory, and prints the median of the paired
// time ratios (engine / 7-Zip).
//
// The archives are made here from the corpus, the compressed data copied
// byte for byte under new names: 40 copies of every entry of
// moby-imploded.zip (many small entries) and 300 copies of
// lorem-ipsum-implode.zip (large entries that wrap the window).
//
//   bench_explode [ROUNDS]     (default 9)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;

// copies of every member of the archive, renamed "<copy>_<name>"
std::string Replicate(const std::string& archive, int copies) {
  const auto members = qvtest::ReadZip(qvtest::ReadFile(archive));
  std::vector<qvtest::ZipEntry> out;
  for (int c = 0; c < copies; c++) {
    for (qvtest::ZipEntry m : members) {
      char prefix[16];
      snprintf(prefix, sizeof prefix, "%03d_", c);
      m.name = prefix + m.name;
      out.push_back(m);
    }
  }
  return qvtest::BuildZip(out);
}

// Runs argv in dir with all output discarded; returns the wall time in seconds.
double TimeRun(const std::vector<std::string>& argv, const std::string& dir) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    if (null < 0 || chdir(dir.c_str()) != 0) _exit(126);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) >= 126) {
    fprintf(stderr, "bench_explode: %s did not run\n", argv[0].c_str());
    exit(1);
  }
  return secs;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Alternates engine and peer, starting with each in turn, and returns the
// median of the paired ratios.
double Compare(const char* label, const std::string& archive, const std::string& work, int rounds,
               size_t entries) {
  std::vector<double> ratios, ours, peers;
  for (int r = 0; r < rounds; r++) {
    double t_ours = 0, t_peer = 0;
    for (int side = 0; side < 2; side++) {
      bool engine = (side == 0) == (r % 2 == 0);
      std::string dir = work + "/out";
      fs::remove_all(dir);
      fs::create_directory(dir);
      if (engine)
        t_ours = TimeRun({QV_KXUNZIP, "-qq", "-o", archive}, dir);
      else
        t_peer = TimeRun({"7z", "x", "-y", "-o" + dir, archive}, dir);
    }
    ours.push_back(t_ours);
    peers.push_back(t_peer);
    ratios.push_back(t_ours / t_peer);
  }
  fs::remove_all(work + "/out");
  printf("%-34s %5zu entries  kxunzip %7.3f s  7z %7.3f s  median ratio %.3f\n", label, entries,
         Median(ours), Median(peers), Median(ratios));
  return Median(ratios);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? atoi(argv[1]) : 9;
  if (rounds < 1) rounds = 1;
  const std::string corpus = QV_CORPUS_DIR;
  if (!fs::exists(corpus + "/moby-imploded.zip") || !fs::exists(corpus + "/lorem-ipsum-implode.zip")) {
    printf("bench_explode: skipped, corpus folder %s is absent\n", corpus.c_str());
    return 0;
  }
  if (system("7z >/dev/null 2>&1") != 0) {
    printf("bench_explode: skipped, 7z (Debian package p7zip-full) is not installed\n");
    return 0;
  }
  const std::string work = qvtest::MakeTempDir();

  const std::string moby = work + "/moby40.zip", lorem = work + "/lorem300.zip";
  qvtest::WriteFile(moby, Replicate(corpus + "/moby-imploded.zip", 40));
  qvtest::WriteFile(lorem, Replicate(corpus + "/lorem-ipsum-implode.zip", 300));

  printf("bench_explode: %d rounds, times are medians\n", rounds);
  double r1 = Compare("moby-imploded.zip x 40", moby, work, rounds, 135 * 40);
  double r2 = Compare("lorem-ipsum-implode.zip x 300", lorem, work, rounds, 300);
  printf("targets: moby <= 0.55 (%s), lorem <= 0.70 (%s)\n", r1 <= 0.55 ? "met" : "missed",
         r2 <= 0.70 ? "met" : "missed");
  qvtest::RemoveTree(work);
  return 0;
}
