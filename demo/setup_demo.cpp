// The demo installation set's setup program. It stands in for the product's
// real setup program: it shows everything the launcher handed it and copies
// the staged product files into an install directory, so that a run of the
// demo installer, and the tests, can see exactly what the launcher did.
//
// Install directory: "--install-dir DIR", or a line "InstallDir=DIR" in the
// response file named by "-r:FILE", "-rsp1:FILE" or "-rsp2:FILE". Without
// one, nothing is copied.
// Exit status: "--exit N" or QV_DEMO_EXIT=N; QV_DEMO_KILL=1 makes it end by
// SIGKILL instead.
#include <dirent.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Files that the launcher makes for the setup program; they are not part of
// the product.
const char* const kLauncherFiles[] = {"setup", "setup.ini", "zebrc"};

struct Options {
  std::string installDir;
  int exitStatus = 0;
};

std::string ReadFile(const std::string& path, bool* ok) {
  std::string text;
  FILE* f = fopen(path.c_str(), "rb");
  *ok = f != nullptr;
  if (!f) return text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  fclose(f);
  return text;
}

std::string InstallDirFromResponse(const std::string& path) {
  bool ok;
  std::string text = ReadFile(path, &ok);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("InstallDir=", 0) == 0) return line.substr(11);
    pos = end + 1;
  }
  return {};
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  if (const char* e = getenv("QV_DEMO_EXIT")) o.exitStatus = atoi(e);
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (!strcmp(a, "--install-dir") && i + 1 < argc) {
      o.installDir = argv[++i];
    } else if (!strcmp(a, "--exit") && i + 1 < argc) {
      o.exitStatus = atoi(argv[++i]);
    } else if (!strncasecmp(a, "-r:", 3)) {
      o.installDir = InstallDirFromResponse(a + 3);
    } else if ((!strncasecmp(a, "-rsp1:", 6) || !strncasecmp(a, "-rsp2:", 6))) {
      o.installDir = InstallDirFromResponse(a + 6);
    }
  }
  return o;
}

std::string OwnDirectory() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/'));
}

void ShowVariable(const char* name) {
  const char* v = getenv(name);
  printf("setup: %s=%s\n", name, v ? v : "(unset)");
}

void ShowFile(const std::string& dir, const char* name) {
  bool ok;
  std::string text = ReadFile(dir + "/" + name, &ok);
  if (!ok) {
    printf("setup: no %s\n", name);
    return;
  }
  printf("setup: --- %s (%zu bytes)\n%s\nsetup: --- end of %s\n", name, text.size(), text.c_str(),
         name);
}

// Staged entries below dir, relative names, sorted so that the listing
// does not depend on the directory's order.
void ListTree(const std::string& dir, const std::string& prefix, std::vector<std::string>* out) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string rel = prefix + name;
    out->push_back(rel);
    struct stat st;
    if (lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      ListTree(dir + "/" + name, rel + "/", out);
  }
  closedir(d);
}

std::string Describe(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return "?";
  char buf[4096];
  if (S_ISLNK(st.st_mode)) {
    ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    return "-> " + std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
  }
  if (S_ISDIR(st.st_mode)) return "dir";
  snprintf(buf, sizeof buf, "%lld bytes", static_cast<long long>(st.st_size));
  return buf;
}

bool IsLauncherFile(const std::string& rel) {
  for (const char* f : kLauncherFiles)
    if (rel == f) return true;
  return false;
}

bool CopyOne(const std::string& from, const std::string& to) {
  bool ok;
  std::string data = ReadFile(from, &ok);
  if (!ok) return false;
  FILE* f = fopen(to.c_str(), "wb");
  if (!f) return false;
  ok = fwrite(data.data(), 1, data.size(), f) == data.size();
  ok = fclose(f) == 0 && ok;
  struct stat st;
  if (ok && stat(from.c_str(), &st) == 0) chmod(to.c_str(), st.st_mode & 0777);
  return ok;
}

int Install(const std::string& staging, const std::vector<std::string>& entries,
            const std::string& target) {
  mkdir(target.c_str(), 0755);
  int copied = 0;
  for (const std::string& rel : entries) {
    if (IsLauncherFile(rel)) continue;
    std::string from = staging + "/" + rel, to = target + "/" + rel;
    struct stat st;
    if (lstat(from.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      mkdir(to.c_str(), 0755);
    } else if (S_ISREG(st.st_mode)) {
      if (!CopyOne(from, to)) {
        printf("setup: cannot install %s\n", rel.c_str());
        return -1;
      }
      ++copied;
    }
  }
  return copied;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = ParseOptions(argc, argv);
  for (int i = 0; i < argc; ++i) printf("setup: argv[%d]=%s\n", i, argv[i]);
  char cwd[4096];
  printf("setup: cwd=%s\n", getcwd(cwd, sizeof cwd) ? cwd : "?");
  ShowVariable("LD_LIBRARY_PATH");
  ShowVariable("KOR_PSPRINT");
  ShowVariable("KOR_FONTPATH_PRIVATE");
  std::string staging = OwnDirectory();
  printf("setup: staging=%s\n", staging.c_str());
  ShowFile(staging, "setup.ini");
  ShowFile(staging, "zebrc");
  std::vector<std::string> entries;
  ListTree(staging, "", &entries);
  std::sort(entries.begin(), entries.end());
  for (const std::string& rel : entries)
    printf("setup: staged %s (%s)\n", rel.c_str(), Describe(staging + "/" + rel).c_str());
  if (!o.installDir.empty()) {
    int copied = Install(staging, entries, o.installDir);
    if (copied < 0) return 2;
    printf("setup: installed %d files into %s\n", copied, o.installDir.c_str());
  }
  fflush(stdout);
  if (getenv("QV_DEMO_KILL")) raise(SIGKILL);
  return o.exitStatus;
}
