// The install phase: the staging directory, the unpack passes around the
// space check, the patch steps, the files the setup program reads, the
// version links and permissions, and the extract-only run.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "display/display.h"
#include "patch/patch.h"
#include "staging/staging.h"

namespace {

constexpr uint32_t kBigModeReserve = 8192000;   // bytes, exactly 8000 KiB
constexpr uint32_t kPlainModeReserve = 512000;  // bytes, 500 KiB

// Staged files that must be executable; the last one is the setup program.
const char* const kExecutables[] = {"setup.bin", "qvpatchlevel.sh", "qvrev", "setup"};
// The member that -extract makes executable, and its mode there.
const char kExtractedSetup[] = "setup";
constexpr unsigned kExtractedSetupMode = 0775;

// setup.ini tells the setup program where the installation set is: the
// launcher's directory, or in big mode the launcher itself and the offset of
// the set inside it.
const char kSetupIniHead[] = "[source]\n";
const char kSetupIniPath[] = "path=%s\n";
const char kSetupIniBig[] = "big=1\noffset=%ld\n";

// The bootstrap file names the services file; a patch run uses the one of
// the installed product.
const char kZebrcHead[] = "[bootstrap]\nZEB_TYPES = types.rdb\n";
const char kZebrcPatch[] = "ZEB_SERVICES = services.rdb";
const char kZebrcSetup[] = "ZEB_SERVICES = setup_services.rdb";

void LinkPass() {
  DIR* dir = opendir(gaTempDir);
  if (!dir) return;
  while (struct dirent* e = readdir(dir)) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    makeSymLink(e->d_name);
  }
  closedir(dir);
}

// The files are named relative to the working directory, the staging
// directory, so that a long staging path does not matter; a name that an
// archive made a link is not changed, as the mode would go to the link's
// target. The setup program is started by its full path.
void MakeExecutables() {
  for (const char* name : kExecutables) SetFileModeNoFollow(name, 0700);
  const char* setup = kExecutables[sizeof kExecutables / sizeof kExecutables[0] - 1];
  if (!JoinPath(gaSetupPath, kPathSize, gaTempDir, setup)) RefusePath(gaTempDir, setup);
}

// Programs are started from the staging directory; on a file system
// mounted noexec that can only fail, after everything has been unpacked.
void RefuseNoExecTemp() {
  char path[kPathSize];
  GetTempPath(path, sizeof path);
  struct statvfs fs;
  // An empty temporary path puts the staging directory into the current one.
  if (statvfs(path[0] ? path : ".", &fs) != 0 || !(fs.f_flag & ST_NOEXEC)) return;
  fprintf(stderr, kMsgTempNoExec, gpProgramName, path);
  exit(255);
}

// The staging path is used after the launcher has changed into its own
// directory (to start the setup program, to remove the staging directory),
// so a relative one (from an empty TMP) is made absolute once it exists.
void MakeTempDirAbsolute() {
  if (gaTempDir[0] == '/') return;
  char cwd[kPathSize];
  if (getcwd(cwd, sizeof cwd)) CopyBounded(gaTempDir, kPathSize, cwd);
}

// The staging name, refused when it or the temporary path it is made of does
// not fit in a path buffer: a cut name is another directory, perhaps an
// ancestor of the one the user chose.
void ChooseStagingName() {
  char tmp[2 * kPathSize];
  GetTempPath(tmp, sizeof tmp);
  if (strlen(tmp) >= kPathSize) RefusePath(tmp, nullptr);
  // The temporary path fits, so the whole name always does here.
  char name[2 * kPathSize] = "";
  GetTempFile(name, sizeof name);
  if (strlen(name) >= kPathSize) RefusePath(name, nullptr);
  CopyBounded(gaTempDir, kPathSize, name);
}

void CreateStagingDir() {
  ChooseStagingName();
  RefuseNoExecTemp();
  if (gaTempDir[0] == '\0') {
    fprintf(stderr, kMsgNoTempPath, gpProgramName);
    exit(255);
  }
  // Names taken meanwhile (launchers started together) are passed over.
  if (!CreateTempDir(gaTempDir, kPathSize)) {
    fprintf(stderr, kMsgCannotCreateTemp, gpProgramName, gaTempDir);
    exit(255);
  }
  gbStagingCreated = true;
  if (chdir(gaTempDir) != 0) {
    fprintf(stderr, kMsgCannotEnterTemp, gpProgramName, gaTempDir);
    exit(255);
  }
  MakeTempDirAbsolute();
}

[[noreturn]] void RunExtract(ArchDirectory* record) {
  if (gaExtractDir[0] == '\0') {
    CopyBounded(gaExtractDir, kPathSize, ".");
  } else if (chdir(gaExtractDir) != 0) {
    fprintf(stderr, kMsgCannotChangeDir, gpProgramName, gaExtractDir);
    exit(255);
  }
  fputs(kMsgExtracting, stderr);
  unsigned failures = ExtractAllMembers(record);
  exit(failures ? 255 : 0);
}

}  // namespace

