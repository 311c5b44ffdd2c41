// Pass 2 on worker processes. The engine keeps all its state process-wide,
// so each worker is a process of its own, forked after the space check: it
// gets archives one at a time over a pipe, reads the member in place or
// copies it out as the sequential pass does (big mode, opening the
// installer itself: an inherited stream would share its file offset),
// unpacks it into the staging directory and sends
// back its progress in batches and then its result, with what the engine
// wrote to standard output and error for it. The archives that take longest
// go first, so that none of them starts last and keeps the others waiting.
// This process sums the progress for the display, prints the engine's texts
// in set order, and reports the first failure in set order with the message
// of the sequential pass: after a failure only the archives before it still
// run (they may fail first), the others are stopped.
//
// A worker never draws, never prints to the user, never removes anything
// and never runs exit handlers (it ends with _exit). Its standard input is
// /dev/null, so a question the engine would ask cannot block several
// workers at once: a full disk ends the run with the full-directory
// message. It ignores the interrupts that a terminal sends to the whole
// job, dies with this process (PR_SET_PDEATHSIG), and is killed and reaped
// before this process removes the staging directory or exits.
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "display/display.h"
#include "staging/set_check.h"
#include "staging/staging.h"
#include "unzip/unzip.h"

int gnJobs = 1;
int gnPass2Workers = 0;
ParallelRun gParallelRun;
WorkerState gWorkerState;

