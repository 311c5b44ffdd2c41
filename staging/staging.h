// Staging: the staging directory, the two unpack passes with their space
// check and progress accounting, and the preparation of the staged setup
// program (setup.ini, zebrc, version links, permissions, -extract).
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <vector>

#include "common/common.h"
#include "container/container.h"

// --- Messages of the staging subsystem (standard error) ---------------------
inline constexpr const char kMsgWillNotDelete[] = "%s will not delete.";
// The engine's result code, then its meaning in words.
inline constexpr const char kMsgCannotUnpack[] = "%s: cannot unpack %s (error %d: %s)\n";
// The engine went through the archive but left selected entries out.
inline constexpr const char kMsgNotWritten[] = "%s: cannot unpack %s (%d entries were not written)\n";
inline constexpr const char kMsgCannotCopyOut[] = "%s: cannot copy %s out of %s\n";
inline constexpr const char kMsgTempFull[] = "%s: The temporary directory is full. (%s)\n";
inline constexpr const char kMsgCannotOpenArchive[] = "%s: cannot open archivefile %s\n";
inline constexpr const char kMsgCannotChangeDir[] = "%s: could not change directory (%s)\n";
inline constexpr const char kMsgExtracting[] = " extracting files please wait...\n";
inline constexpr const char kMsgCannotExtract[] = "%s: cannot extract %s\n";
inline constexpr const char kMsgNoTempPath[] = "%s: cannot find temppath!\n";
inline constexpr const char kMsgCannotCreateTemp[] = "%s: could not create temporary directory (%s)\n";
inline constexpr const char kMsgCannotEnterTemp[] =
    "%s: could not change to temporary directory (%s)\n";
// The number of workers for pass 2 could not be read from QV_JOBS.
inline constexpr const char kMsgBadJobs[] =
    "%s: QV_JOBS=%s is not a number from 1 to 16; ignored\n";
// The worker process that unpacked an archive of a parallel pass 2 ended
// without saying how the archive went.
inline constexpr const char kMsgUnpackKilled[] =
    "%s: cannot unpack %s (its unpacking process was killed by signal %d)\n";
inline constexpr const char kMsgUnpackLost[] =
    "%s: cannot unpack %s (its unpacking process ended without a result)\n";
inline constexpr const char kMsgTempNoExec[] =
    "%s: programs cannot be run from the temporary directory %s (mounted noexec); set TMP to "
    "another directory\n";

// --- Messages of the installer's own options ---------------------------------
// Standard error.
inline constexpr const char kMsgCannotReadSetDir[] = "%s: cannot read the directory %s (%s)\n";
inline constexpr const char kMsgCannotList[] = "%s: cannot list %s (%s)\n";
inline constexpr const char kMsgCannotUseTemp[] = "%s: cannot copy %s into the temporary directory %s (%s)\n";
inline constexpr const char kMsgSetLine[] = "%s: %s\n";  // a finding of the set check
inline constexpr const char kMsgCannotMakeDir[] = "%s: cannot create the directory %s (%s)\n";
inline constexpr const char kMsgExtractIntoLink[] =
    "%s: will not extract into %s: it is a symbolic link; give the directory it leads to\n";