// The setup program's mode is set on the copy itself, so a link standing
// at its name in the target (a shared folder) changes nothing, and nothing
// is changed when the set has no setup program.
unsigned ExtractAllMembers(ArchDirectory* record) {
  uint32_t count = ArchDirectory_GetCount(record);
  ArchEntry** list = ArchDirectory_GetRawList(record);
  unsigned failures = 0;
  for (uint32_t i = 0; i < count; ++i) {
    CheckInterrupt();
    const char* name = list[i]->pName;
    bool copied = strcmp(name, kExtractedSetup) == 0
                      ? ArchDirectory_GetFileWithMode(record, name, ".", kExtractedSetupMode)
                      : ArchDirectory_GetFile(record, name, ".");
    if (copied) continue;
    fprintf(stderr, kMsgCannotExtract, gpProgramName, name);
    ++failures;
  }
  return failures;
}

// Creates a file of the staging directory for writing, replacing what
// stands at that name without following a link an archive may have put
// there; the setup program's files that cannot be opened are left out.
static FILE* CreateStagedFile(const char* name) {
  char path[kPathSize];
  if (!JoinPath(path, sizeof path, gaTempDir, name)) RefusePath(gaTempDir, name);
  int fd = CreateFileNoFollow(path, 0666);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "w");
  if (!f) close(fd);
  return f;
}

void WriteSetupIni(bool big_mode) {
  FILE* f = CreateStagedFile("setup.ini");
  if (!f) return;
  fputs(kSetupIniHead, f);
  fprintf(f, kSetupIniPath, big_mode ? gaProgramPath : gaProgramDir);
  if (big_mode) fprintf(f, kSetupIniBig, static_cast<long>(nSetupSize));
  fclose(f);
}

void WriteZebrc(bool has_patch_list) {
  FILE* f = CreateStagedFile("zebrc");
  if (!f) return;
  fputs(kZebrcHead, f);
  fputs(has_patch_list ? kZebrcPatch : kZebrcSetup, f);
  fclose(f);
}

bool VersionLinkName(const char* name, char* work, size_t size) {
  CopyBounded(work, size, name);
  // Count the numeric components at the end ("libx.so.1.2" has two); the
  // scan stops at the third, which stays part of the link name.
  int count = 0;
  for (;;) {
    char* dot = strrchr(work, '.');
    if (!dot || !isdigit(static_cast<unsigned char>(dot[1]))) break;
    if (++count == 3) break;
    *dot = '\0';
  }
  if (count != 2 && count != 3) return false;
  if (count == 2) {
    // Two numeric components: the link drops only the last one.
    CopyBounded(work, size, name);
    *strrchr(work, '.') = '\0';
  }
  return true;
}

int makeSymLink(const char* name) {
  char work[kPathSize];
  if (!VersionLinkName(name, work, sizeof work)) return 0;
  char link[kPathSize], target[kPathSize];
  // A link whose paths do not fit is not made (like one whose name is taken).
  if (!JoinPath(link, sizeof link, gaTempDir, work) ||
      !JoinPath(target, sizeof target, gaTempDir, name))
    return 0;
  return symlink(target, link) == 0;
}

int InstallBigSetupFile() {
  static ArchDirectory record;
  ArchDirectory_Init(&record);
  if (!ArchDirectory_SetArchFile(&record, gaProgramPath)) {
    fprintf(stderr, kMsgCannotOpenArchive, gpProgramName, gaProgramPath);
    exit(255);
  }
  if (bExtractBIG) RunExtract(&record);
  return InstallSetupFile(&record);
}

int InstallSetupFile(ArchDirectory* record) {
  const bool big = record != nullptr;
  unsigned char patchList = 0;
  gpPatchEnumCallBack = __EnumFilesCallBack;
  gpPatchUnzipCallBack = __UnzipCallback;
  CheckInterrupt();
  CreateStagingDir();
  CheckInterrupt();

  ChooseJobs();
  gbSize = true;
  if (big)
    UnpackBIG2Temp(record, true);
  else
    Unpack2Temp(true);
  nMinTempSize += big ? kBigModeReserve : kPlainModeReserve;
  gbSize = false;
  LinkPass();

  gbSize = true;
  // The patch step has written its message, if any.
  if (!HandlePatch(record, &patchList, true) && patchList) AbortStaging();
  gbSize = false;
  CheckInterrupt();
  CheckTempSpace();

  bool parallel = UnpackInParallel(record);
  // What pass 1 listed is of no further use.
  ForgetListedSet();
  if (!parallel) {
    if (big)
      UnpackBIG2Temp(record, false);
    else
      Unpack2Temp(false);
  }
  if (!HandlePatch(record, &patchList, false)) AbortStaging();
  CheckInterrupt();
  DrawProgress(100);

  WriteSetupIni(big);
  WriteZebrc(patchList != 0);
  MakeExecutables();
  LinkPass();
  CheckInterrupt();
  SendEvent(kEventHide);
  return 1;
}
