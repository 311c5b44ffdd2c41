// The launcher driver: command line, absolute program path, relaunch, and
// the phase loop that sequences a run.
#pragma once

#include <cstddef>
#include <cstdint>

// --- Messages of the driver (standard error unless noted) -------------------
inline constexpr const char kMsgNoProgramPath[] = "%s: absolute programpath cannot be found.\n";
inline constexpr const char kMsgExecvFailed[] = "execv failed with file:%s with %d.\n";
inline constexpr const char kMsgForkError[] = "fork error.\n";
inline constexpr const char kMsgWaitFailed[] = "wait failed.\n";
inline constexpr const char kMsgPrintPath[] = "\ncould not set print path: '%s'\n";

// The installer's own options (standard error, then exit status 255).
inline constexpr const char kMsgInstallerUnknown[] =
    "%s: unknown installer option %s; '%s --installer-help' lists the options\n";
inline constexpr const char kMsgInstallerAlone[] =
    "%s: %s stands alone on the command line, not with %s; '%s --installer-help' lists the options\n";
inline constexpr const char kMsgInstallerNoDir[] = "%s: --installer-extract needs a directory: %s --installer-extract DIR\n";
// --installer-help (standard output); every %s is the program name.
extern const char kInstallerHelp[];

// --- Process-wide driver state ----------------------------------------------
// What the phase loop keeps for the exit status: whether the setup program
// ended by exit, and its status (1 until it has run).
extern bool gbChildExited;
extern int gnChildStatus;
// The argument vector handed on unchanged to the setup program.
extern char** gpArgv;
// Where in argv the option scan met the first argument that begins with
// "--installer-" (in any case) and is no other option's value; 0: none.
extern int gnInstallerOption;
void ResetLauncherState();

// --- Command line -----------------------------------------------------------
// Reads the launcher's own options into the shared state; nothing is removed
// from argv, the setup program sees every argument.
void ScanOptions(int argc, char** argv);
int MayUseX(int argc, char** argv);

// --- The installer's own options ----------------------------------------------
// True for an argument that names one: it begins with "--installer-".
bool IsInstallerOption(const char* arg);
// Serves the option at argv[gnInstallerOption]: --installer-help, -info,
// -list, -check, or -extract DIR, which stands alone on the command line.
// It runs in the first process image, before any relaunch, host check or X
// connection, and starts no setup program; anything else beginning with
// "--installer-" is a usage error. Ends the process with the option's status.
[[noreturn]] void RunInstallerOption(int argc, char** argv);

// --- Absolute program path --------------------------------------------------
int __getFullPath(const char* path, char* out, unsigned outSize);
// The launcher's own absolute path into out: argv[0] with a '/' through
// __getFullPath; a bare name (found by the shell in PATH) through the first
// executable regular file of that name in PATH, else the running image
// (/proc/self/exe). 1 on success, 0 when the path cannot be worked out.
int GetProgramPath(const char* argv0, char* out, unsigned outSize);
// GetProgramPath into gaProgramPath; when the path cannot be worked out,
// kMsgNoProgramPath and exit status 255.
void TakeProgramPath(const char* argv0);
// The first executable regular file `name` in the ':'-separated searchPath,
// an empty element meaning the current directory, as the shell looks
// commands up; false when there is none (or searchPath is null).
bool FindInSearchPath(const char* name, const char* searchPath, char* out, size_t outSize);
// gaProgramDir from gaProgramPath: the text before the last '/', or "/".
void SetProgramDir();

// --- Relaunch ---------------------------------------------------------------
// True when LD_LIBRARY_PATH (value, or null when unset) already starts with
// the current directory.
bool LibraryPathStartsWithDot(const char* value);
// The environment entry for the relaunch, in a heap block exactly as long as
// the text; it stays allocated because putenv keeps it.
char* BuildRelaunchEntry(const char* value);
// Re-executes the launcher with "." in front of LD_LIBRARY_PATH when needed;
// returns only when no relaunch is needed.
void RelaunchIfNeeded(char** argv);

// --- Phase loop -------------------------------------------------------------
// Posts event 1 and serves events until event 5 ends the process.
[[noreturn]] void RunPhaseLoop();
// One step of the loop; returns after every event except 5.
void DispatchPhaseEvent(uint32_t code);
// Event 2; from here on SIGINT, SIGTERM and SIGHUP end the run with 128
// plus the signal after removing the staging directory.
void RunInstallPhase();
// Event 4. While the setup program runs, SIGTERM and SIGHUP are handed on
// to it and SIGINT and SIGQUIT are left to it (the terminal sends them to
// both); it gets back the dispositions the launcher started with.
void RunSetupProgram();
[[noreturn]] void FinishRun();  // event 5
