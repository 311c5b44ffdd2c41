// The staging directory: where it goes, a free name for it, and removing it
// with everything in it, on several workers.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/common.h"
#include "staging/staging.h"

namespace {

constexpr unsigned kFirstCounter = 1;
constexpr unsigned kCounterLimit = 17576;  // first counter value not tried
// How many names CreateTempDir tries when mkdir finds each one taken by
// someone quicker (launchers started together on one TMP).
constexpr unsigned kCreateTries = 10000;
// The temporary path (at most 1023 characters), a separator, "kx", five
// digits, ".tmp" and the NUL.
constexpr size_t kNameSize = kPathSize + 13;

// The first free staging name from counter `first` on, whole, into name (of
// kNameSize bytes), and its counter into *counter; false when none is free.
// Anything at the name, a dangling link included, makes it taken: mkdir
// would not go past it.
bool FindFreeName(char* name, unsigned first, unsigned* counter) {
  char base[kPathSize];
  GetTempPath(base, sizeof base);
  size_t len = strlen(base);
  CopyBounded(name, kNameSize, base);
  if (len > 0 && !strchr("\\/:", base[len - 1])) AppendBounded(name, kNameSize, "/");
  AppendBounded(name, kNameSize, "kx");
  size_t counterAt = strlen(name);
  for (unsigned i = first; i < kCounterLimit; ++i) {
    FormatBounded(name + counterAt, kNameSize - counterAt, "%03u.tmp", i);
    struct stat st;
    if (lstat(name, &st) != 0) {
      *counter = i;
      return true;
    }
  }
  return false;
}

}  // namespace

char* GetTempPath(char* buffer, unsigned size) {
  const char* value = getenv("TMP");
  if (!value) value = getenv("TEMP");
  if (!value) value = "/tmp";
  CopyBounded(buffer, size, value);
  return buffer;
}

void GetTempFile(char* buffer, unsigned size) {
  char name[kNameSize];
  unsigned counter;
  if (FindFreeName(name, kFirstCounter, &counter)) CopyBounded(buffer, size, name);
}

bool CreateTempDir(char* buffer, unsigned size) {
  char name[kNameSize];
  // Each try goes on from the number behind the last one taken, so a crowd
  // of launchers spreads over the names instead of all racing for one.
  unsigned next = kFirstCounter;
  for (unsigned tries = 0; tries < kCreateTries; ++tries) {
    unsigned counter;
    if (!FindFreeName(name, next, &counter)) return false;
    // A name cut to fit would be another directory: none is made.
    if (strlen(name) >= size) return false;
    CopyBounded(buffer, size, name);
    if (mkdir(buffer, 0700) == 0) return true;
    if (errno != EEXIST) return false;
    next = counter + 1;
  }
  return false;
}