inline constexpr const char kMsgCannotEnterDir[] = "%s: cannot extract into %s (%s)\n";
// Why an archive of the set cannot be read (the parenthesis above).
inline constexpr const char kWhyBadVolume[] = "its bytes lie in a missing or short volume";
inline constexpr const char kWhyPastEnd[] = "its bytes run past the end of the installer";
inline constexpr const char kWhyNotZip[] = "not a ZIP archive: it ends in no end of central directory record";
inline constexpr const char kWhyEngine[] = "error %d: %s";
// Standard output: --installer-info.
inline constexpr const char kInfoMode[] = "mode:             %s\n";
inline constexpr const char kInfoInstaller[] = "installer:        %s\n";
inline constexpr const char kInfoVersion[] = "launcher version: %s\n";
inline constexpr const char kInfoSetDir[] = "set directory:    %s\n";
inline constexpr const char kInfoVolumes[] = "volumes:          %llu%s\n";
inline constexpr const char kInfoOneCutFile[] = " (one file, cut short)";
inline constexpr const char kInfoVolume[] = "  %10llu  %s\n";
inline constexpr const char kInfoVolumeShort[] = "  %10llu  %s (cut short: %llu bytes expected)\n";
inline constexpr const char kInfoVolumeMissing[] = "  %10s  %s (missing: %llu bytes expected)\n";
inline constexpr const char kInfoMembers[] = "members:          %u\n";
inline constexpr const char kInfoArchives[] = "archives:         %u\n";
inline constexpr const char kInfoMember[] = "  %10llu  %s%s\n";
inline constexpr const char kInfoNotUnpacked[] = " (not unpacked)";
inline constexpr const char kInfoPatchList[] = " (patch list)";
inline constexpr const char kInfoUnpacked[] = "unpacked:         %s in %s from %s\n";
inline constexpr const char kInfoUnpackedPart[] = "unpacked:         at least %s in %s; %u of %s could not be read\n";
inline constexpr const char kInfoSetup[] = "setup:            in %s\n";
inline constexpr const char kInfoNoSetup[] = "setup:            none: no f0_ archive holds a top-level 'setup'\n";
inline constexpr const char kInfoSetupUnknown[] = "setup:            not in the archives that could be read\n";
// --installer-list: size, archive, name.
inline constexpr const char kListLine[] = "%10u  %s  %s\n";
// --installer-check in plain mode (big mode ends with kCheckSummary).
inline constexpr const char kCheckPlainSummary[] = "'%s': %s: %s beside it, %s, %u of them tested, %s";
// --installer-extract.
inline constexpr const char kExtractHeading[] = "extracting the installation set into %s\n";
inline constexpr const char kExtractDone[] = "%s (%s) from %s extracted into %s\n";

// --- Process-wide staging state ---------------------------------------------
extern char gaSetupPath[kPathSize];   // the setup program to run
extern char gaExtractDir[kPathSize];  // target of an -extract run
extern bool m_bDeleteTemp;            // remove the staging directory at the end
extern bool bExtractBIG;              // -extract run
extern int32_t nSetupSize;            // the number behind the container marker

extern bool gbSize;                   // listed sizes count towards the totals
// The sums over a set are 64-bit: a set may unpack to many gigabytes,
// although each file stays below 2 GiB (the engine's positions are 32-bit).
extern uint64_t nMinTempSize;         // bytes (later KiB) needed for staging
extern int64_t gnTotalSize;           // the 100 % mark of the progress display
extern int64_t gnLastBytesWritten;    // the last position reported
extern int64_t gnTotalBytesWritten;   // bytes of output files banked
extern bool bIsKorLib;                // last listed file is the runtime library
extern bool bUnpackLib;               // last listed file is a support library

void ResetStagingState();

// --- Staging directory ------------------------------------------------------
char* GetTempPath(char* buffer, unsigned size);
void GetTempFile(char* buffer, unsigned size);
// Makes the staging directory (mode 0700) under the first free name, going
// on with the next number when mkdir finds a name taken since it was tested
// (at most 10000 tries). True when it was made. False otherwise: buffer is
// as it was when no name was free, or the name does not fit whole into
// size bytes (no directory is made at a cut name); else it holds the last
// name tried.
bool CreateTempDir(char* buffer, unsigned size);
// Removes everything in the directory that stream reads (the stream stays
// open), through descriptors: no link is followed and the working
// directory does not matter. A directory that cannot be opened stays, with
// the directories above it. The work is spread over RemovalWorkers()
// worker processes, which have ended when it returns; KillDirWithWorkers
// takes the number (1: this process alone).
void KillDir(DIR* stream);
void KillDirWithWorkers(DIR* stream, unsigned workers);
// One per usable core, or QV_JOBS when it is set to a number; at most 8.
unsigned RemovalWorkers();
// Workers a run may use: QV_JOBS when it is a number from 1 on, else one per
// core this process may run on; at most `most`. *bad (when given) tells that
// QV_JOBS was set to something else, which is then ignored.
int JobsWanted(int most, bool* bad);
void KillSetupDir();

