/*
 * Builds the surroundings for launcher tests: ZIP archives, an installation set in a temporary
 * directory, a plain or packed launcher in it, and a run of that launcher. A test makes the set
 * first, since the install and run helpers take their paths from it, then installs a launcher,
 * then runs it. The set's root is the caller's to remove.
 */
#include "tests/launcher/harness.h"

#include <gnu/libc-version.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

namespace qvtest {

void WriteZip(const std::string& path, const std::vector<ZipMember>& members) {
  std::vector<ZipEntry> entries;
  for (const ZipMember& m : members) {
    // The empty check comes first because back() on an empty string is undefined.
    bool isDir = !m.name.empty() && m.name.back() == '/';
    ZipEntry e = m.deflate ? DeflatedEntry(m.name, m.data) : StoredEntry(m.name, m.data);
    // The upper 16 bits of the ZIP attributes hold the Unix mode, so "docs/" gets 040755
    // (directory) and "setup" 0100755 (regular file, executable).
    e.external_attributes = static_cast<uint32_t>(isDir ? 040755 : 0100755) << 16;
    entries.push_back(e);
  }
  WriteFile(path, BuildZip(entries));
}

std::vector<std::string> LauncherEnv(const std::string& tmp, const std::vector<std::string>& extra) {
  // Starts from a fixed list, so a DISPLAY or LD_LIBRARY_PATH of the test process is not in it
  // unless extra names it.
  std::vector<std::string> env = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "TMP=" + tmp};
  // Sanitizer settings must reach the programs of a sanitizer build.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
    if (const char* v = getenv(name)) env.push_back(std::string(name) + "=" + v);
  // Applied last, so that an entry can also replace TMP or a sanitizer setting.
  for (const std::string& e : extra) {
    size_t eq = e.find('=');
    // Splits at the first '=' only: "A=b=c" sets A to "b=c". An entry must contain one.
    SetEnv(&env, e.substr(0, eq), e.substr(eq + 1));
  }
  return env;
}

void Qvpack(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"qvpack"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = RunProgram(QVPACK_BIN, argv, {"PATH=/usr/bin:/bin"}, "/");
  // A failed ASSERT leaves only this function; the caller goes on.
  ASSERT_TRUE(r.exited && r.status == 0) << "qvpack failed: " << r.err;
}

std::string GlibcLine() { return std::string("glibc version: ") + gnu_get_libc_version() + "\n"; }

}  // namespace qvtest

namespace qvtest {

InstallSet MakeInstallSet() {
  InstallSet set;
  set.root = MakeTempDir();
  set.inst = set.root + "/inst";
  set.tmp = set.root + "/tmp";
  MakeDir(set.inst);
  MakeDir(set.tmp);
  return set;
}

std::vector<std::string> WriteStandardArchives(const std::string& dir) {
  std::vector<std::string> paths = {dir + "/f0_001", dir + "/f0_002", dir + "/f0_003",
                                    dir + "/f0_004"};
  WriteZip(paths[0], {{"libkor.so.3.1.0", "runtime library stand-in\n"}});
  WriteZip(paths[1], {{"libgcc_s.so.1", "support library stand-in\n"}});
  // Deflated, while the two libraries are stored, so a run meets both methods.
  WriteZip(paths[2], {{"setup", ReadFile(DEMO_SETUP_BIN), true}});
  WriteZip(paths[3], {{"README.txt", "Demo product.\n"},
                      {"docs/", ""},
                      {"docs/about.txt", std::string(3000, 'a') + "\n", true}});
  return paths;
}

void InstallPlainLauncher(const InstallSet& set) {
  CopyFileTo(SETUP_BIN, set.Launcher(), 0755);
}

void InstallBigLauncher(const InstallSet& set, const std::vector<std::string>& members,
                        const std::vector<std::string>& extra_qvpack_args) {
  std::vector<std::string> args = {"big", "--image", SETUP_BIN, "-o", set.Launcher()};
  args.insert(args.end(), extra_qvpack_args.begin(), extra_qvpack_args.end());
  args.insert(args.end(), members.begin(), members.end());
  Qvpack(args);
  chmod(set.Launcher().c_str(), 0755);
}

RunResult RunLauncher(const InstallSet& set, const std::vector<std::string>& args,
                      const std::vector<std::string>& env, const std::string& cwd) {
  std::vector<std::string> argv = {set.Launcher()};
  argv.insert(argv.end(), args.begin(), args.end());
  // An empty cwd means the set's inst directory.
  return RunProgram(set.Launcher(), argv, LauncherEnv(set.tmp, env), cwd.empty() ? set.inst : cwd);
}

std::string DemoSetupSize() {
  struct stat st;
  stat(DEMO_SETUP_BIN, &st);
  return std::to_string(st.st_size);
}

std::string StagedLine(const std::string& name, const std::string& what) {
  return "setup: staged " + name + " (" + what + ")\n";
}

}  // namespace qvtest