namespace {

// --- Removal -------------------------------------------------------------------
// The tree is removed through directory descriptors: every entry is named
// relative to the descriptor of the directory it was read from, and a
// directory is entered only by opening it with O_NOFOLLOW, so a link is
// never followed and nothing outside the tree is reached, whatever the
// working directory. Files and links are told from directories by the
// entry's type (a status query only where the file system gives none).
//
// The work is spread over worker processes: this process reads the top
// levels of the tree until it has a few subtrees per worker; each worker
// takes the next subtree not yet taken and removes it depth first, and
// while another worker waits for work it hands it the subdirectories it
// meets (by their paths below the top, opened again one component at a
// time). A directory whose subdirectory was handed on stays until a last
// pass after the workers, which finds only such directories left.
// Processes rather than threads: when a process that ran several threads
// on several cores ends, the kernel may keep its program file busy for a
// tenth of a second after its parent has seen it end, and a caller that
// then rewrites the installer gets "Text file busy"; a worker process is
// gone when it has been waited for.

constexpr unsigned kMaxRemovalWorkers = 8;
// Subtrees per worker that the top levels are read for, and how deep.
constexpr size_t kSubtreesPerWorker = 4;
constexpr unsigned kPlanDepth = 3;
// At most this many subtrees are planned; what a larger directory holds
// beyond them is taken by the last pass.
constexpr size_t kMaxSubtrees = 4096;
// Paths handed on that wait for a worker, and their longest length.
constexpr int kHandOnSlots = 32;
constexpr size_t kHandOnPath = 1024;

// What the worker processes share: the next planned subtree, the paths
// handed on, and how many workers wait for one.
struct Shared {
  std::atomic<size_t> next_planned;
  std::atomic<int> lock;  // guards count and paths
  std::atomic<int> waiting;
  std::atomic<bool> handed_on;
  std::atomic<bool> short_of;
  int workers;
  int count;
  char paths[kHandOnSlots][kHandOnPath];
};

void Lock(Shared* sh) {
  while (sh->lock.exchange(1, std::memory_order_acquire) != 0) sched_yield();
}
void Unlock(Shared* sh) { sh->lock.store(0, std::memory_order_release); }

// The walk of one worker: the path of the directory in hand below the top
// (for handing on what is below it), or none.
struct Walk {
  Shared* shared = nullptr;  // null: nothing is handed on
  char path[kHandOnPath];
  size_t len = 0;
  bool path_fits = true;
};

bool IsDirectoryEntry(int fd, const struct dirent* e) {
  if (e->d_type != DT_UNKNOWN) return e->d_type == DT_DIR;
  struct stat st;
  return fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

bool ShortOfResources() { return errno == EMFILE || errno == ENFILE || errno == ENOMEM; }

// The subdirectory name of the directory fd, opened for reading; null when
// it is not one (any more), which is then removed like a file. A directory
// that cannot be opened stays, and so does one that may be read but not
// searched (nothing in it could be removed; empty, it is left all the
// same). *short_of is set when descriptors or memory ran out.
DIR* OpenSubdir(int fd, const char* name, bool* short_of) {
  int sub = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (sub < 0) {
    if (ShortOfResources())
      *short_of = true;
    else
      unlinkat(fd, name, 0);
    return nullptr;
  }
  // "." is found only in a directory that may be searched.
  struct stat st;
  if (fstatat(sub, ".", &st, 0) != 0) {
    close(sub);
    return nullptr;
  }
  DIR* stream = fdopendir(sub);
  if (!stream) {
    close(sub);
    *short_of = true;
  }
  return stream;
}

// Hands the subdirectory name of the walk's directory to a waiting worker,
// if one waits and there is room.
bool HandOn(Walk* w, const char* name) {
  Shared* sh = w->shared;
  if (!sh || sh->waiting.load(std::memory_order_relaxed) == 0 || !w->path_fits) return false;
  size_t n = strlen(name);
  if (w->len + 1 + n >= kHandOnPath) return false;
  Lock(sh);
  bool room = sh->count < kHandOnSlots;
  if (room) {
    char* slot = sh->paths[sh->count++];
    memcpy(slot, w->path, w->len);
    slot[w->len] = '/';
    memcpy(slot + w->len + 1, name, n + 1);
    sh->handed_on = true;
  }
  Unlock(sh);
  return room;
}

bool RemoveSubtree(int fd, const char* name, Walk* w);

// Removes what the directory that stream reads holds, depth first; false
// when it ran short of descriptors or memory somewhere.
bool EmptyDir(DIR* stream, Walk* w) {
  int fd = dirfd(stream);
  bool whole = true;
  while (struct dirent* e = readdir(stream)) {
    const char* name = e->d_name;
    if (!strcmp(name, ".") || !strcmp(name, "..")) continue;
    if (!IsDirectoryEntry(fd, e))
      unlinkat(fd, name, 0);  // a link is removed itself
    else if (!HandOn(w, name))
      whole = RemoveSubtree(fd, name, w) && whole;
  }
  return whole;
}

bool RemoveSubtree(int fd, const char* name, Walk* w) {
  bool short_of = false;
  DIR* sub = OpenSubdir(fd, name, &short_of);
  if (!sub) return !short_of;
  size_t len = w->len;
  bool fits = w->path_fits;
  size_t n = strlen(name);
  if (fits && len + 1 + n < kHandOnPath) {
    w->path[len] = '/';
    memcpy(w->path + len + 1, name, n + 1);
    w->len = len + 1 + n;
  } else {
    w->path_fits = false;
  }
  bool whole = EmptyDir(sub, w);
  w->len = len;
  w->path_fits = fits;
  closedir(sub);
  // Fails while something stays inside, which then keeps its parents.
  unlinkat(fd, name, AT_REMOVEDIR);
  return whole;
}

// Removes the subtree at path (below the directory top, "/a/b"), entering
// it one component at a time as any directory is entered.
bool RemovePath(int top, const char* path, Walk* w) {
  char part[kHandOnPath];
  int fd = top;
  bool whole = true;
  const char* p = path + 1;
  for (;;) {
    const char* slash = strchr(p, '/');
    if (!slash) break;
    CopyBoundedN(part, sizeof part, p, static_cast<size_t>(slash - p));
    int sub = openat(fd, part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd != top) close(fd);
    if (sub < 0) return !ShortOfResources();  // gone, or not a directory now
    fd = sub;
    p = slash + 1;
  }
  CopyBounded(w->path, sizeof w->path, path);
  w->len = static_cast<size_t>(p - 1 - path);
  w->path[w->len] = '\0';
  w->path_fits = true;
  whole = RemoveSubtree(fd, p, w);
  if (fd != top) close(fd);
  return whole;
}

// The top levels as this process read them: the directories it opened
// (the top first), and the subtrees below them for the workers.
struct Plan {
  struct Dir {
    DIR* stream;
    size_t parent;   // index in dirs; the top has none
    size_t name_at;  // in names
  };
  struct Subtree {
    size_t parent;
    size_t name_at;
  };
  std::vector<Dir> dirs;
  std::vector<Subtree> subtrees;
  std::string names;  // NUL-terminated, back to back
  bool short_of = false;

  const char* Name(size_t at) const { return names.c_str() + at; }
  int Fd(size_t dir) const { return dirfd(dirs[dir].stream); }
  // The path below the top of the directory dirs[dir], into w.
  void PathOf(size_t dir, Walk* w) const {
    if (dir == 0) {
      w->len = 0;
      w->path[0] = '\0';
      w->path_fits = true;
      return;
    }
    PathOf(dirs[dir].parent, w);
    const char* name = Name(dirs[dir].name_at);
    size_t n = strlen(name);
    if (w->len + 1 + n >= kHandOnPath) {
      w->path_fits = false;
      return;
    }
    w->path[w->len] = '/';
    memcpy(w->path + w->len + 1, name, n + 1);
    w->len += 1 + n;
  }
};

// Reads the directory dirs[index]: its files go at once, its directories
// become subtrees.
void ReadPlanned(Plan* plan, size_t index, std::vector<Plan::Subtree>* found) {
  DIR* stream = plan->dirs[index].stream;
  int fd = dirfd(stream);
  while (struct dirent* e = readdir(stream)) {
    const char* name = e->d_name;
    if (!strcmp(name, ".") || !strcmp(name, "..")) continue;
    if (!IsDirectoryEntry(fd, e)) {
      unlinkat(fd, name, 0);
    } else if (found->size() >= kMaxSubtrees) {
      plan->short_of = true;  // the last pass takes it
    } else {
      found->push_back({index, plan->names.size()});
      plan->names.append(name);
      plan->names.push_back('\0');
    }
  }
}

void MakePlan(Plan* plan, DIR* top, unsigned workers) {
  plan->dirs.push_back({top, 0, 0});
  ReadPlanned(plan, 0, &plan->subtrees);
  for (unsigned depth = 1; depth < kPlanDepth && !plan->subtrees.empty() &&
                           plan->subtrees.size() < kSubtreesPerWorker * workers;
       ++depth) {
    std::vector<Plan::Subtree> next;
    for (const Plan::Subtree& t : plan->subtrees) {
      DIR* stream = OpenSubdir(plan->Fd(t.parent), plan->Name(t.name_at), &plan->short_of);
      if (!stream) continue;
      plan->dirs.push_back({stream, t.parent, t.name_at});
      ReadPlanned(plan, plan->dirs.size() - 1, &next);
    }
    plan->subtrees.swap(next);
  }
}

// A path handed on, into path; false when none is left and every worker
// waits, so that none can come.
bool WaitForHandedOn(Shared* sh, char* path) {
  sh->waiting.fetch_add(1);
  // A look every 50 microseconds at first, then less often: the wait is
  // short when work comes, and the last subtree may take a while.
  useconds_t pause = 50;
  for (;;) {
    Lock(sh);
    if (sh->count > 0) {
      CopyBounded(path, kHandOnPath, sh->paths[--sh->count]);
      sh->waiting.fetch_sub(1);
      Unlock(sh);
      return true;
    }
    bool done = sh->waiting.load() == sh->workers;
    Unlock(sh);
    if (done) return false;
    usleep(pause);
    if (pause < 1000) pause *= 2;
  }
}

// One worker: the planned subtrees by the shared counter, then what others
// hand on, until no work is left anywhere.
void Work(const Plan& plan, Shared* sh) {
  Walk w;
  w.shared = sh;
  bool whole = true;
  for (size_t i; (i = sh->next_planned.fetch_add(1)) < plan.subtrees.size();) {
    const Plan::Subtree& t = plan.subtrees[i];
    plan.PathOf(t.parent, &w);
    whole = RemoveSubtree(plan.Fd(t.parent), plan.Name(t.name_at), &w) && whole;
  }
  char path[kHandOnPath];
  while (WaitForHandedOn(sh, path)) whole = RemovePath(plan.Fd(0), path, &w) && whole;
  if (!whole) sh->short_of = true;
}

// Runs Work in up to workers - 1 child processes and in this one, and
// waits for the children; false when something was left for the last pass.
bool RemoveSubtrees(const Plan& plan, unsigned workers) {
  size_t processes = plan.subtrees.size() < workers ? plan.subtrees.size() : workers;
  void* page = processes > 1 ? mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE,
                                    MAP_SHARED | MAP_ANONYMOUS, -1, 0)
                             : MAP_FAILED;
  if (page == MAP_FAILED) {
    bool whole = true;
    Walk w;
    for (const Plan::Subtree& t : plan.subtrees)
      whole = RemoveSubtree(plan.Fd(t.parent), plan.Name(t.name_at), &w) && whole;
    return whole;
  }
  Shared* sh = new (page) Shared();
  std::vector<pid_t> pids;
  for (size_t i = 1; i < processes; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      // A worker finishes its part whatever the launcher is told meanwhile.
      signal(SIGINT, SIG_IGN);
      signal(SIGTERM, SIG_IGN);
      signal(SIGHUP, SIG_IGN);
      Work(plan, sh);
      // _exit: nothing of the launcher's (buffered output, exit handlers)
      // runs twice.
      _exit(0);
    }
    if (pid < 0) break;  // fewer workers then
    pids.push_back(pid);
  }
  // The number of workers, known once all are started; until then no
  // worker can find all of them waiting.
  Lock(sh);
  sh->workers = static_cast<int>(pids.size()) + 1;
  Unlock(sh);
  Work(plan, sh);
  bool whole = true;
  for (pid_t pid : pids) {
    int status = 0;
    pid_t r;
    while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (r != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) whole = false;
  }
  whole = whole && !sh->short_of && !sh->handed_on;
  sh->~Shared();
  munmap(page, sizeof(Shared));
  return whole;
}

}  // namespace