// --- Unpack passes and space check ------------------------------------------
void UnpackBIG2Temp(ArchDirectory* record, bool first_pass);
int Unpack2Temp(bool first_pass);
void __EnumFilesCallBack(const char* name, uint32_t size, int32_t extra);
int32_t __UnzipCallback(int32_t position);
// The percentage of the progress display for done bytes of gnTotalSize (at
// least 100), clamped to 0..100.
int ProgressPercent(int64_t done);
// Free KiB from a block size and a count of available blocks; saturates
// only where 64 bits would wrap.
uint64_t FreeKiB(uint64_t block_size, uint64_t blocks_available);
// Ends the process when the staging file system has less than
// nMinTempSize KiB free; skips the check when the file system cannot tell.
void CheckTempSpace();

// A code of the engine that leaves the staging directory incomplete: from 2
// on, except "nothing matched".
bool IsEngineFailure(int code);
// The failures of one archive of pass 2, as the sequential pass reports
// them: the engine's result, or the entries it left out.
[[noreturn]] void FailUnpack(const char* archive, int code);
[[noreturn]] void FailNotWritten(const char* archive, int count);

// --- Members read in place ---------------------------------------------------
// In big mode the passes read an f0_ member where it lies in the installer,
// named by its stored name as its copy in the staging directory was, where
// that copy could have made no difference (see in_place.cpp); otherwise
// they copy it out, and delete the copy after it has been read.
struct InPlaceMember {
  bool active;                 // the member in hand is read in place
  char volume[kArchNameSize];  // the volume file that holds it
  int64_t offset, size;        // where it lies in that file
  const char* name;            // its stored name, the name its copy would have had
  uint64_t blockSize;          // of the staging directory's file system
  uint64_t freeBytes, freeFiles;  // room there beside the copy
  uint64_t needBytes, needFiles;  // what its listed entries take at most
  bool meetsName;              // a listed entry might be written where the copy stood
};
extern InPlaceMember gInPlace;
// Whether member `name` of the record may be listed in place; sets gInPlace.
bool FindInPlace(ArchDirectory* record, const char* name);
// Called for each entry that the listing of the member in hand gives.
void NoteInPlaceEntry(const char* name, uint32_t size);
// After its listing: whether the member in hand may be unpacked in place
// too. When it may not, the pass copies it out after all.
bool InPlaceUnpackFits();
// The engine's listing (pattern "*", extra value 0) and unpacking (quiet
// level "qq") of an archive of the set: in place while gInPlace.active,
// else the file `archive`.
int ListSetArchive(const char* archive, void (*callback)(const char*, uint32_t, int32_t));
int UnpackSetArchive(const char* archive, int32_t (*callback)(int32_t));

// --- Parallel pass 2 ----------------------------------------------------------
// After pass 1 every name of the set is known. When no order of the
// archives can matter (PlanParallelNames), pass 2 runs on worker processes,
// one per core up to kMaxJobs, or QV_JOBS of them; the engine keeps its
// process-wide state, so each worker is a process of its own (fork) that
// runs the engine on one archive at a time. Only this process draws the
// progress, prints, and cleans up; workers end with _exit.
constexpr int kMaxJobs = 16;
// Sets of fewer archives stay sequential.
constexpr uint32_t kMinParallelSet = 4;
// Below this total a single report of 2048 bytes may move the progress by
// more than one step of 5 %, so the dots would depend on how the reports
// fall; such small sets stay sequential.
constexpr int64_t kMinParallelTotal = 100 * 410;

extern int gnJobs;          // workers pass 2 may use; 1 is the sequential pass
extern int gnPass2Workers;  // workers the last pass 2 ran on; 0 for the sequential pass
// gnJobs from QV_JOBS (1 to 16; more counts as 16; anything else is ignored
// with kMsgBadJobs), else from the cores this process may run on.
void ChooseJobs();

