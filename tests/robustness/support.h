// Helpers for the tests that disturb a real launcher run: starting the built
// launcher as its own process group (as a terminal starts a job) so that the
// test can stop it, signal it or its setup program and wait for it; large and
// incompressible fixture data. ZIP fixtures and tmpfs mounts come from
// tests/support.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/launcher/harness.h"

namespace qvrob {

using qvtest::InstallSet;
using qvtest::RunResult;

// A program started by Start(): it leads its own process group; its
// standard output and error go to files, its standard input comes from
// /dev/null or from a pipe whose writing end the test holds (stdinFd).
struct Running {
  pid_t pid = -1;
  int stdinFd = -1;
  std::string outPath, errPath;
};

struct StartOptions {
  bool stdinPipe = false;
  std::vector<int> ignored;  // signals the program starts with ignored, as under nohup
};
Running Start(const std::string& exe, const std::vector<std::string>& argv,
              const std::vector<std::string>& env, const std::string& cwd,
              const StartOptions& options);
// The set's launcher in set.inst (or cwd) with the minimal environment plus
// `env`.
Running StartLauncher(const InstallSet& set, const std::vector<std::string>& args,
                      const std::vector<std::string>& env = {}, const std::string& cwd = "",
                      const StartOptions& options = {});
// Waits for the program to end and collects what it wrote. A program that
// hangs is killed after a generous guard time (the test then fails); what
// is left of its process group is killed in any case.
RunResult Finish(Running& run);
// Polls until `ready` holds; false when the program ended first (or hung).
bool WaitFor(Running& run, const std::function<bool()>& ready);
// Stops the program with SIGSTOP and waits until it is stopped; false when
// it ended instead. Thaw() lets it go on (SIGCONT).
bool Freeze(Running& run);
void Thaw(Running& run);
// Everything the program has written to standard error so far.
std::string ErrSoFar(const Running& run);
// True when the program sits in a read of its standard input. A question
// is on standard error a moment before the read begins; a signal sent in
// between is noted but does not cut a read that has not started yet.
bool BlockedReadingStdin(const Running& run);

// Bytes from a fixed pseudo-random sequence: incompressible, reproducible.
std::string Noise(size_t size, uint32_t seed);

// True when text is what the console progress prints before it is
// complete: nothing, or the "Initializing" line followed by dots.
bool IsProgressSoFar(const std::string& text);

}  // namespace qvrob