unsigned RemovalWorkers() { return static_cast<unsigned>(JobsWanted(kMaxRemovalWorkers, nullptr)); }

void KillDirWithWorkers(DIR* stream, unsigned workers) {
  bool whole;
  if (workers <= 1) {
    Walk w;
    whole = EmptyDir(stream, &w);
  } else {
    Plan plan;
    bool planned = true;
    try {
      MakePlan(&plan, stream, workers);
    } catch (const std::bad_alloc&) {
      planned = false;  // the pass below takes it all
    }
    whole = planned && RemoveSubtrees(plan, workers) && !plan.short_of;
    // The directories read for the plan, deepest first.
    for (size_t i = plan.dirs.size(); i-- > 1;) {
      closedir(plan.dirs[i].stream);
      unlinkat(plan.Fd(plan.dirs[i].parent), plan.Name(plan.dirs[i].name_at), AT_REMOVEDIR);
    }
  }
  // The last pass: the directories that kept a subtree handed on, and what
  // was left for want of descriptors or memory, one path at a time (which
  // holds only the descriptors of the directory in hand and above).
  if (!whole) {
    rewinddir(stream);
    Walk w;
    EmptyDir(stream, &w);
  }
}

void KillDir(DIR* stream) { KillDirWithWorkers(stream, RemovalWorkers()); }

void KillSetupDir() {
  if (!m_bDeleteTemp) {
    fprintf(stderr, kMsgWillNotDelete, gaTempDir);
    return;
  }
  // Not through a link: the staging directory is one that this run made.
  int fd = open(gaTempDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR* stream = fdopendir(fd);
  if (!stream) {
    close(fd);
    return;
  }
  KillDir(stream);
  closedir(stream);
  if (chdir(gaProgramDir) != 0) {
    // rmdir below still works with the absolute staging path.
  }
  rmdir(gaTempDir);
}
