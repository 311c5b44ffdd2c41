// Relaunch and the phase loop. The loop is kept as one dispatch per event so
// that everything the run does between two phases passes through
// DispatchPhaseEvent.
#include <dirent.h>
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

}  // namespace

void RunSetupProgram() {
  if (chdir(gaProgramDir) != 0) {
    // The setup program then starts wherever the launcher stands.
  }
  SetPrintPath();
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) {
    fputs(kMsgForkError, stderr);
    exit(255);
  }
  if (pid == 0) {
    execv(gaSetupPath, gpArgv);
    fprintf(stderr, kMsgExecvFailed, gaSetupPath, errno);
    _exit(255);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) {
    fputs(kMsgWaitFailed, stderr);
    exit(255);
  }
  if (WIFEXITED(status)) {
    gbChildExited = true;
    gnChildStatus = WEXITSTATUS(status);
  }
  if (chdir(gaTempDir) != 0) {
    // KillSetupDir enters the staging directory itself before removing.
  }
  SendEvent(5);
}

void FinishRun() {
  KillSetupDir();
  if (m_bUseX) CloseProgressWindow();
  exit(gbChildExited ? gnChildStatus : 1);
}

void DispatchPhaseEvent(uint32_t code) {
  switch (code) {
    case 1:
      SendEvent(2);
      break;
    case 2:
      RunInstallPhase();
      break;
    case 3:
      if (m_bUseX) HideProgressWindow();
      SendEvent(4);
      break;
    case 4:
      RunSetupProgram();
      break;
    case 5:
      FinishRun();  // ends the process
    case 6:
      if (m_bUseX) RedrawWindow();
      break;
    default:
      break;  // not a phase event
  }
}

void RunPhaseLoop() {
  SendEvent(1);
  for (;;) DispatchPhaseEvent(NextEvent());
}
