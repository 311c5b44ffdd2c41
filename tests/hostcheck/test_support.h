// Helpers for tests that run code in a child process and compare what it
// wrote and how it ended, and for private temporary directories.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace testsupport {

// A fresh directory under $TMPDIR (or /tmp), removed with RemoveTree.
inline std::string MakeTempDir() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/qvtest.XXXXXX";
  if (!mkdtemp(pattern.data())) {
    perror("mkdtemp");
    abort();
  }
  return pattern;
}

inline void RemoveTree(const std::string& path) {
  if (path.empty()) return;
  std::string command = "rm -rf '" + path + "'";
  if (system(command.c_str()) != 0) fprintf(stderr, "could not remove %s\n", path.c_str());
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

struct ChildResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;  // everything written to standard output
  std::string err;  // everything written to standard error
};

enum class Input { kText, kClosed };

// Runs body in a forked child whose standard input holds `input` (or is
// closed), and collects its output. A body that returns ends the child with
// status 0, after stdio has been flushed as at any exit.
inline ChildResult RunInChild(const std::function<void()>& body, const std::string& input = "",
                              Input mode = Input::kText) {
  std::string dir = MakeTempDir();
  std::string inPath = dir + "/in", outPath = dir + "/out", errPath = dir + "/err";
  WriteFile(inPath, input);
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int in = open(inPath.c_str(), O_RDONLY);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    close(in);
    close(out);
    close(err);
    if (mode == Input::kClosed) close(0);
    body();
    exit(0);
  }
  ChildResult result;
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = ReadFile(outPath);
  result.err = ReadFile(errPath);
  RemoveTree(dir);
  return result;
}

}  // namespace testsupport
