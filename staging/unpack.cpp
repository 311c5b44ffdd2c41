// The two unpack passes over the "f0_" archives, the listing and progress
// callbacks that keep the size totals, and the free-space check between the
// passes.
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "display/display.h"
#include "patch/patch.h"
#include "staging/set_check.h"
#include "staging/staging.h"
#include "unzip/unzip.h"

char gaSetupPath[kPathSize];
char gaExtractDir[kPathSize];
bool m_bDeleteTemp = true;
bool bExtractBIG = false;
int32_t nSetupSize = 0;

bool gbSize = false;
uint64_t nMinTempSize = 0;
int64_t gnTotalSize = 0;
int64_t gnLastBytesWritten = 0;
int64_t gnTotalBytesWritten = 0;
bool bIsKorLib = false;
bool bUnpackLib = false;

void ResetStagingState() {
  gaSetupPath[0] = '\0';
  gaExtractDir[0] = '\0';
  m_bDeleteTemp = true;
  bExtractBIG = false;
  nSetupSize = 0;
  gbSize = false;
  nMinTempSize = 0;
  gnTotalSize = 0;
  gnLastBytesWritten = 0;
  gnTotalBytesWritten = 0;
  bIsKorLib = false;
  bUnpackLib = false;
  gnInterruptSignal = 0;
  gbStagingCreated = false;
  gnJobs = 1;
  gnPass2Workers = 0;
  ForgetListedSet();
  ForgetParallelProgress();
  gParallelRun = ParallelRun{};
  gWorkerState = WorkerState{};
  gInPlace = InPlaceMember{};
}

namespace {

// The support libraries that the runtime library needs before pass 2, by
// their exact file names as the installation set ships them.
const char* const kSupportLibraries[] = {"libstlport_gcc.so", "libgcc_s.so.1",
                                         "libstdc++.so.3.0.1"};

// A run can end in a mere warning although it left entries out (encrypted,
// an unknown method, a directory where a file must go): the staging
// directory would lack them.
void CheckAllWritten(const char* archive) {
  if (kx_entries_not_written == 0) return;
  FailNotWritten(archive, static_cast<int>(kx_entries_not_written));
}

// Copies a member out into the staging directory, as a pass reads it when
// it cannot read it in place.
void CopyOut(ArchDirectory* record, const char* name) {
  bool copied = ArchDirectory_GetFile(record, name, gaTempDir);
  // Copying a large member out is a long step of its own.
  CheckInterrupt();
  if (!copied) FailCopyOut(name);
}

// Lists one archive and unpacks it when this pass is the one for it. Pass
// 1 keeps what it listed for a parallel pass 2. A member of `record` read
// in place whose entries might not be unpacked as beside its copy is
// copied out for the unpacking.
void UnpackArchive(const char* archive, bool first_pass, ArchDirectory* record) {
  if (first_pass) BeginListedArchive(archive);
  int code = ListSetArchive(archive, __EnumFilesCallBack);
  if (first_pass) EndListedArchive(bIsKorLib, bUnpackLib);
  if (IsEngineFailure(code)) FailUnpack(archive, code);
  bool isLibrary = bIsKorLib || bUnpackLib;
  int32_t (*progress)(int32_t);
  if (first_pass && isLibrary)
    progress = __InterruptCallback;
  else if (!first_pass && !isLibrary)
    progress = __UnzipCallback;
  else
    return;
  if (gInPlace.active && !InPlaceUnpackFits()) {
    gInPlace.active = false;
    CopyOut(record, archive);
  }
  code = UnpackSetArchive(archive, progress);
  if (IsEngineFailure(code)) FailUnpack(archive, code);
  CheckAllWritten(archive);
  CheckInterrupt();
}

}  // namespace

// A code of 1 is a warning and 1111 means "nothing matched"; anything else
// from 2 on leaves the staging directory incomplete.
bool IsEngineFailure(int code) { return code >= PK_ERR && code != PK_NOMATCH; }

