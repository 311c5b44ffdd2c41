// Wildcard matching of entry names and the mapping of entry names to the
// relative paths they are written to.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/common.h"
#include "unzip/internal.h"
#include "unzip/messages.h"
#include "unzip/unzip.h"

namespace {

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
char to_lower(char c) { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

// Reads one class item (a byte, possibly backslash-escaped) at *p.
// Returns false at a pattern end.
bool class_item(const char** p, signed char* out) {
  if (**p == '\\') ++*p;
  if (**p == '\0') return false;
  *out = static_cast<signed char>(*(*p)++);
  return true;
}

// *p stands at '['; on acceptance it is left at the class's ']'.
int match_class(const char** pp, signed char c) {
  const char* p = *pp + 1;
  bool negated = *p == '!' || *p == '^';
  if (negated) ++p;
  if (*p == ']') return 6;
  bool accepted = false;
  while (*p != ']') {
    signed char lo, hi;
    if (!class_item(&p, &lo)) return 6;
    hi = lo;
    if (*p == '-') {
      ++p;
      if (*p == '\0' || *p == ']') return 6;
      if (!class_item(&p, &hi)) return 6;
    }
    if ((lo <= c && c <= hi) || (hi <= c && c <= lo)) {
      accepted = true;
      break;
    }
  }
  if (negated) {
    if (accepted) return 4;
  } else {
    if (!accepted) return 4;
    while (*p != ']') {
      if (*p == '\\') ++p;
      if (*p == '\0') return 6;
      ++p;
    }
  }
  *pp = p;
  return 0;
}

}  // namespace

int match_recursive(const char* p, const char* t) {
  if (*p == '\0') return *t == '\0' ? 1 : 2;
  for (;;) {
    char pc = *p;
    if (*t == '\0') return pc == '*' && p[1] == '\0' ? 1 : 3;
    if (pc == '*') return match_after_star(p, t);
    if (pc == '[') {
      int r = match_class(&p, static_cast<signed char>(*t));
      if (r != 0) return r;
    } else if (pc != '?') {
      if (pInfo->lowercase_names) pc = to_lower(pc);
      if (pc != *t) return 5;
    }
    ++p;
    ++t;
    if (*p == '\0') return *t == '\0' ? 1 : 2;
  }
}

int match_after_star(const char* p, const char* t) {
  for (; *p == '*' || *p == '?'; ++p) {
    if (*p == '?') {
      if (*t == '\0') return 3;
      ++t;
    }
  }
  if (*p == '\0') return 1;
  char pc = *p;
  for (; *t != '\0'; ++t) {
    if (*t == pc || pc == '[') {
      int r = match_recursive(p, t);
      if (r == 1 || r == 3 || r == 6) return r;
    }
  }
  return 3;
}

int match(const char* name, const char* pattern) {
  return match_recursive(pattern, name) == 1 ? 1 : 0;
}

namespace {

// The entry name turned into the output path: the directories so far, each
// followed by "/", and the last component. Building it touches no file; the
// directories are checked and made afterwards, once the path has passed the
// refusal.
struct NameWalk {
  char* path;                 // directories so far, each followed by "/"
  size_t path_len;
  char component[FILNAMSIZ];  // the component in hand
  size_t component_len;
  // Which "/" of path end a directory: one quoted with control-V is a byte
  // of its component.
  bool separator[FILNAMSIZ + 2];
};

enum WalkResult { kWalkDone, kWalkStopped2, kWalkFailed3 };

bool keeps_byte(unsigned char c) { return (c >= 0x20 && c <= 0x7E) || (c >= 0x80 && c <= 0xFE); }

void append_component(NameWalk* w) {
  memcpy(w->path + w->path_len, w->component, w->component_len);
  memset(w->separator + w->path_len, 0, w->component_len);
  w->path_len += w->component_len;
  w->path[w->path_len] = '\0';
  w->component_len = 0;
}

void walk_name(NameWalk* w) {
  w->path_len = 0;
  w->path[0] = '\0';
  w->component_len = 0;
  bool quote = false;
  char closing = 0;
  for (const char* s = filename; *s; ++s) {
    char c = *s;
    if (quote) {
      w->component[w->component_len++] = c;
      quote = false;
    } else if (closing) {
      if (c == closing) closing = 0;
    } else if (c == 0x16) {
      quote = true;
    } else if (c == '[') {
      closing = ']';
    } else if (c == '<') {
      closing = '>';
    } else if (c == '/' || c == '\\') {
      if (jflag) {
        w->component_len = 0;
        continue;
      }
      append_component(w);
      w->separator[w->path_len] = true;
      w->path[w->path_len++] = '/';
      w->path[w->path_len] = '\0';
    } else if (c == ';') {
      break;
    } else if (keeps_byte(static_cast<unsigned char>(c))) {
      w->component[w->component_len++] = c;
    }
  }
  w->component[w->component_len] = '\0';
}

// An output path that starts at the root or climbs with ".." would leave the
// current directory. (A symbolic link on the way is refused where the
// directories are checked, below.)
bool path_escapes(const char* out) {
  if (out[0] == '/') return true;
  const char* start = out;
  for (const char* s = out;; ++s) {
    if (*s != '/' && *s != '\0') continue;
    if (s - start == 2 && start[0] == '.' && start[1] == '.') return true;
    if (*s == '\0') return false;
    start = s + 1;
  }
}

// --- Directories known in this call ----------------------------------------------
// The directories that this call made or found to be real directories (not
// links), by the relative paths the walk checked them under. Nothing in the
// engine turns a directory into something else (unlink cannot remove one),
// so the next entry that passes through one needs no status query for it.
// The table is bounded; when it fills up it starts empty again, which only
// costs queries. It serves only while a call runs: between calls the
// caller may change anything.
constexpr unsigned kDirSlots = 1024;              // a power of two, at most half used
constexpr size_t kDirTextSize = 64 * 1024;        // the paths, back to back
struct KnownDirs {
  uint32_t hash[kDirSlots];
  uint32_t at[kDirSlots];  // 1 + offset of the path in text; 0: slot free
  uint16_t len[kDirSlots];
  char text[kDirTextSize];
  size_t used;
  unsigned count;
};
KnownDirs known_dirs;

uint32_t path_hash(const char* p, size_t n) {
  uint32_t h = 2166136261u;  // FNV-1a
  for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<uint8_t>(p[i])) * 16777619u;
  return h;
}

bool dir_known(const char* p, size_t n) {
  if (!kx_call_active || known_dirs.count == 0) return false;
  uint32_t h = path_hash(p, n);
  for (unsigned i = h & (kDirSlots - 1);; i = (i + 1) & (kDirSlots - 1)) {
    if (known_dirs.at[i] == 0) return false;
    if (known_dirs.hash[i] == h && known_dirs.len[i] == n &&
        memcmp(known_dirs.text + known_dirs.at[i] - 1, p, n) == 0)
      return true;
  }
}

void note_dir(const char* p, size_t n) {
  if (!kx_call_active) return;
  if (known_dirs.count >= kDirSlots / 2 || known_dirs.used + n > kDirTextSize)
    kx_forget_directories();
  if (n == 0 || n > kDirTextSize) return;
  uint32_t h = path_hash(p, n);
  unsigned i = h & (kDirSlots - 1);
  while (known_dirs.at[i] != 0) i = (i + 1) & (kDirSlots - 1);
  memcpy(known_dirs.text + known_dirs.used, p, n);
  known_dirs.hash[i] = h;
  known_dirs.at[i] = static_cast<uint32_t>(known_dirs.used + 1);
  known_dirs.len[i] = static_cast<uint16_t>(n);
  known_dirs.used += n;
  ++known_dirs.count;
}

// What stands at path, found by lstat: a link is refused (writing below it
// would put files wherever it points), anything else but a directory
// reported.
WalkResult judge_existing(const char* path, size_t n) {
  if (S_ISLNK(statbuf.st_mode)) {
    kx_error(kMapConversionFailed, filename);
    return kWalkFailed3;
  }
  if (!S_ISDIR(statbuf.st_mode)) {
    kx_error(kMapNotDirectory, path);
    kx_error(kMapUnableToProcess, filename);
    return kWalkFailed3;
  }
  note_dir(path, n);
  return kWalkDone;
}

WalkResult enter_directory(const char* path, size_t n, int create_dirs) {
  if (dir_known(path, n)) return kWalkDone;
  if (lstat(path, &statbuf) == 0) return judge_existing(path, n);
  if (!create_dirs) return kWalkStopped2;
  if (mkdir(path, 0777) == 0) {
    note_dir(path, n);
    return kWalkDone;
  }
  // Another process unpacking into the same tree may have made it
  // meanwhile: what stands there now is judged as if it had been found.
  int err = errno;
  if (err == EEXIST && lstat(path, &statbuf) == 0) return judge_existing(path, n);
  errno = err;
  kx_syserror(path);
  kx_error(kMapUnableToProcess, filename);
  return kWalkFailed3;
}

// What stands before a quoted "/" is no directory of the walk's own, but
// the path written goes through it: a link there is refused as well.
WalkResult refuse_link(const char* path, size_t n) {
  if (dir_known(path, n) || lstat(path, &statbuf) != 0 || !S_ISLNK(statbuf.st_mode))
    return kWalkDone;
  kx_error(kMapConversionFailed, filename);
  return kWalkFailed3;
}

// Goes along the output path out from the top, at every "/": a directory
// of the walk is checked (and where allowed made), anything else only
// looked at for a link. A prefix that does not exist means that nothing
// below it does either, so a link further down is always met before
// anything is made.
WalkResult enter_directories(char* out, const NameWalk& w, int create_dirs) {
  size_t directories_end = jflag ? 0 : w.path_len;
  for (size_t i = 0; out[i]; ++i) {
    if (out[i] != '/') continue;
    out[i] = '\0';
    WalkResult r = i < directories_end && w.separator[i] ? enter_directory(out, i, create_dirs)
                                                        : refuse_link(out, i);
    out[i] = '/';
    if (r != kWalkDone) return r;
  }
  return kWalkDone;
}

}  // namespace

