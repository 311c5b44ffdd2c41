#include "tests/launcher/harness.h"

#include <fcntl.h>
#include <ftw.h>
#include <gnu/libc-version.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>

namespace qvtest {

std::string MakeTempDir() {
  const char* base = getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/qvrun.XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) {
    ADD_FAILURE() << "mkdtemp failed";
    return "/nonexistent";
  }
  char* real = realpath(buf.data(), nullptr);
  std::string out = real ? real : buf.data();
  free(real);
  return out;
}

namespace {
int RemoveOne(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

void PutLe16(std::string& s, unsigned v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>((v >> 8) & 0xff));
}
void PutLe32(std::string& s, unsigned long v) {
  PutLe16(s, v & 0xffff);
  PutLe16(s, (v >> 16) & 0xffff);
}

std::string RawDeflate(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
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
}  // namespace

void RemoveTree(const std::string& path) {
  if (path.empty() || path == "/") return;
  nftw(path.c_str(), RemoveOne, 32, FTW_DEPTH | FTW_PHYS);
}

void WriteFile(const std::string& path, const std::string& data, unsigned mode) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  fwrite(data.data(), 1, data.size(), f);
  fclose(f);
  chmod(path.c_str(), mode);
}

std::string ReadFile(const std::string& path) {
  std::string text;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return "<missing " + path + ">";
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  fclose(f);
  return text;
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

void MakeDir(const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path; }

void CopyFileTo(const std::string& from, const std::string& to, unsigned mode) {
  WriteFile(to, ReadFile(from), mode);
}

std::vector<std::string> ListDir(const std::string& path) {
  std::vector<std::string> names;
  DIR* d = opendir(path.c_str());
  if (!d) return names;
  while (struct dirent* e = readdir(d))
    if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

void WriteZip(const std::string& path, const std::vector<ZipMember>& members) {
  std::string local, central;
  // Fixed DOS time stamp: 2020-01-01 12:00:00.
  const unsigned dosTime = (12 << 11), dosDate = ((2020 - 1980) << 9) | (1 << 5) | 1;
  for (const ZipMember& m : members) {
    bool isDir = !m.name.empty() && m.name.back() == '/';
    std::string body = m.deflate ? RawDeflate(m.data) : m.data;
    unsigned long crc = crc32(0, reinterpret_cast<const Bytef*>(m.data.data()),
                              static_cast<uInt>(m.data.size()));
    unsigned method = m.deflate ? 8 : 0;
    unsigned long offset = local.size();
    std::string common;
    PutLe16(common, 20);  // version needed
    PutLe16(common, 0);   // flags
    PutLe16(common, method);
    PutLe16(common, dosTime);
    PutLe16(common, dosDate);
    PutLe32(common, crc);
    PutLe32(common, body.size());
    PutLe32(common, m.data.size());
    PutLe16(common, static_cast<unsigned>(m.name.size()));
    PutLe16(common, 0);  // extra length
    local += std::string("PK\3\4", 4) + common + m.name + body;
    central += std::string("PK\1\2", 4);
    PutLe16(central, 0x0314);  // made by: Unix, 2.0
    central += common;
    PutLe16(central, 0);  // comment length
    PutLe16(central, 0);  // disk
    PutLe16(central, 0);  // internal attributes
    PutLe32(central, static_cast<unsigned long>(isDir ? 040755 : 0100755) << 16);
    PutLe32(central, offset);
    central += m.name;
  }
  std::string end("PK\5\6", 4);
  PutLe16(end, 0);
  PutLe16(end, 0);
  PutLe16(end, static_cast<unsigned>(members.size()));
  PutLe16(end, static_cast<unsigned>(members.size()));
  PutLe32(end, central.size());
  PutLe32(end, local.size());
  PutLe16(end, 0);
  WriteFile(path, local + central + end);
}

RunResult RunProgram(const std::string& exe, const std::vector<std::string>& argv,
              const std::vector<std::string>& env, const std::string& cwd) {
  RunResult r;
  const char* base = getenv("TMPDIR");
  std::string dir = base && *base ? base : "/tmp";
  std::string outTempl = dir + "/qvrun-out.XXXXXX", errTempl = dir + "/qvrun-err.XXXXXX";
  std::vector<char> outName(outTempl.begin(), outTempl.end()), errName(errTempl.begin(), errTempl.end());
  outName.push_back('\0');
  errName.push_back('\0');
  int outFd = mkstemp(outName.data()), errFd = mkstemp(errName.data());
  std::vector<char*> av, ev;
  for (const std::string& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  for (const std::string& e : env) ev.push_back(const_cast<char*>(e.c_str()));
  ev.push_back(nullptr);
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(outFd, 1);
    dup2(errFd, 2);
    if (chdir(cwd.c_str()) != 0) _exit(127);
    execve(exe.c_str(), av.data(), ev.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  r.exited = WIFEXITED(status);
  r.status = r.exited ? WEXITSTATUS(status) : -1;
  r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  close(outFd);
  close(errFd);
  r.out = ReadFile(outName.data());
  r.err = ReadFile(errName.data());
  unlink(outName.data());
  unlink(errName.data());
  return r;
}

std::vector<std::string> LauncherEnv(const std::string& tmp) {
  std::vector<std::string> env = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "TMP=" + tmp};
  // Sanitizer settings must reach the programs of a sanitizer build.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
    if (const char* v = getenv(name)) env.push_back(std::string(name) + "=" + v);
  return env;
}

void SetEnv(std::vector<std::string>* env, const std::string& name, const std::string& value) {
  UnsetEnv(env, name);
  env->push_back(name + "=" + value);
}

void UnsetEnv(std::vector<std::string>* env, const std::string& name) {
  std::string prefix = name + "=";
  env->erase(std::remove_if(env->begin(), env->end(),
                            [&](const std::string& e) { return e.rfind(prefix, 0) == 0; }),
             env->end());
}

void Qvpack(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"qvpack"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = RunProgram(QVPACK_BIN, argv, {"PATH=/usr/bin:/bin"}, "/");
  ASSERT_TRUE(r.exited && r.status == 0) << "qvpack failed: " << r.err;
}

TmpfsMount::TmpfsMount(const std::string& where, size_t bytes) : dir(where) {
  if (geteuid() != 0) {
    error = "mounting a tmpfs needs root";
    return;
  }
  std::string opts = "size=" + std::to_string(bytes);
  mounted = mount("qvtest", dir.c_str(), "tmpfs", 0, opts.c_str()) == 0;
  if (!mounted) error = std::string("cannot mount a tmpfs here: ") + strerror(errno);
}

TmpfsMount::~TmpfsMount() {
  if (mounted) {
    EXPECT_EQ(umount2(dir.c_str(), MNT_DETACH), 0) << dir;
  }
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
  std::vector<std::string> fullEnv = LauncherEnv(set.tmp);
  for (const std::string& e : env) {
    size_t eq = e.find('=');
    SetEnv(&fullEnv, e.substr(0, eq), e.substr(eq + 1));
  }
  return RunProgram(set.Launcher(), argv, fullEnv, cwd.empty() ? set.inst : cwd);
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
