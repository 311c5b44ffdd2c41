// The staging directory: where it goes, a free name for it, and removing it
// with everything in it, on several workers.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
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
// Directories are emptied by several workers at once: each takes a
// directory, removes its files and hands its subdirectories on; the last
// to finish in a directory removes it from its parent.

constexpr unsigned kMaxRemovalWorkers = 8;
// Directories handed on and still open, at most; beyond it a worker empties
// a subdirectory itself, depth first, so that the descriptors stay few.
constexpr int kMaxHandedOn = 64;

struct DirNode {
  DIR* stream;
  DirNode* parent;    // null for the top, which its caller removes
  bool owned;         // the top's stream belongs to the caller
  std::atomic<int> pending{1};  // its own reading, and each subdirectory not yet done
  char name[NAME_MAX + 1];      // in the parent
};

struct Removal {
  std::mutex lock;
  std::condition_variable ready;
  std::deque<DirNode*> queue;
  unsigned busy = 0;  // workers emptying a directory
  int handed_on = 0;  // directories in the queue or being emptied from it
  std::atomic<bool> short_of_descriptors{false};
  bool spread = false;  // more than one worker
};

// One directory fewer still going on below node (or in it): when none is
// left the directory is empty, as far as it can be emptied, and is removed
// from its parent, which then has one fewer.
void Release(DirNode* node) {
  while (node && --node->pending == 0) {
    DirNode* parent = node->parent;
    if (node->owned) closedir(node->stream);
    if (parent) unlinkat(dirfd(parent->stream), node->name, AT_REMOVEDIR);
    delete node;
    node = parent;
  }
}

bool IsDirectoryEntry(int fd, const struct dirent* e) {
  if (e->d_type != DT_UNKNOWN) return e->d_type == DT_DIR;
  struct stat st;
  return fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

void Empty(Removal* r, DirNode* node);

// A subdirectory found in node: handed to another worker while few are
// open, else emptied here.
void Descend(Removal* r, DirNode* node, const char* name) {
  int fd = dirfd(node->stream);
  int sub = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (sub < 0) {
    if (errno == EMFILE || errno == ENFILE) {
      r->short_of_descriptors = true;
      return;
    }
    // Not a directory (any more): removed like any file. A directory that
    // cannot be opened stays, and so does its parent.
    unlinkat(fd, name, 0);
    return;
  }
  DIR* stream = fdopendir(sub);
  DirNode* child = stream ? new (std::nothrow) DirNode : nullptr;
  if (!child) {
    // No memory for it now: left for the second pass, as for a descriptor.
    if (stream)
      closedir(stream);
    else
      close(sub);
    r->short_of_descriptors = true;
    return;
  }
  child->stream = stream;
  child->parent = node;
  child->owned = true;
  CopyBounded(child->name, sizeof child->name, name);
  ++node->pending;
  if (r->spread) {
    std::lock_guard<std::mutex> hold(r->lock);
    if (r->handed_on < kMaxHandedOn) {
      ++r->handed_on;
      r->queue.push_back(child);
      r->ready.notify_one();
      return;
    }
  }
  Empty(r, child);
  Release(child);
}

void Empty(Removal* r, DirNode* node) {
  int fd = dirfd(node->stream);
  while (struct dirent* e = readdir(node->stream)) {
    const char* name = e->d_name;
    if (!strcmp(name, ".") || !strcmp(name, "..")) continue;
    if (IsDirectoryEntry(fd, e))
      Descend(r, node, name);
    else
      unlinkat(fd, name, 0);  // a link is removed itself
  }
}

void Work(Removal* r) {
  std::unique_lock<std::mutex> hold(r->lock);
  for (;;) {
    r->ready.wait(hold, [r] { return !r->queue.empty() || r->busy == 0; });
    if (r->queue.empty()) return;  // nothing queued and nobody can queue more
    DirNode* node = r->queue.front();
    r->queue.pop_front();
    ++r->busy;
    hold.unlock();
    Empty(r, node);
    Release(node);
    hold.lock();
    --r->handed_on;
    if (--r->busy == 0 && r->queue.empty()) r->ready.notify_all();
  }
}

// Empties the directory that stream reads with `workers` workers (this
// thread among them); true when it ran short of descriptors somewhere.
bool EmptyTree(DIR* stream, unsigned workers) {
  Removal r;
  r.spread = workers > 1;
  DirNode* top = new (std::nothrow) DirNode;
  if (!top) return true;
  top->stream = stream;
  top->parent = nullptr;
  top->owned = false;
  r.busy = 1;
  std::vector<std::thread> helpers;
  if (r.spread) {
    // The helpers take no signals: the launcher's handlers stay with this
    // thread, which looks at what they noted.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    for (unsigned i = 1; i < workers; ++i) {
      try {
        helpers.emplace_back(Work, &r);
      } catch (const std::system_error&) {
        break;  // fewer workers then
      }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  Empty(&r, top);
  Release(top);
  {
    std::lock_guard<std::mutex> hold(r.lock);
    if (--r.busy == 0 && r.queue.empty()) r.ready.notify_all();
  }
  Work(&r);
  for (std::thread& t : helpers) t.join();
  return r.short_of_descriptors;
}

unsigned UsableCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

}  // namespace

unsigned RemovalWorkers() {
  unsigned n = UsableCores();
  if (const char* jobs = getenv("QV_JOBS")) {
    char* end;
    unsigned long v = strtoul(jobs, &end, 10);
    if (*jobs >= '1' && *jobs <= '9' && *end == '\0')
      n = v > kMaxRemovalWorkers ? kMaxRemovalWorkers : static_cast<unsigned>(v);
  }
  return n > kMaxRemovalWorkers ? kMaxRemovalWorkers : n;
}

void KillDirWithWorkers(DIR* stream, unsigned workers) {
  if (workers == 0) workers = 1;
  // Whatever was left for want of descriptors gets a second, single pass,
  // which holds only those of one path at a time.
  if (EmptyTree(stream, workers) && workers > 1) {
    rewinddir(stream);
    EmptyTree(stream, 1);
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
