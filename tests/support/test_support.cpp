/*
 * Runs programs or test code in forked children and hands back how they ended and what they wrote,
 * along with the temporary files, directories and mounts such tests need. The child runners follow
 * one path: make the capture files, flush stdio, fork, point the child's standard descriptors at
 * files, then exec or call the body. The parent reaps the child before it reads and unlinks the
 * captures. Output goes through files rather than pipes, so a child that writes a great deal never
 * blocks on a parent that is only waiting.
 */
#include "tests/support/test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace qvtest {

namespace {

std::string TempBase() {
  const char* base = getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the templates built from it would land in the root
  // directory.
  return base && *base ? base : "/tmp";
}

void RedirectTo(const std::string& path, int fd) {
  // Without O_CREAT the file must already exist, which holds because callers pass names from
  // MakeTempFile().
  int file = open(path.c_str(), O_WRONLY | O_TRUNC);
  dup2(file, fd);
  close(file);
}

// What ends a child or a capture: both files read and removed.
void Collect(const std::string& outPath, const std::string& errPath, RunResult* r) {
  r->out = ReadFile(outPath);
  r->err = ReadFile(errPath);
  unlink(outPath.c_str());
  unlink(errPath.c_str());
}

void Reap(pid_t pid, RunResult* r) {
  int status = 0;
  // A signal handler can interrupt the wait; without the retry the child would stay unreaped and
  // status would be read too early.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r->exited = WIFEXITED(status);
  // A child that calls exit(3) gives exited true, status 3, signal 0; one killed by SIGKILL gives
  // false, -1, 9.
  r->status = r->exited ? WEXITSTATUS(status) : -1;
  r->signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

// The pointers borrow from list, which must outlive the result and stay unchanged. The closing
// null is the terminator the exec calls require.
std::vector<char*> CStrings(const std::vector<std::string>& list) {
  std::vector<char*> out;
  for (const std::string& s : list) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

// --- Temporary directories ------------------------------------------------------

std::string MakeTempDir() {
  std::string templ = TempBase() + "/qvtest.XXXXXX";
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed for " + templ);
  // Given a null buffer, realpath allocates the result, hence the free below, which is harmless
  // when it returned null.
  char* real = realpath(templ.c_str(), nullptr);
  std::string out = real ? real : templ;
  free(real);
  return out;
}

std::string MakeTempFile(const std::string& what) {
  std::string templ = TempBase() + "/qvtest-" + what + ".XXXXXX";
  // mkstemp fills in the X's in place and creates the file, so the name stays reserved after the
  // close and others can reopen it by name.
  int fd = mkstemp(templ.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed for " + templ);
  close(fd);
  return templ;
}

namespace {
int RemoveOne(const char* path, const struct stat*, int type, struct FTW*) {
  // Only directories: chmod on a link would change whatever it points at.
  if (type == FTW_DP) chmod(path, 0700);
  return remove(path);
}
}  // namespace

void RemoveTree(const std::string& path) {
  if (path.empty() || path == "/") return;
  // FTW_DEPTH visits a directory after its contents, so it is empty by the time it is removed.
  // FTW_PHYS hands over links themselves. At most 16 directories are held open at once. A plain
  // file works as path too.
  nftw(path.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
}

TempDir::TempDir() : path(MakeTempDir()) {}
TempDir::~TempDir() { RemoveTree(path); }

InDir::InDir(const std::string& dir) {
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) throw std::runtime_error("getcwd failed");
  old_ = cwd;
  if (chdir(dir.c_str()) != 0) throw std::runtime_error("cannot enter " + dir);
}

InDir::~InDir() {
  // A destructor must not throw, so this is recorded as a test failure, while the constructor
  // throws.
  if (chdir(old_.c_str()) != 0) ADD_FAILURE() << "cannot go back to " << old_;
}

void TempDirTest::SetUp() {
  // Set before any assertion can leave SetUp, so that TearDown has a directory to remove even
  // then.
  dir_ = MakeTempDir();
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  old_cwd_ = cwd;
  ASSERT_EQ(chdir(dir_.c_str()), 0);
}

void TempDirTest::TearDown() {
  // Empty when SetUp stopped before recording it. The process leaves dir_ before the tree is
  // deleted.
  if (!old_cwd_.empty()) {
    EXPECT_EQ(chdir(old_cwd_.c_str()), 0);
  }
  RemoveTree(dir_);
}

// --- Files ---------------------------------------------------------------------

std::string ReadFile(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return "<missing " + path + ">";
  std::string text;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  fclose(f);
  return text;
}

void WriteFile(const std::string& path, const std::string& data) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) {
    ADD_FAILURE() << "cannot write " << path << ": " << strerror(errno);
    return;
  }
  size_t written = fwrite(data.data(), 1, data.size(), f);
  // fclose writes out what is still buffered, so its result counts as well; testing it first
  // closes the file even after a short write.
  if (fclose(f) != 0 || written != data.size()) ADD_FAILURE() << "cannot write " << path;
}

void WriteFile(const std::string& path, const std::string& data, unsigned mode) {
  WriteFile(path, data);
  // Set after writing, so a read-only mode does not block the write, and by chmod, so the umask
  // does not trim the bits.
  chmod(path.c_str(), mode);
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

unsigned ModeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

int64_t FileSize(const std::string& path) {
  struct stat st;
  // Unlike the helpers above, this follows a final link and reports the size of its target.
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

void MakeDir(const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path; }

void MakeDirs(const std::string& path) { std::filesystem::create_directories(path); }

std::string DirOfLength(const std::string& base, size_t length) {
  std::string path = base;
  while (path.size() < length) {
    // The 1 is the slash. From a base of 10 characters to length 300: min(200, 289) gives 200 and
    // a path of 211, then min(200, 88) gives 88 and 211 + 89 = 300. A base already long enough is
    // left as it is.
    size_t part = std::min<size_t>(200, length - path.size() - 1);
    if (part == 0) {  // one character left: lengthen the last component instead
      path.push_back('y');
      continue;
    }
    path.push_back('/');
    path.append(part, 'd');  // not "/" + string(...): a false -Wrestrict of GCC 12 at -O3
  }
  MakeDirs(path);
  return path;
}

void CopyFileTo(const std::string& from, const std::string& to, unsigned mode) {
  WriteFile(to, ReadFile(from), mode);
}

std::vector<std::string> ListDir(const std::string& path) {
  std::vector<std::string> names;
  DIR* d = opendir(path.c_str());
  // A directory that cannot be opened gives the same empty list as an empty one.
  if (!d) return names;
  while (struct dirent* e = readdir(d))
    if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

void SetTimes(const std::string& path, time_t atime, time_t mtime) {
  struct utimbuf times = {atime, mtime};
  if (utime(path.c_str(), &times) != 0) throw std::runtime_error("utime failed " + path);
}

// --- Processes -----------------------------------------------------------------

namespace {

// The one fork and exec behind both RunProgram()s: an empty input is
// /dev/null, an empty stdoutPath a capture file.
RunResult Exec(const std::string& exe, bool searchPath, const std::vector<std::string>& argv,
               const std::vector<std::string>& env, const std::string& cwd,
               const std::string& input, const std::string& stdoutPath) {
  RunResult r;
  std::string inPath = input.empty() ? "/dev/null" : MakeTempFile("in");
  if (!input.empty()) WriteFile(inPath, input);
  std::string outPath = stdoutPath.empty() ? MakeTempFile("out") : stdoutPath;
  std::string errPath = MakeTempFile("err");
  std::vector<char*> av = CStrings(argv), ev = CStrings(env);
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int in = open(inPath.c_str(), O_RDONLY);
    dup2(in, 0);
    // O_CREAT is for a stdoutPath that does not exist yet. Opening before the chdir below resolves
    // a relative path against the parent's directory.
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The child reports its own setup failures as exit statuses: 125 for a file, 126 for the
    // directory, 127 for the exec.
    if (in < 0 || out < 0) _exit(125);
    dup2(out, 1);
    RedirectTo(errPath, 2);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    if (searchPath)
      execvpe(exe.c_str(), av.data(), ev.data());
    else
      execve(exe.c_str(), av.data(), ev.data());
    _exit(127);
  }
  Reap(pid, &r);
  if (!input.empty()) unlink(inPath.c_str());
  if (stdoutPath.empty()) {
    Collect(outPath, errPath, &r);
  } else {
    // The output file belongs to the caller here, so only the error capture is read and removed.
    r.err = ReadFile(errPath);
    unlink(errPath.c_str());
  }
  return r;
}

}  // namespace

RunResult RunProgram(const std::string& exe, const std::vector<std::string>& argv,
                     const std::vector<std::string>& env, const std::string& cwd) {
  return Exec(exe, false, argv, env, cwd, "", "");
}

RunResult RunProgram(const std::vector<std::string>& argv, const std::string& cwd,
                     const std::vector<std::string>& extraEnv, const std::string& input,
                     const std::string& stdoutPath) {
  std::vector<std::string> env = CurrentEnv();
  for (const std::string& e : extraEnv) {
    // Splits at the first '=', so "A=b=c" sets A to "b=c"; an entry with no '=' sets that name to
    // an empty value.
    size_t eq = e.find('=');
    SetEnv(&env, e.substr(0, eq), eq == std::string::npos ? "" : e.substr(eq + 1));
  }
  // at(0) throws on an empty argv. The lookup uses this process's PATH, even when extraEnv carries
  // another one.
  return Exec(argv.at(0), true, argv, env, cwd, input, stdoutPath);
}

std::vector<std::string> CurrentEnv() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.push_back(*e);
  return env;
}

void SetEnv(std::vector<std::string>* env, const std::string& name, const std::string& value) {
  UnsetEnv(env, name);
  env->push_back(name + "=" + value);
}

void UnsetEnv(std::vector<std::string>* env, const std::string& name) {
  // The '=' in the prefix keeps removing "PATH" from also taking "PATHEXT=...".
  std::string prefix = name + "=";
  env->erase(std::remove_if(env->begin(), env->end(),
                            [&](const std::string& e) { return e.rfind(prefix, 0) == 0; }),
             env->end());
}

RunResult RunInChildWith(const std::function<int()>& body, const std::string& input, Input mode) {
  RunResult r;
  std::string inPath = MakeTempFile("in");
  std::string outPath = MakeTempFile("out"), errPath = MakeTempFile("err");
  WriteFile(inPath, input);
  // Text still buffered would be copied into the child by the fork and then written to its capture
  // file by the flush after body().
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int in = open(inPath.c_str(), O_RDONLY);
    dup2(in, 0);
    close(in);
    RedirectTo(outPath, 1);
    RedirectTo(errPath, 2);
    // Closed only after the redirections, since an earlier close would let one of their opens take
    // descriptor 0.
    if (mode == Input::kClosed) close(0);
    int code = body();
    fflush(nullptr);
    // _exit skips the test process's exit handlers and flushes nothing, hence the explicit flush.
    // Only the low 8 bits of code survive: 256 arrives as 0.
    _exit(code);
  }
  Reap(pid, &r);
  unlink(inPath.c_str());
  Collect(outPath, errPath, &r);
  return r;
}

CaptureOutput::CaptureOutput() : out_path_(MakeTempFile("out")), err_path_(MakeTempFile("err")) {
  // Sends text buffered so far to the real output before the switch; Stop() flushes likewise so
  // that captured text reaches the files before the descriptors go back.
  fflush(nullptr);
  // The saved descriptors stay clear of the low numbers, so that a test can
  // close standard input and watch the code under test get descriptor 0.
  saved_out_ = fcntl(1, F_DUPFD_CLOEXEC, 10);
  saved_err_ = fcntl(2, F_DUPFD_CLOEXEC, 10);
  RedirectTo(out_path_, 1);
  RedirectTo(err_path_, 2);
}

void CaptureOutput::Stop() {
  // The destructor calls this again after an explicit Stop(), when the saved descriptors are
  // already closed.
  if (stopped_) return;
  stopped_ = true;
  fflush(nullptr);
  dup2(saved_out_, 1);
  dup2(saved_err_, 2);
  close(saved_out_);
  close(saved_err_);
  RunResult r;
  Collect(out_path_, err_path_, &r);
  out = r.out;
  err = r.err;
}

CaptureOutput::~CaptureOutput() { Stop(); }

void CaptureStdio(const std::function<void()>& fn, std::string* out, std::string* err) {
  // If fn throws, the destructor still restores the descriptors, and *out and *err stay untouched.
  CaptureOutput capture;
  fn();
  capture.Stop();
  *out = capture.out;
  *err = capture.err;
}

// --- tmpfs (root only) -----------------------------------------------------------

bool MountTmpfs(const std::string& dir, const std::string& options, std::string* why) {
  if (geteuid() != 0) {
    *why = "mounting a tmpfs needs root";
    return false;
  }
  unsigned long flags = 0;
  std::string data;
  // "noexec" is a mount flag, not a tmpfs option.
  size_t start = 0;
  // "size=4096,noexec" leaves data as "size=4096" and sets MS_NOEXEC. Start may equal the size
  // after a trailing comma, which yields an empty option that is skipped.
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
  // A plain unmount fails while something still uses the mount; the lazy detach then takes it out
  // of the tree at once.
  if (umount(dir.c_str()) != 0) umount2(dir.c_str(), MNT_DETACH);
}

TmpfsMount::TmpfsMount(const std::string& where, size_t bytes) : dir(where) {
  mounted = MountTmpfs(dir, "size=" + std::to_string(bytes), &error);
}

TmpfsMount::~TmpfsMount() {
  // Without this check a failed mount would lead to detaching something this object never mounted.
  if (mounted) {
    EXPECT_EQ(umount2(dir.c_str(), MNT_DETACH), 0) << dir;
  }
}

// --- Starts with descriptors closed ----------------------------------------------

RunResult RunProgramWith(const std::string& exe, const std::vector<std::string>& argv,
                         const std::vector<std::string>& env, const std::string& cwd,
                         const SpawnOptions& options) {
  RunResult r;
  std::string outPath = MakeTempFile("out"), errPath = MakeTempFile("err");
  std::vector<char*> av = CStrings(argv), ev = CStrings(env);
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    int out = open(outPath.c_str(), O_WRONLY | O_TRUNC);
    int err = open(errPath.c_str(), O_WRONLY | O_TRUNC);
    if (in < 0 || out < 0 || err < 0) _exit(125);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // An open may itself have landed on 0, 1 or 2 if that number was free, so only higher ones are
    // closed.
    for (int fd : {in, out, err})
      if (fd > 2) close(fd);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    if (options.beforeExec) options.beforeExec();
    // Closed last, so that beforeExec still has its standard descriptors and nothing it opens can
    // take a number meant to be missing.
    for (int fd : options.closed) close(fd);
    execve(exe.c_str(), av.data(), ev.data());
    _exit(127);
  }
  Reap(pid, &r);
  Collect(outPath, errPath, &r);
  return r;
}

}  // namespace qvtest
