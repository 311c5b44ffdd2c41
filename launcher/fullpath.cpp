// The launcher's absolute path, found without asking the system for the
// current directory: the walk climbs from the starting directory to the root
// and identifies every directory in its parent by device and inode, so the
// directory part comes out physical while the file name stays as given.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "common/common.h"
#include "launcher/launcher.h"

namespace {

constexpr size_t kNameListSize = 4096;
constexpr long kDefaultPathMax = 4096;

struct DirId {
  dev_t dev;
  ino_t ino;
};

bool SameDir(const DirId& a, const DirId& b) { return a.dev == b.dev && a.ino == b.ino; }

bool StatDir(const char* path, DirId* id) {
  struct stat st;
  if (stat(path, &st) != 0) return false;
  id->dev = st.st_dev;
  id->ino = st.st_ino;
  return true;
}

// Appends text; false when it does not fit whole, so that a cut buffer is
// never mistaken for a complete path.
bool AppendWhole(char* dst, size_t size, const char* text) {
  size_t have = strlen(dst);
  if (have + strlen(text) >= size) return false;
  AppendBounded(dst, size, text);
  return true;
}

// Reads the listing until an entry carries the directory's inode number in
// the entry itself; no stat per entry.
bool ScanByInode(DIR* dir, const DirId& cur, char* name, size_t nameSize) {
  while (struct dirent* e = readdir(dir)) {
    if (e->d_ino != cur.ino) continue;
    CopyBounded(name, nameSize, e->d_name);
    return true;
  }
  return false;
}

// Looks at the entries one by one with stat: a mount point shows the inode
// of the directory mounted on in the listing, and so do a bind mount on the
// same device and some overlays.
bool ScanByStat(DIR* dir, const char* walk, const DirId& cur, char* name, size_t nameSize) {
  size_t candSize = strlen(walk) + kNameListSize;
  char* cand = static_cast<char*>(malloc(candSize));
  if (!cand) return false;
  bool found = false;
  while (struct dirent* e = readdir(dir)) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    FormatBounded(cand, candSize, "%s/%s", walk, e->d_name);
    DirId id;
    if (!StatDir(cand, &id) || !SameDir(id, cur)) continue;
    CopyBounded(name, nameSize, e->d_name);
    found = true;
    break;
  }
  free(cand);
  return found;
}

// Finds the name under which the directory `cur` appears in the directory
// listed by `parent` (the walking path) and appends it with '/' to `names`.
// On the same device the entries' own inode numbers are tried first; when
// none matches, the entries are compared by stat before giving up.
bool FindNameInParent(const char* walk, const DirId& cur, const DirId& parent, char* names) {
  DIR* dir = opendir(walk);
  if (!dir) return false;
  char name[kNameListSize];
  bool found = cur.dev == parent.dev && ScanByInode(dir, cur, name, sizeof name);
  if (!found) {
    rewinddir(dir);
    found = ScanByStat(dir, walk, cur, name, sizeof name);
  }
  closedir(dir);
  return found && AppendWhole(names, kNameListSize, name) && AppendWhole(names, kNameListSize, "/");
}

// Splits path into the starting directory (into `start`) and the trailing
// name (appended with '/' to `names`). False when the path cannot be used.
bool SplitPath(const char* path, char* start, size_t startSize, char* names) {
  size_t len = strlen(path);
  struct stat st;
  if (len > 0 && path[len - 1] != '/' && stat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
    if (len >= startSize) return false;
    CopyBounded(start, startSize, path);
    return true;
  }
  const char* slash = strrchr(path, '/');
  const char* trailing = slash ? slash + 1 : path;
  if (!slash) {
    CopyBounded(start, startSize, ".");
  } else {
    size_t dirLen = static_cast<size_t>(slash - path);
    if (dirLen >= startSize) return false;
    CopyBoundedN(start, startSize, path, dirLen);
  }
  if (!AppendWhole(names, kNameListSize, trailing) || !AppendWhole(names, kNameListSize, "/"))
    return false;
  if (start[0] == '\0') return true;  // '/name': the root directory
  return stat(start, &st) == 0 && S_ISDIR(st.st_mode);
}

// Writes the parts of the innermost-first name list in reverse order.
bool ReverseNames(const char* names, char* out, unsigned outSize) {
  size_t len = strlen(names);
  if (len == 0) {
    // The starting directory was the root itself.
    if (outSize < 2) return false;
    CopyBounded(out, outSize, "/");
    return true;
  }
  if (len >= outSize) return false;
  // Part k of the list ends at the k-th '/'; the output places the parts
  // last-first with '/' between them, so it has exactly the list's length.
  size_t pos = 0;
  size_t end = len;
  while (end > 0) {
    size_t begin = end - 1;
    while (begin > 0 && names[begin - 1] != '/') --begin;
    // names[begin, end - 1) is one part; names[end - 1] is its '/'.
    size_t part = end - 1 - begin;
    FormatBounded(out + pos, outSize - pos, "/%.*s", static_cast<int>(part), names + begin);
    pos += part + 1;
    end = begin;
  }
  return true;
}

}  // namespace

int __getFullPath(const char* path, char* out, unsigned outSize) {
  if (!path || !*path || !out || outSize == 0) return 0;
  char names[kNameListSize] = "";
  long pathMax = kDefaultPathMax;
  char* start = static_cast<char*>(malloc(kNameListSize + strlen(path) + 1));
  if (!start) return 0;
  bool ok = SplitPath(path, start, kNameListSize + strlen(path) + 1, names);
  if (ok) {
    long reported = pathconf(start[0] ? start : "/", _PC_PATH_MAX);
    if (reported > 0) pathMax = reported;
  }
  size_t walkSize = static_cast<size_t>(pathMax) + 1;
  char* walk = ok ? static_cast<char*>(malloc(walkSize)) : nullptr;
  DirId root, cur, parent;
  ok = walk && StatDir("/", &root);
  if (ok) {
    walk[0] = '\0';
    ok = AppendWhole(walk, walkSize, start) && AppendWhole(walk, walkSize, "/.") &&
         StatDir(walk, &cur) && AppendWhole(walk, walkSize, ".");
  }
  while (ok && !SameDir(cur, root)) {
    ok = StatDir(walk, &parent) && FindNameInParent(walk, cur, parent, names);
    cur = parent;
    // A directory nested deeper than the walking path allows ends the walk
    // instead of climbing from a cut path.
    if (ok && !SameDir(cur, root)) ok = AppendWhole(walk, walkSize, "/..");
  }
  if (ok) ok = ReverseNames(names, out, outSize);
  free(walk);
  free(start);
  return ok ? 1 : 0;
}
