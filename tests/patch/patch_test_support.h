// Helpers shared by the patch tests: private temporary directories, small
// files, and running a piece of code in a child process so that what it
// prints and what it puts into the environment can be checked without
// touching the test process.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

// A directory made with mkdtemp under $TMPDIR (or /tmp), removed with its
// contents when the object goes away.
struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path;
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);
void MakeDirs(const std::string& path);
// Sets access and modification time of a file.
void SetTimes(const std::string& path, time_t atime, time_t mtime);

struct ChildResult {
  int status;  // exit status, or -1 when the child did not exit normally
  std::string out;
  std::string err;
};

// Runs body in a forked child with standard output and standard error sent
// to files; the child ends with body's result as its exit status.
ChildResult RunInChild(const std::function<int()>& body);

// Copies a built stand-in library into dir under the given name.
void InstallLibrary(const std::string& library, const std::string& dir, const std::string& name);