void FailUnpack(const char* archive, int code) {
  // An interrupt can make the engine fail (a question's read cut short);
  // then the interrupt is what ends the run.
  CheckInterrupt();
  FailStaging(kMsgCannotUnpack, gpProgramName, archive, code, kx_result_text(code));
}

void FailNotWritten(const char* archive, int count) {
  CheckInterrupt();
  FailStaging(kMsgNotWritten, gpProgramName, archive, count);
}

void UnpackBIG2Temp(ArchDirectory* record, bool first_pass) {
  uint32_t count = ArchDirectory_GetCount(record);
  ArchEntry** list = ArchDirectory_GetRawList(record);
  for (uint32_t i = 0; i < count; ++i) {
    const char* name = list[i]->pName;
    if (!IsSetArchive(name)) continue;
    CheckInterrupt();
    if (!FindInPlace(record, name)) CopyOut(record, name);
    UnpackArchive(name, first_pass, record);
    if (!gInPlace.active) unlink(name);
    gInPlace.active = false;
  }
}

int Unpack2Temp(bool first_pass) {
  DIR* dir = opendir(gaProgramDir);
  if (!dir) return 0;
  while (struct dirent* e = readdir(dir)) {
    if (!IsSetArchive(e->d_name)) continue;
    CheckInterrupt();
    char path[kPathSize];
    if (!JoinPath(path, sizeof path, gaProgramDir, e->d_name)) RefusePath(gaProgramDir, e->d_name);
    UnpackArchive(path, first_pass, nullptr);
  }
  closedir(dir);
  return 1;
}

void __EnumFilesCallBack(const char* name, uint32_t size, int32_t /*extra*/) {
  if (name) {
    NoteListedName(name, size);
    NoteInPlaceEntry(name, size);
  }
  if (gbSize) {
    nMinTempSize += size;
    gnTotalSize += size;
  }
  bIsKorLib = false;
  bUnpackLib = false;
  if (!name) return;
  if (WildcardMatch("libkor.so*", name)) {
    CopyBounded(gaRuntimeLibName, kPathSize, name);
    bIsKorLib = true;
    return;
  }
  for (const char* lib : kSupportLibraries)
    if (strcmp(name, lib) == 0) bUnpackLib = true;
}

int32_t __UnzipCallback(int32_t position) {
  // Called after every output block: where a large archive sees an
  // interrupt without delay.
  CheckInterrupt();
  if (gnTotalSize < 100) return 0;
  // A report that is not larger than the last one starts a new output file:
  // the finished file's size is banked.
  if (position <= gnLastBytesWritten) gnTotalBytesWritten += gnLastBytesWritten;
  gnLastBytesWritten = position;
  DrawProgress(ProgressPercent(position + gnTotalBytesWritten));
  return 0;
}

int ProgressPercent(int64_t done) {
  int64_t percent = done / (gnTotalSize / 100);
  // Sizes listed too small make the quotient large; DrawProgress takes an int.
  return percent > 100 ? 100 : percent < 0 ? 0 : static_cast<int>(percent);
}

uint64_t FreeKiB(uint64_t block_size, uint64_t blocks_available) {
  if (block_size < 1024) return blocks_available / (1024 / block_size);
  uint64_t kib;
  if (__builtin_mul_overflow(block_size / 1024, blocks_available, &kib)) return UINT64_MAX;
  return kib;
}

void CheckTempSpace() {
  nMinTempSize >>= 10;
  struct statfs fs;
  // Without a usable answer from the file system there is nothing sound to
  // compare with; the engine still reports a full disk when it meets one.
  if (statfs(gaTempDir, &fs) != 0 || fs.f_bsize <= 0) return;
  uint64_t freeKiB = FreeKiB(static_cast<uint64_t>(fs.f_bsize), fs.f_bavail);
  if (freeKiB < nMinTempSize) FailStaging(kMsgTempFull, gpProgramName, gaTempDir);
}
