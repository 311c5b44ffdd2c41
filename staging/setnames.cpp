// What pass 1 learns about the whole set for a parallel pass 2: every
// archive with the names its listing gave, and whether those names let the
// archives be unpacked in any order. They do when no file of pass 2 is
// written twice, none stands where another archive needs a directory, none
// meets what is already staged (the libraries of pass 1, their version
// links, the patch list, the member copies of big mode), and every name is
// one whose output path is certain. Then no replace question can come up
// and no order can matter. Names are compared as the engine will write
// them and folded to lower case, so that a doubt counts as a collision.
#include <dirent.h>
#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "staging/set_check.h"
#include "staging/staging.h"
#include "unzip/unzip.h"

ListedSet gListedSet;

namespace {

// Appends len bytes and a NUL to the text; false when there is no memory.
bool AppendText(const char* s, size_t len, size_t* offset) {
  ListedSet& set = gListedSet;
  if (set.textUsed + len + 1 > set.textCapacity) {
    size_t capacity = std::max<size_t>(set.textCapacity * 2, set.textUsed + len + 1 + 4096);
    char* grown = static_cast<char*>(realloc(set.text, capacity));
    if (!grown) return false;
    set.text = grown;
    set.textCapacity = capacity;
  }
  memcpy(set.text + set.textUsed, s, len);
  set.text[set.textUsed + len] = '\0';
  *offset = set.textUsed;
  set.textUsed += len + 1;
  return true;
}

void GiveUp() {
  gListedSet.complete = false;
  gListedSet.listing = false;
}

}  // namespace

void ForgetListedSet() {
  free(gListedSet.archives);
  free(gListedSet.text);
  gListedSet = ListedSet{};
}

void KeepOnlyArchiveNames() {
  ListedSet& set = gListedSet;
  size_t size = 0;
  for (uint32_t i = 0; i < set.count; ++i) size += strlen(set.text + set.archives[i].name) + 1;
  char* text = static_cast<char*>(malloc(size ? size : 1));
  if (!text) return;
  size_t at = 0;
  for (uint32_t i = 0; i < set.count; ++i) {
    ListedArchive& a = set.archives[i];
    size_t length = strlen(set.text + a.name) + 1;
    memcpy(text + at, set.text + a.name, length);
    a.name = at;
    a.firstEntry = SIZE_MAX;
    at += length;
  }
  free(set.text);
  set.text = text;
  set.textUsed = set.textCapacity = size;
}

void BeginListedArchive(const char* archive) {
  ListedSet& set = gListedSet;
  if (gnJobs < 2) return;
  if (set.count == 0 && !set.listing) set.complete = true;
  if (!set.complete) return;
  if (set.count == set.archiveCapacity) {
    uint32_t capacity = set.archiveCapacity ? 2 * set.archiveCapacity : 64;
    void* grown = realloc(set.archives, capacity * sizeof(ListedArchive));
    if (!grown) return GiveUp();
    set.archives = static_cast<ListedArchive*>(grown);
    set.archiveCapacity = capacity;
  }
  ListedArchive& a = set.archives[set.count];
  a = ListedArchive{};
  if (!AppendText(archive, strlen(archive), &a.name)) return GiveUp();
  a.firstEntry = set.textUsed;
  set.listing = true;
}

void NoteListedName(const char* name, uint32_t size) {
  ListedSet& set = gListedSet;
  if (!set.listing) return;
  size_t offset;
  if (!AppendText(name, strlen(name), &offset)) return GiveUp();
  ++set.archives[set.count].entryCount;
  set.archives[set.count].listedBytes += size;
}

void EndListedArchive(bool kor_lib, bool unpack_lib) {
  ListedSet& set = gListedSet;
  if (!set.listing) return;
  set.listing = false;
  ListedArchive& a = set.archives[set.count++];
  a.korLib = kor_lib;
  a.unpackLib = unpack_lib;
  // A listing without a file leaves the library flags as the listing before
  // set them, and which listing that is differs between the passes.
  if (a.entryCount == 0) set.complete = false;
}

