// Host checks: the loader must find the C library, which must be 2.2 or newer.
#pragma once

#include <cstddef>
#include <cstdio>

#include "common/common.h"

struct LibCheckEntry {
  int bFound;
  const char* pName;
};
extern LibCheckEntry staticLibCheckList[1];
// The release file's first line, which CheckReleaseFile hands out.
extern char gaReleaseLine[kPathSize];
void ResetHostcheckState();

// Either return (the run goes on) or end the process.
void check_system();
void check_glibc();
const char* CheckSuSE();
void ChopNewline(char* text);

// --- The fixed inputs of check_system and check_glibc -----------------------
constexpr char kLdconfigCommand[] = "/sbin/ldconfig -v -X -N 2> /dev/null";
constexpr char kReleaseFile[] = "/etc/SuSE-release";
constexpr char kLoaderPath[] = "/lib/ld-linux.so.2";
constexpr char kGlibcLibrary[] = "libc.so.6";

// The listing is read in chunks of kChunkSize bytes; consecutive chunks
// overlap by kChunkOverlap bytes, more than any name searched for.
constexpr size_t kChunkSize = 32000;
constexpr size_t kChunkOverlap = 30;
// A probe path (directory, "/", library name) holds at most 31999 characters.
constexpr size_t kProbePathSize = 32000;

// The exit statuses by which the shell says that it could not start a
// command: not found, found but not executable.
constexpr int kShellNotFound = 127;
constexpr int kShellCannotRun = 126;

// --- The checks with their inputs as parameters -----------------------------
// Passes without a word when the command cannot be started.
void CheckSystemWith(const char* command, const char* releaseFile, const char* loaderPath);
void CheckGlibcWith(const char* libraryName);
// Marks the listed libraries whose names appear in the stream's bytes.
void ScanLibraryListing(FILE* stream);
// Marks the listed libraries found in the ':'-separated directories.
void ProbeLibraryPath(const char* value);
// The release file's first line when the line after it names a major
// version above 5; otherwise null.
const char* CheckReleaseFile(const char* path);

struct GlibcVersion {
  int major, minor;
};
GlibcVersion ParseGlibcVersion(const char* text);
bool GlibcVersionSufficient(const char* text);
// Returns when the version text is 2.2 or newer, else refuses: exit status 1.
void CheckGlibcVersionText(const char* text);
