/*
 * Runs a program in a forked child and hands back its exit state and output. Output goes to
 * temporary files, not pipes, so a large amount cannot block the child while the parent waits. The
 * files are read once the child has ended, then removed.
 */
#include "tests/launcher/spawn_support.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace qvtest {

namespace {

// The pointers lead into the strings of `list`, which must stay alive and unchanged until execve;
// the closing null ends the array.
std::vector<char*> Pointers(const std::vector<std::string>& list) {
  std::vector<char*> out;
  for (const std::string& s : list) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

RunResult RunProgramWith(const std::string& exe, const std::vector<std::string>& argv,
                         const std::vector<std::string>& env, const std::string& cwd,
                         const SpawnOptions& options) {
  RunResult r;
  std::string outPath = MakeTempFile("out"), errPath = MakeTempFile("err");
  std::vector<char*> av = Pointers(argv), ev = Pointers(env);
  // Leaves no pending stdio output for the child to inherit and write a second time.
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
    for (int fd : {in, out, err})
      if (fd > 2) close(fd);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    if (options.beforeExec) options.beforeExec();
    // Comes after the redirection, which would fill these numbers again; with {1}, r.out stays
    // empty.
    for (int fd : options.closed) close(fd);
    execve(exe.c_str(), av.data(), ev.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.exited = WIFEXITED(status);
  // Setup failures look like ordinary exits: 125 open, 126 chdir, 127 execve.
  r.status = r.exited ? WEXITSTATUS(status) : -1;
  r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  r.out = ReadFile(outPath);
  r.err = ReadFile(errPath);
  unlink(outPath.c_str());
  unlink(errPath.c_str());
  return r;
}

}  // namespace qvtest
