// Relaunch and the phase loop. The loop is kept as one dispatch per event so
// that everything the run does between two phases passes through
// DispatchPhaseEvent.
#include <dirent.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/common.h"
#include "container/container.h"
#include "display/display.h"
#include "launcher/launcher.h"
#include "staging/staging.h"

bool gbChildExited = false;
int gnChildStatus = 1;
char** gpArgv = nullptr;

void ResetLauncherState() {
  gbChildExited = false;
  gnChildStatus = 1;
  gpArgv = nullptr;
  gnInstallerOption = 0;
}

void SetProgramDir() {
  const char* slash = strrchr(gaProgramPath, '/');
  if (!slash || slash == gaProgramPath) {
    CopyBounded(gaProgramDir, kPathSize, "/");
    return;
  }
  CopyBoundedN(gaProgramDir, kPathSize, gaProgramPath, static_cast<size_t>(slash - gaProgramPath));
}

bool LibraryPathStartsWithDot(const char* value) {
  return value && (strcmp(value, ".") == 0 || strncmp(value, ".:", 2) == 0);
}

char* BuildRelaunchEntry(const char* value) {
  static const char kBare[] = "LD_LIBRARY_PATH=.";
  static const char kPrefix[] = "LD_LIBRARY_PATH=.:";
  size_t size = value ? sizeof kPrefix + strlen(value) : sizeof kBare;
  char* entry = static_cast<char*>(malloc(size));
  if (!entry) return nullptr;
  if (value)
    FormatBounded(entry, size, "%s%s", kPrefix, value);
  else
    CopyBounded(entry, size, kBare);
  return entry;
}

void RelaunchIfNeeded(char** argv) {
  const char* value = getenv("LD_LIBRARY_PATH");
  if (LibraryPathStartsWithDot(value)) return;
  char* entry = BuildRelaunchEntry(value);
  // Without the new entry the next image would relaunch in its turn, for
  // ever; going on without the "." is the lesser harm.
  if (!entry || putenv(entry) != 0) return;
  execv(gaProgramPath, argv);
  fprintf(stderr, kMsgExecvFailed, gaProgramPath, errno);
  exit(255);
}

void RunInstallPhase() {
  CatchInterrupts();
  nSetupSize = ArchDirectory_MarkerNumber();
  if (nSetupSize != 0)
    InstallBigSetupFile();
  else
    InstallSetupFile(nullptr);
}

namespace {

// KOR_PSPRINT tells the setup program about a print directory in the
// staging directory, when the installation set brought one.
void SetPrintPath() {
  char dir[kPathSize];
  FormatBounded(dir, sizeof dir, "%s/psprint", gaTempDir);
  DIR* stream = opendir(dir);
  if (!stream) return;
  char entry[kPathSize];
  FormatBounded(entry, sizeof entry, "KOR_PSPRINT=%s", dir);
  char* copy = strdup(entry);
  if (!copy || putenv(copy) != 0) fprintf(stderr, kMsgPrintPath, entry);
  closedir(stream);
}

// The setup program's process while it runs, 0 otherwise; read by the
// signal handler.
volatile sig_atomic_t gnSetupPid = 0;

// A request to end the run goes to the setup program, which decides; the
// launcher goes on when it has ended.
void ForwardToSetup(int sig) {
  pid_t pid = gnSetupPid;
  if (pid > 0) kill(pid, sig);
}

const int kSetupSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
const int kForwardedSignals[] = {SIGTERM, SIGHUP};

void BlockSetupSignals(sigset_t* old_mask) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kSetupSignals) sigaddset(&set, sig);
  sigprocmask(SIG_BLOCK, &set, old_mask);
}

// The terminal sends SIGINT and SIGQUIT to the whole job, the setup program
// included: the launcher leaves them to it. SIGTERM and SIGHUP, which come
// to the launcher alone, are handed on.
void HandOverSignals() {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGINT, &ignore, nullptr);
  sigaction(SIGQUIT, &ignore, nullptr);
  struct sigaction forward = {};
  forward.sa_handler = ForwardToSetup;
  sigemptyset(&forward.sa_mask);
  forward.sa_flags = SA_RESTART;
  for (int sig : kForwardedSignals)
    sigaction(sig, SignalIgnoredAtStart(sig) ? &ignore : &forward, nullptr);
}

// Waits for the setup program through forwarded signals. The child is
// first waited for without being reaped, so that its pid cannot be given
// to another process while a signal may still be forwarded to it.
int WaitForSetup(pid_t pid) {
  siginfo_t info;
  int r;
  while ((r = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT)) != 0 &&
         errno == EINTR) {
  }
  gnSetupPid = 0;
  int status = 0;
  pid_t got = -1;
  if (r == 0)
    while ((got = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
  if (got != pid) {
    fputs(kMsgWaitFailed, stderr);
    exit(255);
  }
  return status;
}

}  // namespace

void RunSetupProgram() {
  if (chdir(gaProgramDir) != 0) {
    // The setup program then starts wherever the launcher stands.
  }
  SetPrintPath();
  fflush(stdout);
  fflush(stderr);
  // Until both sides have their dispositions, signals wait.
  sigset_t mask;
  BlockSetupSignals(&mask);
  CheckInterrupt();
  HandOverSignals();
  pid_t pid = fork();
  if (pid < 0) {
    fputs(kMsgForkError, stderr);
    exit(255);
  }
  if (pid == 0) {
    RestoreStartSignals();
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    execv(gaSetupPath, gpArgv);
    fprintf(stderr, kMsgExecvFailed, gaSetupPath, errno);
    _exit(255);
  }
  gnSetupPid = pid;
  sigprocmask(SIG_SETMASK, &mask, nullptr);
  int status = WaitForSetup(pid);
  if (WIFEXITED(status)) {
    gbChildExited = true;
    gnChildStatus = WEXITSTATUS(status);
  }
  if (chdir(gaTempDir) != 0) {
    // KillSetupDir enters the staging directory itself before removing.
  }
  SendEvent(kEventCleanUp);
}

void FinishRun() {
  KillSetupDir();
  if (m_bUseX) CloseProgressWindow();
  exit(gbChildExited ? gnChildStatus : 1);
}

void DispatchPhaseEvent(uint32_t code) {
  // An interrupt of the install phase that came while the loop waited.
  CheckInterrupt();
  switch (code) {
    case kEventStart:
      SendEvent(kEventInstall);
      break;
    case kEventInstall:
      RunInstallPhase();
      break;
    case kEventHide:
      if (m_bUseX) HideProgressWindow();
      SendEvent(kEventRunSetup);
      break;
    case kEventRunSetup:
      RunSetupProgram();
      break;
    case kEventCleanUp:
      FinishRun();  // ends the process
    case kEventRedraw:
      if (m_bUseX) RedrawWindow();
      break;
    default:
      break;  // not a phase event
  }
}

void RunPhaseLoop() {
  SendEvent(kEventStart);
  for (;;) DispatchPhaseEvent(NextEvent());
}
