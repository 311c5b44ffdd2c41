#include "tests/robustness/support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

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

std::string TempFileName(const char* what) {
  const char* base = getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/qvrob-" + what + ".XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  int fd = mkstemp(buf.data());
  if (fd >= 0) close(fd);
  return buf.data();
}

void PutLe16(std::string& s, uint32_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>((v >> 8) & 0xff));
}

void PutLe32(std::string& s, uint32_t v) {
  PutLe16(s, v & 0xffff);
  PutLe16(s, v >> 16);
}

// The fields that the local and the central header share, from "version
// needed" to "extra field length".
std::string CommonFields(const RawMember& m) {
  std::string f;
  PutLe16(f, 20);                          // version needed to extract: 2.0
  PutLe16(f, 0);                           // general purpose flags
  PutLe16(f, m.method);                    // compression method
  PutLe16(f, 12 << 11);                    // time 12:00:00
  PutLe16(f, ((2020 - 1980) << 9) | (1 << 5) | 1);  // date 2020-01-01
  PutLe32(f, m.crc);
  PutLe32(f, static_cast<uint32_t>(m.body.size()));  // compressed size
  PutLe32(f, m.listedSize);                // uncompressed size
  PutLe16(f, static_cast<uint32_t>(m.name.size()));
  PutLe16(f, 0);                           // extra field length
  return f;
}

uint32_t Crc(const std::string& data) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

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
  run.outPath = TempFileName("out");
  run.errPath = TempFileName("err");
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
  std::vector<std::string> fullEnv = qvtest::LauncherEnv(set.tmp);
  for (const std::string& e : env) {
    size_t eq = e.find('=');
    qvtest::SetEnv(&fullEnv, e.substr(0, eq), e.substr(eq + 1));
  }
  return Start(set.Launcher(), argv, fullEnv, cwd.empty() ? set.inst : cwd, options);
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

int64_t FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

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

std::string Deflate(const std::string& data, int level) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

void WriteRawZip(const std::string& path, const std::vector<RawMember>& members) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  std::string central;
  uint32_t offset = 0;
  for (const RawMember& m : members) {
    std::string local = std::string("PK\3\4", 4) + CommonFields(m) + m.name;
    fwrite(local.data(), 1, local.size(), f);
    fwrite(m.body.data(), 1, m.body.size(), f);
    central += std::string("PK\1\2", 4);
    PutLe16(central, 0x0314);  // made by: Unix, 2.0
    central += CommonFields(m);
    PutLe16(central, 0);  // comment length
    PutLe16(central, 0);  // disk number start
    PutLe16(central, 0);  // internal attributes
    PutLe32(central, 0100644u << 16);  // external attributes: a plain file
    PutLe32(central, offset);
    central += m.name;
    offset += static_cast<uint32_t>(local.size() + m.body.size());
  }
  std::string end("PK\5\6", 4);
  PutLe16(end, 0);  // this disk
  PutLe16(end, 0);  // disk with the central directory
  PutLe16(end, static_cast<uint32_t>(members.size()));
  PutLe16(end, static_cast<uint32_t>(members.size()));
  PutLe32(end, static_cast<uint32_t>(central.size()));
  PutLe32(end, offset);
  PutLe16(end, 0);  // comment length
  fwrite(central.data(), 1, central.size(), f);
  fwrite(end.data(), 1, end.size(), f);
  ASSERT_EQ(fclose(f), 0) << path;
}

RawMember StoredMember(const std::string& name, const std::string& data) {
  return RawMember{name, data, 0, Crc(data), static_cast<uint32_t>(data.size())};
}

RawMember DeflatedMember(const std::string& name, const std::string& data, int level) {
  return RawMember{name, Deflate(data, level), 8, Crc(data), static_cast<uint32_t>(data.size())};
}

bool MountTmpfs(const std::string& dir, const std::string& options, std::string* why) {
  if (geteuid() != 0) {
    *why = "mounting a tmpfs needs root";
    return false;
  }
  unsigned long flags = 0;
  std::string data;
  // "noexec" is a mount flag, not a tmpfs option.
  size_t start = 0;
  while (start <= options.size()) {
    size_t comma = options.find(',', start);
    std::string opt = options.substr(start, comma == std::string::npos ? std::string::npos
                                                                       : comma - start);
    if (opt == "noexec")
      flags |= MS_NOEXEC;
    else if (!opt.empty())
      data += (data.empty() ? "" : ",") + opt;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (mount("tmpfs", dir.c_str(), "tmpfs", flags, data.c_str()) != 0) {
    *why = std::string("cannot mount a tmpfs: ") + strerror(errno);
    return false;
  }
  return true;
}

void Unmount(const std::string& dir) {
  if (umount(dir.c_str()) != 0) umount2(dir.c_str(), MNT_DETACH);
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