bool MappedName(const char* name, char* out, size_t size, bool* is_dir) {
  // The walk of the engine's name mapping: brackets and what they enclose
  // are dropped, '\' separates like '/', ';' ends the name, control bytes
  // go. A quoting control-V makes the path uncertain.
  std::string path;
  char closing = 0;
  for (const char* s = name; *s; ++s) {
    unsigned char c = static_cast<unsigned char>(*s);
    if (closing) {
      if (c == static_cast<unsigned char>(closing)) closing = 0;
    } else if (c == 0x16) {
      return false;
    } else if (c == '[') {
      closing = ']';
    } else if (c == '<') {
      closing = '>';
    } else if (c == '/' || c == '\\') {
      path += '/';
    } else if (c == ';') {
      break;
    } else if ((c >= 0x20 && c <= 0x7E) || (c >= 0x80 && c <= 0xFE)) {
      path += static_cast<char>(c);
    }
  }
  size_t length = strlen(name);
  *is_dir = length > 0 && name[length - 1] == '/';
  // The engine refuses a path from the root or with "..": no plan for it.
  if (!path.empty() && path[0] == '/') return false;
  std::string normal;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    start = end + 1;
    if (part == "..") return false;
    if (part.empty() || part == ".") {
      // "a//b" and "a/./b" name a/b; a file named "." or "" is no file.
      if (end == path.size() && !*is_dir) return false;
      continue;
    }
    if (!normal.empty()) normal += '/';
    normal += part;
  }
  if (normal.size() + 1 > size) return false;
  memcpy(out, normal.c_str(), normal.size() + 1);
  return true;
}

namespace {

// The names of the comparison are spans of the listed text (gListedSet):
// each entry's name is mapped there in place (a mapped name is never
// longer), the staged names are added behind, and a directory above a file
// is a shorter span of the file's path. Spans compare folded to lower case;
// directories are made with the names as they are.
enum KeyKind : uint8_t { kKeyDirectory, kKeyFile };
struct Key {
  uint32_t at, length;
  KeyKind kind;
};

struct Names {
  std::vector<Key> keys;
  std::vector<Key> dirs;  // the directories of pass 2
};

// An entry of pass 2, mapped at `at`: its file (or directory) and every
// directory above.
void AddEntry(Names* n, uint32_t at, bool is_dir) {
  const char* path = gListedSet.text + at;
  uint32_t length = static_cast<uint32_t>(strlen(path));
  for (uint32_t i = 0; i < length; ++i)
    if (path[i] == '/') {
      n->keys.push_back({at, i, kKeyDirectory});
      n->dirs.push_back({at, i, kKeyDirectory});
    }
  n->keys.push_back({at, length, is_dir ? kKeyDirectory : kKeyFile});
  if (is_dir) n->dirs.push_back({at, length, kKeyDirectory});
}

// Room for every key at once, from an upper bound of the separators, so
// that the vectors do not grow to twice what they hold.
void ReserveKeys(Names* n, const uint32_t* pass2, uint32_t count) {
  size_t entries = 0, separators = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const ListedArchive& a = gListedSet.archives[pass2[i]];
    entries += a.entryCount;
    const char* name = gListedSet.text + a.firstEntry;
    for (uint32_t e = 0; e < a.entryCount; ++e, ++name)
      for (; *name; ++name) separators += *name == '/' || *name == '\\';
  }
  // The staging directory holds pass 1's few files, and the member copies.
  n->keys.reserve(entries + separators + 256);
  n->dirs.reserve(entries + separators);
}

bool AddStaged(Names* n, const char* path, bool is_dir) {
  size_t at;
  if (!AppendText(path, strlen(path), &at) || at > UINT32_MAX) return false;
  n->keys.push_back({static_cast<uint32_t>(at), static_cast<uint32_t>(strlen(path)),
                     is_dir ? kKeyDirectory : kKeyFile});
  return true;
}

// Every entry of the staging directory below prefix, as it stands now.
bool ScanStaged(Names* n, const std::string& prefix, int depth) {
  // Pass 1 stages a handful of libraries; a deep tree is no plan's business.
  if (depth > 64) return false;
  DIR* dir = opendir(prefix.empty() ? "." : prefix.c_str());
  if (!dir) return false;
  bool ok = true;
  while (struct dirent* e = readdir(dir)) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    std::string path = prefix;
    if (!path.empty()) path += '/';
    path += e->d_name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      ok = false;
      break;
    }
    bool is_dir = S_ISDIR(st.st_mode);
    if (!AddStaged(n, path.c_str(), is_dir) || (is_dir && !ScanStaged(n, path, depth + 1))) {
      ok = false;
      break;
    }
  }
  closedir(dir);
  return ok;
}