// What pass 1 listed: every archive in set order with its names (only while
// gnJobs > 1). Texts are NUL-terminated, back to back in `text`.
struct ListedArchive {
  size_t name;          // the archive as the engine was given it
  size_t firstEntry;    // its first listed name (until KeepOnlyArchiveNames)
  uint32_t entryCount;
  uint64_t listedBytes;  // the sizes its listing gave
  bool korLib, unpackLib;  // the flags its listing left
};
struct ListedSet {
  ListedArchive* archives;
  uint32_t count, archiveCapacity;
  char* text;
  size_t textUsed, textCapacity;
  bool listing;   // a listing is being recorded
  bool complete;  // every archive recorded, each with at least one name
};
extern ListedSet gListedSet;
void BeginListedArchive(const char* archive);
void NoteListedName(const char* name, uint32_t size);
void EndListedArchive(bool kor_lib, bool unpack_lib);
void ForgetListedSet();
// Drops the names listed, keeping the archives' own (before workers are
// forked, so that each does not carry them).
void KeepOnlyArchiveNames();
// The output path the engine's name mapping gives an entry name, with
// empty and "." components left out, into out; is_dir when the name ends in
// '/'. False when the path is uncertain (a quoting control-V) or one the
// engine refuses (from the root, "..", no file name).
bool MappedName(const char* name, char* out, size_t size, bool* is_dir);
// Whether the archives pass2[0..count) of gListedSet may be unpacked in any
// order (see setnames.cpp); when they may, their directories are made.
bool PlanParallelNames(ArchDirectory* record, const uint32_t* pass2, uint32_t count);

// The progress of one archive as __UnzipCallback would keep it, except for
// the bank of the first report, which depends on the archive before it.
struct ArchiveProgress {
  int32_t called;    // nonzero once the engine reported
  int32_t first;     // the first position reported
  int32_t position;  // the last position reported
  int64_t banked;    // positions banked at later reports
};
void AccountPosition(ArchiveProgress* progress, int32_t position);
// The display of a parallel pass 2: the bytes that the sequential pass will
// surely have counted when it has come as far, so that the progress only
// grows, and ends where the sequential pass ends, with its totals.
struct ParallelProgress {
  ArchiveProgress* archives;
  uint8_t* state;        // per archive: done, first report's bank decided
  uint32_t count;
  uint32_t prefix;       // the archives before it are done
  int64_t lastPosition;  // the last position of the done prefix
  int64_t startPosition;  // gnLastBytesWritten at the start
  int64_t base;          // gnTotalBytesWritten at the start
  int64_t sure;          // counted so far beyond base
  int drawn;             // the last percentage drawn, -1 for none
};
extern ParallelProgress gParallelProgress;
void BeginParallelProgress(uint32_t archives);
void NoteArchiveProgress(uint32_t archive, const ArchiveProgress& progress);
void NoteArchiveDone(uint32_t archive);
void DrawParallelProgress();
// Leaves gnTotalBytesWritten and gnLastBytesWritten as the sequential pass
// would, for the patch step that goes on counting.
void EndParallelProgress();
void ForgetParallelProgress();
// This process's side of a parallel pass 2: the workers and what they
// reported, per archive of pass 2 (indexes into `pass2`).
struct Pass2Worker {
  pid_t pid = -1;
  int command = -1;  // archive indexes go here; closing it ends the worker
  int report = -1;   // the worker's messages
  int64_t archive = -1;
  bool killed = false;  // stopped as behind a failure
  std::vector<char> input;
};
struct Pass2Result {
  bool done = false;
  int32_t outcome = 0, code = 0, copyError = 0, copyErrno = 0;
  std::vector<char> out, err;  // the engine's texts, printed in set order
};
struct ParallelRun {
  ArchDirectory* record = nullptr;
  std::vector<uint32_t> pass2;  // indexes into gListedSet.archives
  // A deque: a worker added while another one's message is handled leaves
  // that one where it is.
  std::deque<Pass2Worker> workers;
  std::vector<Pass2Result> results;
  std::vector<uint32_t> order;  // the archives, longest first
  std::vector<uint8_t> handed;  // given to a worker
  size_t next = 0;              // the next place in `order` to look at
  uint32_t printed = 0;         // texts printed up to here
  uint32_t failed = 0;          // the first failure in set order, or pass2.size()
  pid_t parent = 0;
  int64_t reportBytes = 0;  // a worker reports after this much more is counted
  sigset_t unblocked;       // the signal mask outside the pass
  struct sigaction pipeAction;
};
extern ParallelRun gParallelRun;
// A worker's own state.
struct WorkerState {
  int command = -1, report = -1;
  int out = -1, err = -1;  // files behind descriptors 1 and 2
  uint32_t archive = 0;
  ArchiveProgress progress{};
  int64_t sent = 0;  // counted bytes at the last report
};
extern WorkerState gWorkerState;
// Pass 2 on workers when gnJobs, the set and its names allow it; false when
// it must run sequentially (nothing has been unpacked then).
bool UnpackInParallel(ArchDirectory* record);