void kx_forget_directories() {
  memset(known_dirs.at, 0, sizeof known_dirs.at);
  known_dirs.used = 0;
  known_dirs.count = 0;
}

int mapname(int create_dirs) {
  NameWalk w;
  size_t need = strlen(filename) + 3;
  w.path = static_cast<char*>(malloc(need));
  if (!w.path) {
    kx_error(kMapOutOfMemory, filename);
    return 3;
  }
  walk_name(&w);
  char out[2 * FILNAMSIZ];
  CopyBounded(out, sizeof out, jflag ? "" : w.path);
  AppendBounded(out, sizeof out, w.component);
  if (path_escapes(out)) {
    kx_error(kMapConversionFailed, filename);
    free(w.path);
    return 3;
  }
  WalkResult r = enter_directories(out, w, create_dirs);
  int result = 0;
  size_t name_len = strlen(filename);
  if (r == kWalkStopped2) {
    result = 2;
  } else if (r == kWalkFailed3) {
    result = 3;
  } else if (name_len > 0 && filename[name_len - 1] == '/') {
    result = 2;
  } else if (w.component_len == 0) {
    kx_error(kMapConversionFailed, filename);
    result = 3;
  } else {
    CopyBounded(filename, FILNAMSIZ, out);
  }
  free(w.path);
  return result;
}
