// Interrupts of the install phase. The handler only notes the signal; the
// unpack passes, the progress callback and the phase loop look at the note
// between archives and between output blocks and clean up there, outside the
// handler, where removing a directory tree and calling exit are safe.
#include <signal.h>

#include <cstdlib>

#include "staging/staging.h"

volatile sig_atomic_t gnInterruptSignal = 0;
bool gbStagingCreated = false;

namespace {

// The signals that end an install phase, and with SIGQUIT those whose
// dispositions the setup program gets back as the launcher found them.
const int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};
const int kStartSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
constexpr int kStartCount = sizeof kStartSignals / sizeof kStartSignals[0];

struct sigaction gaStartActions[kStartCount];
bool gbStartSaved = false;

void NoteInterrupt(int sig) {
  if (gnInterruptSignal == 0) gnInterruptSignal = sig;
}

void SaveStartSignals() {
  if (gbStartSaved) return;
  for (int i = 0; i < kStartCount; ++i) sigaction(kStartSignals[i], nullptr, &gaStartActions[i]);
  gbStartSaved = true;
}

}  // namespace

bool SignalIgnoredAtStart(int sig) {
  SaveStartSignals();
  for (int i = 0; i < kStartCount; ++i)
    if (kStartSignals[i] == sig) return gaStartActions[i].sa_handler == SIG_IGN;
  return false;
}

void RestoreStartSignals() {
  if (!gbStartSaved) return;
  for (int i = 0; i < kStartCount; ++i) sigaction(kStartSignals[i], &gaStartActions[i], nullptr);
}

void CatchInterrupts() {
  SaveStartSignals();
  struct sigaction sa = {};
  sa.sa_handler = NoteInterrupt;
  sigemptyset(&sa.sa_mask);
  // Without SA_RESTART: a read that waits for an answer on standard input
  // (the engine's questions) returns, and the interrupt is seen behind it.
  sa.sa_flags = 0;
  for (int sig : kInterrupts)
    // A signal ignored when the launcher started (nohup, a background job)
    // stays ignored.
    if (!SignalIgnoredAtStart(sig)) sigaction(sig, &sa, nullptr);
}

void CheckInterrupt() {
  int sig = gnInterruptSignal;
  if (sig != 0) EndInterrupted(sig);
}

void EndInterrupted(int sig) {
  // Before the staging directory exists there is nothing to remove.
  if (gbStagingCreated) KillSetupDir();
  exit(128 + sig);
}

int32_t __InterruptCallback(int32_t /*position*/) {
  CheckInterrupt();
  return 0;
}