// --- Interrupts ------------------------------------------------------------
// SIGINT, SIGTERM and SIGHUP during the install phase end the run with
// status 128 plus the signal after the staging directory has been removed
// (as KillSetupDir does, so -dontdeletetemp keeps it). The handler only
// notes the signal in gnInterruptSignal (0: none); CheckInterrupt, called
// between archives, between output blocks and between the steps of the
// phase, does the rest.
extern volatile sig_atomic_t gnInterruptSignal;
extern bool gbStagingCreated;  // this run's staging directory exists
void CatchInterrupts();
void CheckInterrupt();
[[noreturn]] void EndInterrupted(int sig);
// Whether SIGINT, SIGQUIT, SIGTERM or SIGHUP was ignored when the launcher
// started (nohup, a background job); such a signal stays ignored.
bool SignalIgnoredAtStart(int sig);
// Puts those four dispositions back as the launcher found them: for the
// setup program's process before execv.
void RestoreStartSignals();
// A progress callback that only looks for an interrupt; for the unpacking
// of pass 1, which draws no progress.
int32_t __InterruptCallback(int32_t position);

// --- Failures of the install phase -------------------------------------------
// Starts a fresh line on standard error when the engine's last text left its
// line open, so that a launcher message never runs on behind it.
void CloseEngineLine();
// Removes the staging directory, when this run made it, as KillSetupDir does
// (so -dontdeletetemp keeps it), and ends the process with status 255; for
// failures whose message has been written.
[[noreturn]] void AbortStaging();
// Writes a message of the table above on a line of its own, then
// AbortStaging.
[[noreturn]] void FailStaging(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Refuses dir + '/' + name (dir alone when name is null), which does not fit
// in a path buffer: kMsgPathTooLong, then AbortStaging.
[[noreturn]] void RefusePath(const char* dir, const char* name);
// True for the errno values that mean the file system has no room left.
bool IsLackOfSpace(int err);
// Ends the run for a member that could not be copied out of the container
// into the staging directory, with the reason the container gives: a path
// that does not fit, a full file system, or another failure.
[[noreturn]] void FailCopyOut(const char* name);

// --- Looking at the installation set -----------------------------------------
// The work of the installer's own options, on the set of the running
// launcher: in big mode (a nonzero marker number) the members appended to
// gaProgramPath and its volumes, in plain mode the f0_ archives in
// gaProgramDir, in name order (both set by the caller). None of them needs
// X, the host checks or a
// staging directory; where the engine must read a member of a big-mode set,
// it reads a copy in an unnamed file under the temporary directory, which
// nothing can see and which goes with the process. Each returns the exit
// status: 0, or 255 after saying what went wrong.
int ShowSetInfo();                      // --installer-info
int ListSetFiles();                     // --installer-list
int CheckSet();                         // --installer-check
int ExtractSetFiles(const char* dir);   // --installer-extract DIR

// --- Staging the setup program ----------------------------------------------
int InstallBigSetupFile();
int InstallSetupFile(ArchDirectory* record);
int makeSymLink(const char* name);
// The version link makeSymLink makes for a file name, into work; false when
// it makes none.
bool VersionLinkName(const char* name, char* work, size_t size);
// Copies every member into the current directory; returns the number of
// members that could not be copied.
unsigned ExtractAllMembers(ArchDirectory* record);
void WriteSetupIni(bool big_mode);
void WriteZebrc(bool has_patch_list);
