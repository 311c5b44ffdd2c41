// Wildcard matching of entry names and the mapping of entry names to the
// relative paths they are written to.
#include <sys/stat.h>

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

// One pass over the entry name. The dry pass only builds the output path
// (for the refusal check); the real pass also checks and creates the
// directories on the way.
struct NameWalk {
  char* path;                 // directories so far, each followed by "/"
  size_t path_len;
  char component[FILNAMSIZ];  // the component in hand
  size_t component_len;
};

enum WalkResult { kWalkDone, kWalkStopped2, kWalkFailed3 };

bool keeps_byte(unsigned char c) { return (c >= 0x20 && c <= 0x7E) || (c >= 0x80 && c <= 0xFE); }

void append_component(NameWalk* w) {
  memcpy(w->path + w->path_len, w->component, w->component_len);
  w->path_len += w->component_len;
  w->path[w->path_len] = '\0';
  w->component_len = 0;
}

WalkResult enter_directory(NameWalk* w, int create_dirs) {
  if (lstat(w->path, &statbuf) != 0) {
    if (!create_dirs) return kWalkStopped2;
    if (mkdir(w->path, 0777) != 0) {
      kx_syserror(w->path);
      kx_error(kMapUnableToProcess, filename);
      return kWalkFailed3;
    }
  } else if (S_ISLNK(statbuf.st_mode)) {
    // Writing below a link would put files wherever the link points.
    kx_error(kMapConversionFailed, filename);
    return kWalkFailed3;
  } else if (!S_ISDIR(statbuf.st_mode)) {
    kx_error(kMapNotDirectory, w->path);
    kx_error(kMapUnableToProcess, filename);
    return kWalkFailed3;
  }
  return kWalkDone;
}

WalkResult walk_name(NameWalk* w, bool dry, int create_dirs) {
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
      if (!dry) {
        WalkResult r = enter_directory(w, create_dirs);
        if (r != kWalkDone) return r;
      }
      w->path[w->path_len++] = '/';
      w->path[w->path_len] = '\0';
    } else if (c == ';') {
      break;
    } else if (keeps_byte(static_cast<unsigned char>(c))) {
      w->component[w->component_len++] = c;
    }
  }
  w->component[w->component_len] = '\0';
  return kWalkDone;
}

// An output path that starts at the root, climbs with "..", or passes
// through an existing symbolic link would leave the current directory.
bool path_escapes(const char* out) {
  if (out[0] == '/') return true;
  char prefix[2 * FILNAMSIZ];
  const char* start = out;
  for (const char* s = out;; ++s) {
    if (*s != '/' && *s != '\0') continue;
    if (s - start == 2 && start[0] == '.' && start[1] == '.') return true;
    if (*s == '\0') return false;
    CopyBoundedN(prefix, sizeof prefix, out, static_cast<size_t>(s - out));
    struct stat st;
    if (lstat(prefix, &st) == 0 && S_ISLNK(st.st_mode)) return true;
    start = s + 1;
  }
}

}  // namespace

int mapname(int create_dirs) {
  NameWalk w;
  size_t need = strlen(filename) + 3;
  w.path = static_cast<char*>(malloc(need));
  if (!w.path) {
    kx_error(kMapOutOfMemory, filename);
    return 3;
  }
  walk_name(&w, true, create_dirs);
  char out[2 * FILNAMSIZ];
  CopyBounded(out, sizeof out, jflag ? "" : w.path);
  AppendBounded(out, sizeof out, w.component);
  if (path_escapes(out)) {
    kx_error(kMapConversionFailed, filename);
    free(w.path);
    return 3;
  }
  WalkResult r = walk_name(&w, false, create_dirs);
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
    // A walk that got through builds the same path as the dry one: out
    // already holds it.
    CopyBounded(filename, FILNAMSIZ, out);
  }
  free(w.path);
  return result;
}