namespace {

// Short names for the two, which everything here uses.
ParallelRun& gRun = gParallelRun;
WorkerState& gWorker = gWorkerState;

// What a worker sends: progress while it unpacks, then the result, which is
// followed by the engine's standard output and standard error texts.
enum MessageKind : uint32_t { kProgressMessage = 1, kResultMessage = 2 };
enum Outcome : int32_t {
  kUnpacked = 0,
  kCopyFailed,         // copyError, copyErrno from the container
  kEngineFailed,       // code: the engine's result
  kEntriesNotWritten,  // code: how many
  kDiskFull,           // the engine found no room (its question went unanswered)
  kWorkerKilled,       // code: the signal
  kWorkerLost,         // the worker ended without a result
};
struct Message {
  uint32_t kind;
  uint32_t archive;  // index into the pass-2 list
  ArchiveProgress progress;
  int32_t outcome, code, copyError, copyErrno;
  uint32_t outLength, errLength;
};

const char* ArchiveName(uint32_t k) {
  return gListedSet.text + gListedSet.archives[gRun.pass2[k]].name;
}

bool ReadFull(int fd, void* buffer, size_t size) {
  char* p = static_cast<char*>(buffer);
  while (size > 0) {
    ssize_t n = read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// --- The worker ---------------------------------------------------------------

void Send(const Message& m) {
  // The parent reads all the time; a broken pipe means it is gone, and the
  // write's SIGPIPE ends this worker as it should.
  WriteAll(gWorker.report, reinterpret_cast<const char*>(&m), sizeof m);
}

int32_t WorkerCallback(int32_t position) {
  bool first = !gWorker.progress.called;
  AccountPosition(&gWorker.progress, position);
  int64_t counted = gWorker.progress.banked + (position >= 2048 ? position : 0);
  // The first report at once: the display starts with it.
  if (first || counted - gWorker.sent >= gRun.reportBytes) {
    Message m = {};
    m.kind = kProgressMessage;
    m.archive = gWorker.archive;
    m.progress = gWorker.progress;
    Send(m);
    gWorker.sent = counted;
  }
  return 0;
}

// Pass 1 took the names already; a member read in place needs them once
// more.
void NoteListed(const char* name, uint32_t size, int32_t) {
  if (name) NoteInPlaceEntry(name, size);
}

uint32_t TextLength(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? static_cast<uint32_t>(st.st_size) : 0;
}

void SendText(int fd, uint32_t length) {
  char buffer[65536];
  for (off_t at = 0; at < static_cast<off_t>(length);) {
    size_t want = std::min<size_t>(sizeof buffer, length - static_cast<size_t>(at));
    ssize_t n = pread(fd, buffer, want, at);
    // The length is already sent: what cannot be read goes as blanks.
    if (n <= 0) {
      memset(buffer, ' ', want);
      n = static_cast<ssize_t>(want);
    }
    WriteAll(gWorker.report, buffer, static_cast<size_t>(n));
    at += n;
  }
}

// A member of big mode is copied out when it cannot be read in place, as
// the sequential pass does; the outcome into m.
bool CopyOut(const char* name, Message* m) {
  gInPlace.active = false;
  if (ArchDirectory_GetFile(gRun.record, name, gaTempDir)) return true;
  m->outcome = kCopyFailed;
  m->copyError = m_nLastCopyError;
  m->copyErrno = m_nLastCopyErrno;
  return false;
}

void UnpackMember(const char* name, Message* m) {
  bool inPlace = gRun.record && FindInPlace(gRun.record, name);
  if (gRun.record && !inPlace && !CopyOut(name, m)) return;
  // Listed again as the sequential pass does, for the same warnings.
  int code = ListSetArchive(name, NoteListed);
  if (!IsEngineFailure(code)) {
    if (inPlace && !InPlaceUnpackFits() && !CopyOut(name, m)) return;
    code = UnpackSetArchive(name, WorkerCallback);
  }
  if (code == PK_DISKFULL || code == PK_DISKFULL_LAST) {
    m->outcome = kDiskFull;
  } else if (IsEngineFailure(code)) {
    m->outcome = kEngineFailed;
    m->code = code;
  } else if (kx_entries_not_written != 0) {
    m->outcome = kEntriesNotWritten;
    m->code = kx_entries_not_written;
  }
  if (gRun.record && !gInPlace.active) unlink(name);
  gInPlace.active = false;
}

void UnpackOne(uint32_t k) {
  for (int fd : {gWorker.out, gWorker.err}) {
    if (ftruncate(fd, 0) != 0) {
      // Then the text of the archive before stays in front; it is only shown
      // for a failure.
    }
    lseek(fd, 0, SEEK_SET);
  }
  gWorker.archive = k;
  gWorker.progress = ArchiveProgress{};
  gWorker.sent = 0;
  Message m = {};
  m.kind = kResultMessage;
  m.archive = k;
  UnpackMember(ArchiveName(k), &m);
  fflush(stdout);
  m.progress = gWorker.progress;
  m.outLength = TextLength(gWorker.out);
  m.errLength = TextLength(gWorker.err);
  Send(m);
  SendText(gWorker.out, m.outLength);
  SendText(gWorker.err, m.errLength);
}

// A file without a name for what the engine writes: in memory where the
// system has that, else an unlinked temporary file.
int TextFile(const char* name) {
  int fd = memfd_create(name, 0);
  if (fd >= 0) return fd;
  FILE* f = tmpfile();
  return f ? fileno(f) : -1;
}

// Standard input from /dev/null (reopened, so that nothing the launcher had
// read ahead is left in the stream for a question), output and error into
// files of their own.
bool RedirectStandardFiles() {
  if (!freopen("/dev/null", "r", stdin)) return false;
  gWorker.out = TextFile("qv-unpack-out");
  gWorker.err = TextFile("qv-unpack-err");
  return gWorker.out >= 0 && gWorker.err >= 0 && dup2(gWorker.out, STDOUT_FILENO) >= 0 &&
         dup2(gWorker.err, STDERR_FILENO) >= 0;
}

[[noreturn]] void WorkerMain(size_t self) {
  // Dies with this process's parent, and not at all if that is gone already.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != gRun.parent) _exit(1);
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &ignore, nullptr);
  signal(SIGPIPE, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Only the parent talks to the X server.
  if (m_bUseX && gpDisplay) close(ConnectionNumber(gpDisplay));
  for (size_t i = 0; i < self; ++i) {
    close(gRun.workers[i].command);
    close(gRun.workers[i].report);
  }
  gWorker.command = gRun.workers[self].command;
  gWorker.report = gRun.workers[self].report;
  if (!RedirectStandardFiles()) _exit(1);
  // An unanswered question takes the answer left in the buffer.
  answerbuf[0] = '\0';
  kx_stdout_line_open = kx_stderr_line_open = 0;
  uint32_t k;
  while (ReadFull(gWorker.command, &k, sizeof k)) UnpackOne(k);
  _exit(0);
}

// --- This process ---------------------------------------------------------------

void KillWorker(Pass2Worker& w) {
  if (w.pid > 0) kill(w.pid, SIGKILL);
}

int Reap(Pass2Worker& w) {
  int status = 0;
  if (w.pid > 0)
    while (waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
    }
  w.pid = -1;
  return status;
}

void CloseWorker(Pass2Worker& w) {
  if (w.command >= 0) close(w.command);
  if (w.report >= 0) close(w.report);
  w.command = w.report = -1;
}

// Every worker ends before anything is removed or the process exits.
void StopWorkers() {
  for (Pass2Worker& w : gRun.workers) KillWorker(w);
  for (Pass2Worker& w : gRun.workers) {
    Reap(w);
    CloseWorker(w);
  }
}

// The place in `order` of the next archive to unpack, or order.size():
// after a failure only the archives before it are left to unpack.
size_t NextPlace() {
  while (gRun.next < gRun.order.size() && gRun.handed[gRun.order[gRun.next]]) ++gRun.next;
  for (size_t at = gRun.next; at < gRun.order.size(); ++at)
    if (!gRun.handed[gRun.order[at]] && gRun.order[at] < gRun.failed) return at;
  return gRun.order.size();
}

void Hand(Pass2Worker& w) {
  w.archive = -1;
  // A worker killed after a failure may still have sent the result of the
  // archive it had; it gets nothing more, or that archive would count as
  // killed.
  size_t at = w.killed ? gRun.order.size() : NextPlace();
  if (at == gRun.order.size()) {
    // Nothing more: the closed pipe ends the worker.
    if (w.command >= 0) close(w.command);
    w.command = -1;
    return;
  }
  uint32_t k = gRun.order[at];
  gRun.handed[k] = 1;
  w.archive = k;
  // A worker that died meanwhile shows as the end of its report pipe.
  WriteAll(w.command, reinterpret_cast<const char*>(&k), sizeof k);
}

bool AddWorker();

void Failed(uint32_t k) {
  if (k >= gRun.failed) return;
  gRun.failed = k;
  // Archives behind the first failure cannot matter any more.
  bool working = false;
  for (Pass2Worker& w : gRun.workers) {
    if (w.archive > static_cast<int64_t>(k)) {
      KillWorker(w);
      w.killed = true;
    } else if (w.pid > 0 && !w.killed && w.command >= 0) {
      working = true;
    }
  }
  // The archives before it that no worker has yet still need one.
  if (!working && NextPlace() < gRun.order.size() && AddWorker()) Hand(gRun.workers.back());
}

void Finished(uint32_t k, const Message& m, const char* text) {
  Pass2Result& r = gRun.results[k];
  r.done = true;
  r.outcome = m.outcome;
  r.code = m.code;
  r.copyError = m.copyError;
  r.copyErrno = m.copyErrno;
  r.out.assign(text, text + m.outLength);
  r.err.assign(text + m.outLength, text + m.outLength + m.errLength);
  NoteArchiveProgress(k, m.progress);
  NoteArchiveDone(k);
  if (m.outcome != kUnpacked) Failed(k);
}

// Takes the complete messages out of a worker's input.
void Handle(Pass2Worker& w) {
  size_t at = 0;
  std::vector<char>& in = w.input;
  while (in.size() - at >= sizeof(Message)) {
    Message m;
    memcpy(&m, in.data() + at, sizeof m);
    size_t whole = sizeof m;
    if (m.kind == kResultMessage) whole += static_cast<size_t>(m.outLength) + m.errLength;
    if (in.size() - at < whole) break;
    if (m.archive < gRun.pass2.size() && static_cast<int64_t>(m.archive) == w.archive) {
      if (m.kind == kProgressMessage) {
        NoteArchiveProgress(m.archive, m.progress);
      } else {
        Finished(m.archive, m, in.data() + at + sizeof m);
        Hand(w);
      }
    }
    at += whole;
  }
  in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(at));
}

// A worker whose report pipe ended: its archive, if it had one, failed.
void Ended(Pass2Worker& w) {
  close(w.report);
  w.report = -1;
  int status = Reap(w);
  if (w.archive < 0) return;
  uint32_t k = static_cast<uint32_t>(w.archive);
  w.archive = -1;
  Pass2Result& r = gRun.results[k];
  if (r.done) return;
  r.done = true;
  if (WIFSIGNALED(status)) {
    r.outcome = kWorkerKilled;
    r.code = WTERMSIG(status);
  } else {
    r.outcome = kWorkerLost;
  }
  NoteArchiveDone(k);
  Failed(k);
}

void Read(Pass2Worker& w) {
  char buffer[65536];
  ssize_t n = read(w.report, buffer, sizeof buffer);
  if (n < 0 && errno == EINTR) return;
  if (n <= 0) return Ended(w);
  w.input.insert(w.input.end(), buffer, buffer + n);
  Handle(w);
}

void Print(std::vector<char>& text, FILE* stream, int* line_open) {
  if (text.empty()) return;
  fwrite(text.data(), 1, text.size(), stream);
  *line_open = text.back() != '\n';
  std::vector<char>().swap(text);
}

// The engine's texts of the archives done, in set order, up to a failure.
void PrintDone() {
  while (gRun.printed < gRun.pass2.size()) {
    Pass2Result& r = gRun.results[gRun.printed];
    if (!r.done || r.outcome != kUnpacked) return;
    Print(r.out, stdout, &kx_stdout_line_open);
    Print(r.err, stderr, &kx_stderr_line_open);
    ++gRun.printed;
  }
}

bool AllDone() {
  uint32_t until = std::min<uint32_t>(gRun.failed, static_cast<uint32_t>(gRun.pass2.size()));
  for (uint32_t k = gRun.printed; k < until; ++k)
    if (!gRun.results[k].done) return false;
  return gRun.failed < gRun.pass2.size() || gRun.printed == gRun.pass2.size();
}

void RestoreSignals() {
  sigprocmask(SIG_SETMASK, &gRun.unblocked, nullptr);
  sigaction(SIGPIPE, &gRun.pipeAction, nullptr);
}

// Ends the run for the first failure, as the sequential pass would have.
[[noreturn]] void FailRun() {
  StopWorkers();
  PrintDone();
  uint32_t k = gRun.failed;
  Pass2Result& r = gRun.results[k];
  Print(r.out, stdout, &kx_stdout_line_open);
  // The question of a full disk was never the user's to answer.
  if (r.outcome != kDiskFull) Print(r.err, stderr, &kx_stderr_line_open);
  fflush(stdout);
  RestoreSignals();
  CheckInterrupt();
  const char* name = ArchiveName(k);
  switch (r.outcome) {
    case kCopyFailed:
      m_nLastCopyError = static_cast<ArchCopyError>(r.copyError);
      m_nLastCopyErrno = r.copyErrno;
      FailCopyOut(name);
    case kEngineFailed:
      FailUnpack(name, r.code);
    case kEntriesNotWritten:
      FailNotWritten(name, r.code);
    case kDiskFull:
      FailStaging(kMsgTempFull, gpProgramName, gaTempDir);
    case kWorkerKilled:
      FailStaging(kMsgUnpackKilled, gpProgramName, name, r.code);
    default:
      FailStaging(kMsgUnpackLost, gpProgramName, name);
  }
}

void Serve() {
  std::vector<pollfd> fds;
  std::vector<Pass2Worker*> polled;
  while (!AllDone()) {
    fds.clear();
    polled.clear();
    for (Pass2Worker& w : gRun.workers)
      if (w.report >= 0) {
        fds.push_back({w.report, POLLIN, 0});
        polled.push_back(&w);
      }
    if (fds.empty()) break;  // every worker ended; AllDone sees the failures
    int n = ppoll(fds.data(), fds.size(), nullptr, &gRun.unblocked);
    if (n < 0) {
      if (errno != EINTR) break;
      int sig = gnInterruptSignal;
      if (sig != 0) {
        StopWorkers();
        RestoreSignals();
        EndInterrupted(sig);
      }
      continue;
    }
    for (size_t i = 0; i < fds.size(); ++i)
      if (fds[i].revents) Read(*polled[i]);
    PrintDone();
    DrawParallelProgress();
  }
  // An archive that no worker could finish (none could be started, or poll
  // failed) is lost; the first such one counts.
  for (uint32_t k = 0; k < gRun.failed; ++k)
    if (!gRun.results[k].done) {
      gRun.results[k].done = true;
      gRun.results[k].outcome = kWorkerLost;
      gRun.failed = k;
      break;
    }
}

// A member of big mode that is copied out (where it cannot be read in
// place) takes room while its archive is unpacked; the space check counted
// one copy. Fewer workers when the others' copies would not fit.
size_t WorkersWithRoom(size_t workers) {
  if (!gRun.record) return workers;
  struct statfs fs;
  if (statfs(gaTempDir, &fs) != 0 || fs.f_bsize <= 0) return workers;
  uint64_t freeKiB = FreeKiB(static_cast<uint64_t>(fs.f_bsize), fs.f_bavail);
  std::vector<uint64_t> sizes;
  for (size_t k = 0; k < gRun.pass2.size(); ++k) {
    ArchEntry* e = ArchDirectory_ExistsFile(gRun.record, ArchiveName(static_cast<uint32_t>(k)));
    sizes.push_back(e ? (static_cast<uint64_t>(e->nSize) + 1023) / 1024 : 0);
  }
  std::sort(sizes.begin(), sizes.end(), std::greater<uint64_t>());
  for (; workers > 1; --workers) {
    uint64_t extra = 0;
    for (size_t i = 0; i + 1 < workers; ++i) extra += sizes[i];
    if (freeKiB >= nMinTempSize + extra) break;
  }
  return workers;
}

// In plain mode pass 2 reads the program directory again: the plan holds
// only if it still lists the same archives in the same order.
bool SameArchivesAsPass1() {
  DIR* dir = opendir(gaProgramDir);
  if (!dir) return false;
  uint32_t i = 0;
  bool same = true;
  while (struct dirent* e = readdir(dir)) {
    if (!IsSetArchive(e->d_name)) continue;
    char path[kPathSize];
    if (i >= gListedSet.count || !JoinPath(path, sizeof path, gaProgramDir, e->d_name) ||
        strcmp(path, gListedSet.text + gListedSet.archives[i].name) != 0) {
      same = false;
      break;
    }
    ++i;
  }
  closedir(dir);
  return same && i == gListedSet.count;
}

bool Plan(ArchDirectory* record) {
  ListedSet& set = gListedSet;
  if (gnJobs < 2 || !set.complete || set.listing || set.count < kMinParallelSet) return false;
  if (gnTotalSize < kMinParallelTotal) return false;
  gRun = ParallelRun{};
  gRun.record = record;
  for (uint32_t i = 0; i < set.count; ++i)
    if (!set.archives[i].korLib && !set.archives[i].unpackLib) gRun.pass2.push_back(i);
  if (gRun.pass2.size() < 2) return false;
  if (!record && !SameArchivesAsPass1()) return false;
  bool planned =
      PlanParallelNames(record, gRun.pass2.data(), static_cast<uint32_t>(gRun.pass2.size()));
  // The workers are forked next: the names should not be resident in each.
  KeepOnlyArchiveNames();
  malloc_trim(0);
  return planned;
}

// Forks one more worker, at the end of gRun.workers.
bool AddWorker() {
  int command[2], report[2];
  if (pipe(command) != 0) return false;
  if (pipe(report) != 0) {
    close(command[0]);
    close(command[1]);
    return false;
  }
  // Nothing buffered may be written twice.
  fflush(stdout);
  fflush(stderr);
  Pass2Worker w;
  w.command = command[1];
  w.report = report[0];
  gRun.workers.push_back(w);
  pid_t pid = fork();
  if (pid == 0) {
    close(command[1]);
    close(report[0]);
    gRun.workers.back().command = command[0];
    gRun.workers.back().report = report[1];
    WorkerMain(gRun.workers.size() - 1);
  }
  close(command[0]);
  close(report[1]);
  if (pid < 0) {
    CloseWorker(gRun.workers.back());
    gRun.workers.pop_back();
    return false;
  }
  gRun.workers.back().pid = pid;
  return true;
}

// What an archive costs to unpack, roughly: its bytes, and for each file
// what making a file costs (about as much as writing 16 KiB).
uint64_t Cost(uint32_t k) {
  const ListedArchive& a = gListedSet.archives[gRun.pass2[k]];
  return a.listedBytes + (uint64_t{a.entryCount} << 14);
}

void ChooseOrder() {
  for (uint32_t k = 0; k < gRun.pass2.size(); ++k) gRun.order.push_back(k);
  std::stable_sort(gRun.order.begin(), gRun.order.end(),
                   [](uint32_t a, uint32_t b) { return Cost(a) > Cost(b); });
  gRun.handed.assign(gRun.pass2.size(), 0);
}

}  // namespace

bool UnpackInParallel(ArchDirectory* record) {
  gnPass2Workers = 0;
  bool planned = Plan(record);
  if (!planned) {
    gRun = ParallelRun{};
    return false;
  }
  size_t count = std::min<size_t>(static_cast<size_t>(gnJobs), gRun.pass2.size());
  count = WorkersWithRoom(count);
  if (count < 2) {
    gRun = ParallelRun{};
    return false;
  }
  gRun.results.resize(gRun.pass2.size());
  gRun.failed = static_cast<uint32_t>(gRun.pass2.size());
  // About 200 reports over the whole set, but neither tiny nor huge ones.
  gRun.reportBytes = std::clamp<int64_t>(gnTotalSize / 200, 16 << 10, 1 << 20);
  BeginParallelProgress(static_cast<uint32_t>(gRun.pass2.size()));

  // Interrupts wait until the loop looks at them (ppoll lets them in); a
  // worker that died must not end this process through SIGPIPE.
  sigset_t interrupts;
  sigemptyset(&interrupts);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&interrupts, sig);
  sigprocmask(SIG_BLOCK, &interrupts, &gRun.unblocked);
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, &gRun.pipeAction);

  gRun.parent = getpid();
  ChooseOrder();
  while (gRun.workers.size() < count && AddWorker()) {
  }
  if (gRun.workers.empty()) {
    RestoreSignals();
    ForgetParallelProgress();
    gRun = ParallelRun{};
    return false;
  }
  gnPass2Workers = static_cast<int>(gRun.workers.size());
  for (Pass2Worker& w : gRun.workers) Hand(w);
  Serve();
  if (gRun.failed < gRun.pass2.size()) FailRun();
  // Every worker has been told to end (its command pipe is closed).
  for (Pass2Worker& w : gRun.workers) {
    Reap(w);
    CloseWorker(w);
  }
  EndParallelProgress();
  // The flags as the sequential pass leaves them: its last listing's.
  const ListedArchive& last = gListedSet.archives[gListedSet.count - 1];
  bIsKorLib = last.korLib;
  bUnpackLib = last.unpackLib;
  RestoreSignals();
  gRun = ParallelRun{};
  CheckInterrupt();
  return true;
}
