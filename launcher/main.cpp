// Entry point: options, own path, relaunch, host checks, X set-up, then the
// phase loop, which ends the process. The installer's own options end it
// right after the option scan.
#include <cstdio>
#include <cstdlib>

#include "common/common.h"
#include "display/display.h"
#include "hostcheck/hostcheck.h"
#include "launcher/launcher.h"

int main(int argc, char** argv) {
  OpenStandardDescriptors();
  static char* emptyArgv[] = {const_cast<char*>(""), nullptr};
  if (argc < 1 || !argv[0]) {
    argc = 1;
    argv = emptyArgv;
  }
  gpArgv = argv;
  gpProgramName = argv[0];
  ScanOptions(argc, argv);
  if (gnInstallerOption) RunInstallerOption(argc, argv);
  TakeProgramPath(argv[0]);
  RelaunchIfNeeded(argv);
  check_system();
  check_glibc();
  m_bUseX = MayUseX(argc, argv) != 0;
  SetProgramDir();
  if (m_bUseX) OpenProgressWindow();
  RunPhaseLoop();
}