int Compare(const Key& a, const Key& b, bool folded) {
  const char* t = gListedSet.text;
  uint32_t n = std::min(a.length, b.length);
  for (uint32_t i = 0; i < n; ++i) {
    char x = t[a.at + i], y = t[b.at + i];
    if (folded) {
      x = AsciiLower(x);
      y = AsciiLower(y);
    }
    if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y) ? -1 : 1;
  }
  return a.length < b.length ? -1 : a.length > b.length ? 1 : 0;
}

// True when two keys of the same folded name include a file: a name listed
// twice, or a file where a directory must go.
bool Collides(Names* n) {
  std::sort(n->keys.begin(), n->keys.end(), [](const Key& a, const Key& b) {
    int c = Compare(a, b, true);
    return c != 0 ? c < 0 : a.kind < b.kind;
  });
  for (size_t i = 1; i < n->keys.size(); ++i)
    if (n->keys[i].kind == kKeyFile && Compare(n->keys[i], n->keys[i - 1], true) == 0) return true;
  return false;
}

// True when two files of pass 2 in the staging directory itself want the
// same version link: the one the link pass meets first in the directory
// gets it, and that order can follow the order the files were made in.
bool LinksCollide(const Names& n) {
  std::vector<std::string> links;
  char name[FILNAMSIZ], link[kPathSize];
  for (const Key& k : n.keys) {
    const char* path = gListedSet.text + k.at;
    if (k.kind != kKeyFile || k.length != strlen(path) || strchr(path, '/')) continue;
    size_t i = 0;
    for (; path[i] && i + 1 < sizeof name; ++i) name[i] = AsciiLower(path[i]);
    name[i] = '\0';
    if (VersionLinkName(name, link, sizeof link)) links.push_back(link);
  }
  std::sort(links.begin(), links.end());
  return std::adjacent_find(links.begin(), links.end()) != links.end();
}

// Makes the directories of pass 2 beforehand, so that no two workers race to
// make the same one (the engine takes a directory that appeared between its
// look and its mkdir for a failure). The engine would make them alike: mode
// 0777 less the umask. Parents sort before their children.
bool MakeDirectories(Names* n) {
  std::sort(n->dirs.begin(), n->dirs.end(),
            [](const Key& a, const Key& b) { return Compare(a, b, false) < 0; });
  std::string path;
  for (size_t i = 0; i < n->dirs.size(); ++i) {
    const Key& d = n->dirs[i];
    if (i > 0 && Compare(d, n->dirs[i - 1], false) == 0) continue;
    path.assign(gListedSet.text + d.at, d.length);
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return false;
      continue;
    }
    if (mkdir(path.c_str(), 0777) != 0) return false;
  }
  return true;
}

}  // namespace

bool PlanParallelNames(ArchDirectory* record, const uint32_t* pass2, uint32_t count) {
  if (gListedSet.textUsed > UINT32_MAX) return false;
  Names names;
  ReserveKeys(&names, pass2, count);
  char path[FILNAMSIZ];  // a mapped name is never longer than the name
  for (uint32_t i = 0; i < count; ++i) {
    const ListedArchive& a = gListedSet.archives[pass2[i]];
    size_t at = a.firstEntry;
    for (uint32_t n = 0; n < a.entryCount; ++n) {
      char* name = gListedSet.text + at;
      size_t length = strlen(name);
      bool is_dir;
      if (!MappedName(name, path, sizeof path, &is_dir)) return false;
      // "./" stands for the staging directory itself.
      if (path[0] != '\0') {
        memcpy(name, path, strlen(path) + 1);
        AddEntry(&names, static_cast<uint32_t>(at), is_dir);
      }
      at += length + 1;
    }
  }
  if (!ScanStaged(&names, "", 0)) return false;
  // In big mode each member is copied into the staging directory by its name.
  if (record) {
    ArchEntry** list = ArchDirectory_GetRawList(record);
    for (uint32_t i = 0; i < ArchDirectory_GetCount(record); ++i)
      if (IsSetArchive(list[i]->pName) && !AddStaged(&names, list[i]->pName, false))
        return false;
  }
  return !Collides(&names) && !LinksCollide(names) && MakeDirectories(&names);
}
