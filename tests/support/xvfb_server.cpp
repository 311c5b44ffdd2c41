
/*
 * Runs a private X server for tests. StartXvfb walks through candidate display numbers, passes
 * over those that look taken, and has TryDisplay fork Xvfb and wait on a pipe for the number it
 * reports. The first match fills the XvfbServer, whose pid StopXvfb later uses to end and reap the
 * process. XvfbUnavailableReason can be asked beforehand; an empty string means that program and
 * fonts were found.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tests/support/test_support.h"

namespace qvtest {

const char* MiscFontDir() { return QV_X_MISC_FONT_DIR; }

static bool OnPath(const char* program) {
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

std::string XvfbUnavailableReason() {
  if (!OnPath("Xvfb")) return "Xvfb is not installed (package xvfb)";
  std::string font = std::string(MiscFontDir()) + "/fonts.dir";
  if (access(font.c_str(), R_OK) != 0) return "no X misc fonts in " + std::string(MiscFontDir());
  return "";
}

static bool DisplayLooksTaken(int number) {
  struct stat info;
  std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
  std::string lock = "/tmp/.X" + std::to_string(number) + "-lock";
  return stat(socket.c_str(), &info) == 0 || stat(lock.c_str(), &info) == 0;
}

// Xvfb writes the display number to -displayfd once it accepts connections;
// if it gives up (display taken after all), the pipe closes empty.
static bool TryDisplay(XvfbServer* server, int number, const std::string& fontPath) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  // The write end stays inheritable, because Xvfb must still hold it after exec.
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    std::string name = ":" + std::to_string(number);
    std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", name.c_str(), "-displayfd", fd.c_str(), "-noreset", "-nolisten",
           "tcp", "-fp", fontPath.c_str(), "-screen", "0", "640x480x24", (char*)nullptr);
    // Reached when exec fails; the pipe then closes empty and the parent sees a failed try.
    _exit(127);
  }
  // While the parent held this end, the read below would never see end of file.
  close(fds[1]);
  std::string reported;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') reported += c;
  close(fds[0]);
  if (reported != std::to_string(number)) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return false;
  }
  server->pid = pid;
  server->name = ":" + reported;
  return true;
}

bool StartXvfb(XvfbServer* server, const std::string& fontPath) {
  srand(static_cast<unsigned>(getpid()) * 2654435761u ^ static_cast<unsigned>(time(nullptr)));
  int base = 100 + rand() % 30000;
  for (int attempt = 0; attempt < 60; attempt++) {
    // Base 100 tries 100, 107, 114 and so on up to 513.
    int number = base + attempt * 7;
    if (DisplayLooksTaken(number)) continue;
    if (TryDisplay(server, number, fontPath)) return true;
  }
  return false;
}

void StopXvfb(XvfbServer* server) {
  // kill() takes 0 and -1 as groups of processes, so they must not reach it.
  if (server->pid <= 0) return;
  kill(server->pid, SIGTERM);
  waitpid(server->pid, nullptr, 0);
  server->pid = -1;
}

}  // namespace qvtest
