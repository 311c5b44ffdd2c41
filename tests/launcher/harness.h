// Shared helpers for the tests that run the built launcher: temporary
// directories, files, ZIP fixtures made with zlib, packing with the project's
// qvpack, and running a program with a chosen environment and directory
// while capturing everything it writes.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qvtest {

// A fresh directory under $TMPDIR (or /tmp); the physical path, so that it
// can be compared with what the launcher computes.
std::string MakeTempDir();
void RemoveTree(const std::string& path);

void WriteFile(const std::string& path, const std::string& data, unsigned mode = 0644);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);  // without following a final link
bool IsDir(const std::string& path);
unsigned ModeOf(const std::string& path);
void MakeDir(const std::string& path);
void CopyFileTo(const std::string& from, const std::string& to, unsigned mode);
// Names in a directory, sorted, without "." and "..".
std::vector<std::string> ListDir(const std::string& path);

struct ZipMember {
  std::string name;
  std::string data;
  bool deflate = false;
};
// A ZIP archive written with zlib; a name ending in '/' is a directory entry.
void WriteZip(const std::string& path, const std::vector<ZipMember>& members);

struct RunResult {
  bool exited = false;  // ended by exit (status valid) rather than a signal
  int status = -1;
  int signal = 0;
  std::string out, err;
};
// Runs exe with argv (argv[0] included) and exactly the environment env, in
// cwd, with standard input from /dev/null.
RunResult RunProgram(const std::string& exe, const std::vector<std::string>& argv,
              const std::vector<std::string>& env, const std::string& cwd);

// A minimal environment for launcher runs: PATH, and TMP pointing at tmp.
std::vector<std::string> LauncherEnv(const std::string& tmp);
// Replaces or adds NAME=value.
void SetEnv(std::vector<std::string>* env, const std::string& name, const std::string& value);
void UnsetEnv(std::vector<std::string>* env, const std::string& name);

// Runs the project's packaging tool; fails the test when it fails.
void Qvpack(const std::vector<std::string>& args);

// The line the host check prints on every run.
std::string GlibcLine();

// A tmpfs of `bytes` mounted on an existing directory for one test (root
// only); detached when the guard goes, also when the test stops early.
struct TmpfsMount {
  TmpfsMount(const std::string& dir, size_t bytes);
  ~TmpfsMount();
  bool mounted = false;
  std::string error;  // why it could not be mounted
  std::string dir;
};

}  // namespace qvtest

namespace qvtest {

// A launcher test's own world: root/inst holds the launcher (and in plain
// mode the archives), root/tmp is the TMP of the run, so the staging
// directory is root/tmp/kx001.tmp.
struct InstallSet {
  std::string root, inst, tmp;
  std::string exe;  // the launcher to start when not inst/setup.bin
  std::string Launcher() const { return exe.empty() ? inst + "/setup.bin" : exe; }
  std::string Staging() const { return tmp + "/kx001.tmp"; }
};
InstallSet MakeInstallSet();

// The demo setup program, the runtime library, a support library and two
// product files, as four archives in dir (names f0_001 to f0_004); returns
// their paths in directory order.
std::vector<std::string> WriteStandardArchives(const std::string& dir);
// The plain launcher image as set.Launcher().
void InstallPlainLauncher(const InstallSet& set);
// A big-mode launcher made by qvpack from the given member files.
void InstallBigLauncher(const InstallSet& set, const std::vector<std::string>& members,
                        const std::vector<std::string>& extra_qvpack_args = {});

// Runs the set's launcher in its inst directory (or cwd) with the given
// arguments after argv[0] (the launcher's absolute path) and the minimal
// environment plus `env`.
RunResult RunLauncher(const InstallSet& set, const std::vector<std::string>& args,
                      const std::vector<std::string>& env = {}, const std::string& cwd = "");

// What the demo setup program prints about a staged file.
std::string StagedLine(const std::string& name, const std::string& what);
std::string DemoSetupSize();

}  // namespace qvtest
