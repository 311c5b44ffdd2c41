// How the install phase ends when it cannot go on: the reason on standard
// error, on a line of its own, and no staging directory left behind.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "staging/staging.h"
#include "unzip/unzip.h"

void CloseEngineLine() {
  if (!kx_stderr_line_open) return;
  fputc('\n', stderr);
  kx_stderr_line_open = 0;
}

void AbortStaging() {
  // Before the staging directory exists there is nothing to remove.
  if (gbStagingCreated) KillSetupDir();
  exit(255);
}

void FailStaging(const char* fmt, ...) {
  CloseEngineLine();
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  AbortStaging();
}

void RefusePath(const char* dir, const char* name) {
  CloseEngineLine();
  ReportPathTooLong(dir, name);
  AbortStaging();
}

bool IsLackOfSpace(int err) { return err == ENOSPC || err == EDQUOT; }

void FailCopyOut(const char* name) {
  if (m_nLastCopyError == kArchPathTooLong) RefusePath(gaTempDir, name);
  if ((m_nLastCopyError == kArchCannotWrite || m_nLastCopyError == kArchCannotCreate) &&
      IsLackOfSpace(m_nLastCopyErrno))
    FailStaging(kMsgTempFull, gpProgramName, gaTempDir);
  FailStaging(kMsgCannotCopyOut, gpProgramName, name, gaProgramPath);
}
