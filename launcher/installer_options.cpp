// The installer's own options: they explain, show, check or unpack the
// installation set without installing, so they never reach a setup
// program. They are served in the first process image, right after the
// option scan: no relaunch, no host check, no X connection, no staging
// directory. One stands alone on the command line, so that it cannot be
// mistaken for an argument meant for the setup program and nothing else on
// the line is silently dropped.
#include <strings.h>

#include <cstdio>
#include <cstdlib>

#include "common/common.h"
#include "launcher/launcher.h"
#include "staging/staging.h"

int gnInstallerOption = 0;

const char kInstallerHelp[] =
    "usage: %s [OPTION...]\n"
    "Installs Quorvane: unpacks the installation set (appended to this file, or\n"
    "the f0_ archives beside it) into a staging directory under $TMP, else\n"
    "$TEMP, else /tmp, and runs its setup program with every argument given here.\n"
    "\n"
    "Options of the installation (the setup program sees them too; case does\n"
    "not matter):\n"
    "  -r, -r:FILE, -rsp1..., -rsp2...  unattended: no window, dots on the console\n"
    "  -display NAME                    the X display for the progress window\n"
    "  -extract [DIR]                   copy every member of an appended set into\n"
    "                                   DIR (default: the current directory), exit\n"
    "  -patch PATH, -patch:PATH         patch the installation at PATH\n"
    "  -dontdeletetemp                  keep the staging directory at the end\n"
    "\n"
    "Options of the installer itself (alone on the command line; no X, no setup\n"
    "program, no staging directory):\n"
    "  --installer-help                 this text\n"
    "  --installer-info                 mode, path, version, volumes, members, the\n"
    "                                   unpacked size and the archive with setup\n"
    "  --installer-list                 every file of the set: size, archive, name\n"
    "  --installer-check                every volume there and whole, every f0_\n"
    "                                   archive tested; status 0 when all is well\n"
    "  --installer-extract DIR          unpack the set's files into DIR (made when\n"
    "                                   missing), then exit\n"
    "\n"
    "Exit status: the setup program's; 255 for an error of the installer.\n";

namespace {

int RunInfo(const char*) { return ShowSetInfo(); }
int RunList(const char*) { return ListSetFiles(); }
int RunCheck(const char*) { return CheckSet(); }
int RunExtract(const char* dir) { return ExtractSetFiles(dir); }

struct InstallerOption {
  const char* name;
  bool takesDir;
  int (*run)(const char* dir);  // null: the help text
};

const InstallerOption kOptions[] = {
    {"--installer-help", false, nullptr},
    {"--installer-info", false, RunInfo},
    {"--installer-list", false, RunList},
    {"--installer-check", false, RunCheck},
    {"--installer-extract", true, RunExtract},
};

const InstallerOption* FindOption(const char* arg) {
  for (const InstallerOption& o : kOptions)
    if (strcasecmp(arg, o.name) == 0) return &o;
  return nullptr;
}

[[noreturn]] void RefuseCompany(const char* option, const char* other) {
  fprintf(stderr, kMsgInstallerAlone, gpProgramName, option, other, gpProgramName);
  exit(255);
}

[[noreturn]] void RefuseNoDir() {
  fprintf(stderr, kMsgInstallerNoDir, gpProgramName, gpProgramName);
  exit(255);
}

}  // namespace

bool IsInstallerOption(const char* arg) { return strncasecmp(arg, "--installer-", 12) == 0; }

void RunInstallerOption(int argc, char** argv) {
  const int at = gnInstallerOption;
  const InstallerOption* option = FindOption(argv[at]);
  if (!option) {
    fprintf(stderr, kMsgInstallerUnknown, gpProgramName, argv[at], gpProgramName);
    exit(255);
  }
  const int wanted = option->takesDir ? 3 : 2;
  if (option->takesDir && at == 1 && argc < wanted) RefuseNoDir();
  if (at != 1) RefuseCompany(argv[at], argv[1]);
  if (argc > wanted) RefuseCompany(argv[at], argv[wanted]);
  const char* dir = option->takesDir ? argv[2] : nullptr;
  if (dir && dir[0] == '\0') RefuseNoDir();
  if (!option->run) {
    printf(kInstallerHelp, gpProgramName);
    exit(0);
  }
  TakeProgramPath(argv[0]);
  SetProgramDir();
  int status = option->run(dir);
  fflush(stdout);
  exit(status);
}
