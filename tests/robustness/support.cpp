#include "tests/robustness/support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace qvrob {

namespace {

// Only a guard against a hang; no test waits anywhere near this long.
constexpr std::chrono::seconds kHangGuard{90};
constexpr std::chrono::milliseconds kPollStep{1};

bool Reap(Running& run, int* status, bool wait_for_stop) {
  int options = WNOHANG | (wait_for_stop ? WUNTRACED : 0);
  pid_t got = waitpid(run.pid, status, options);
  return got == run.pid;
}

}  // namespace

Running Start(const std::string& exe, const std::vector<std::string>& argv,
              const std::vector<std::string>& env, const std::string& cwd,
              const StartOptions& options) {
  const bool stdin_pipe = options.stdinPipe;
  Running run;
  run.outPath = qvtest::MakeTempFile("out");
  run.errPath = qvtest::MakeTempFile("err");
  int fds[2] = {-1, -1};
  if (stdin_pipe && pipe(fds) != 0) ADD_FAILURE() << "pipe failed";
  std::vector<char*> av, ev;
  for (const std::string& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  for (const std::string& e : env) ev.push_back(const_cast<char*>(e.c_str()));
  ev.push_back(nullptr);
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    // A program of the group that dies of SIGQUIT must not leave a core file.
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
    for (int sig : options.ignored) signal(sig, SIG_IGN);
    int in = stdin_pipe ? fds[0] : open("/dev/null", O_RDONLY);
    if (stdin_pipe) close(fds[1]);
    dup2(in, 0);
    dup2(open(run.outPath.c_str(), O_WRONLY | O_TRUNC), 1);
    dup2(open(run.errPath.c_str(), O_WRONLY | O_TRUNC), 2);
    if (chdir(cwd.c_str()) != 0) _exit(127);
    execve(exe.c_str(), av.data(), ev.data());
    _exit(127);
  }
  // Both sides set the group, so that it exists whichever runs first.
  setpgid(pid, pid);
  run.pid = pid;
  if (stdin_pipe) {
    close(fds[0]);
    run.stdinFd = fds[1];
  }
  return run;
}

Running StartLauncher(const InstallSet& set, const std::vector<std::string>& args,
                      const std::vector<std::string>& env, const std::string& cwd,
                      const StartOptions& options) {
  std::vector<std::string> argv = {set.Launcher()};
  argv.insert(argv.end(), args.begin(), args.end());
  return Start(set.Launcher(), argv, qvtest::LauncherEnv(set.tmp, env),
               cwd.empty() ? set.inst : cwd, options);
}

RunResult Finish(Running& run) {
  RunResult r;
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  bool ended = false;
  while (!(ended = Reap(run, &status, false)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(kPollStep);
  if (!ended) {
    ADD_FAILURE() << "the program did not end; killed";
    kill(-run.pid, SIGKILL);
    waitpid(run.pid, &status, 0);
  }
  // Whatever the program left running in its group (a setup program whose
  // launcher is gone) goes too.
  kill(-run.pid, SIGKILL);
  if (run.stdinFd >= 0) close(run.stdinFd);
  run.stdinFd = -1;
  r.exited = ended && WIFEXITED(status);
  r.status = r.exited ? WEXITSTATUS(status) : -1;
  r.signal = ended && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  r.out = qvtest::ReadFile(run.outPath);
  r.err = qvtest::ReadFile(run.errPath);
  unlink(run.outPath.c_str());
  unlink(run.errPath.c_str());
  return r;
}

bool WaitFor(Running& run, const std::function<bool()>& ready) {
  auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  while (!ready()) {
    // Peek without reaping: Finish() collects the status later.
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(run.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == run.pid)
      return ready();
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "waited in vain";
      return false;
    }
    std::this_thread::sleep_for(kPollStep);
  }
  return true;
}

bool BlockedReadingStdin(const Running& run) {
  // /proc/PID/syscall: the number of the system call the task sleeps in,
  // then its arguments; read(2) is 0 on x86-64 and its first argument the fd.
  std::string line = qvtest::ReadFile("/proc/" + std::to_string(run.pid) + "/syscall");
  return line.rfind("0 0x0 ", 0) == 0;
}

bool Freeze(Running& run) {
  kill(run.pid, SIGSTOP);
  siginfo_t info{};
  for (;;) {
    if (waitid(P_PID, static_cast<id_t>(run.pid), &info, WEXITED | WSTOPPED | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (info.si_code == CLD_STOPPED) {
      // Consume the stop report so that it is not seen again.
      int status;
      waitpid(run.pid, &status, WUNTRACED | WNOHANG);
      return true;
    }
    return false;  // ended; left for Finish() to reap
  }
}

void Thaw(Running& run) { kill(run.pid, SIGCONT); }

std::string ErrSoFar(const Running& run) { return qvtest::ReadFile(run.errPath); }

std::string Noise(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
  for (size_t i = 0; i < size; i += 8) {
    // xorshift64
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    size_t n = size - i < 8 ? size - i : 8;
    memcpy(&out[i], &x, n);
  }
  return out;
}

bool IsProgressSoFar(const std::string& text) {
  static const std::string kInit = "\nInitializing installation program";
  // The first report may already be past 0 %; then the line is left out.
  size_t at = text.compare(0, kInit.size(), kInit) == 0 ? kInit.size() : 0;
  size_t dots = text.find_first_not_of('.', at);
  if (dots == std::string::npos) return true;
  // The dot that reaches 100 % ends the line.
  return dots > at && dots + 1 == text.size() && text[dots] == '\n';
}

}  // namespace qvrob
