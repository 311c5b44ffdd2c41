// Staging: the staging directory, the two unpack passes with their space
// check and progress accounting, and the preparation of the staged setup
// program (setup.ini, zebrc, version links, permissions, -extract).
#pragma once

#include <dirent.h>
#include <signal.h>

#include <cstdint>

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
extern uint32_t nMinTempSize;         // bytes (later KiB) needed for staging
extern int32_t gnTotalSize;           // the 100 % mark of the progress display
extern int32_t gnLastBytesWritten;
extern int32_t gnTotalBytesWritten;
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
void KillSetupDir();

// --- Unpack passes and space check ------------------------------------------
void UnpackBIG2Temp(ArchDirectory* record, bool first_pass);
int Unpack2Temp(bool first_pass);
void __EnumFilesCallBack(const char* name, uint32_t size, int32_t extra);
int32_t __UnzipCallback(int32_t position);
// Free KiB from a block size and a count of available blocks; saturates
// instead of wrapping on very large file systems.
uint32_t FreeKiB(uint64_t block_size, uint64_t blocks_available);
// Ends the process when the staging file system has less than
// nMinTempSize KiB free; skips the check when the file system cannot tell.
void CheckTempSpace();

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
// Copies every member into the current directory; returns the number of
// members that could not be copied.
unsigned ExtractAllMembers(ArchDirectory* record);
void WriteSetupIni(bool big_mode);
void WriteZebrc(bool has_patch_list);
