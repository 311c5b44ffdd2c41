// Patch mode: locating an installed product, the patch list and its file
// copies, and the launcher's own wildcard matcher.
#pragma once

#include <cstdint>
#include <cstdio>

#include "common/common.h"
#include "container/container.h"

// --- Process-wide patch state -----------------------------------------------
// Installation path given with -patch / -patch:, or empty.
extern char gaPatchPath[kPathSize];
// Where the patch step reports the sizes of listed files and the bytes it
// copies: the staging subsystem points these at its accounting callbacks.
extern void (*gpPatchEnumCallBack)(const char* name, uint32_t size, int32_t extra);
extern int32_t (*gpPatchUnzipCallBack)(int32_t position);
void ResetPatchState();

// --- Wildcard match ---------------------------------------------------------
short WildcardMatch(const char* pattern, const char* text);

// --- Locating an installed product ------------------------------------------
// The program directory below an installation's root; the names in the
// patch list are relative to it.
inline constexpr char kProgramSubdir[] = "/program";
bool IsDirectory(const char* path);
bool FindInstallPath(const char* key, char* out, unsigned size);
bool GetHomeDir(char* out, unsigned size);
bool ReadStringFromProfile(const char* path, const char* section, const char* key,
                           char* out, unsigned size);
int ReadLine(FILE* stream, char* buffer, unsigned size);
// True when ReadLine has nothing more to give: end of file or a read error.
bool ReadLineDone(FILE* stream);
// out must hold kPathSize bytes; the result is cut to kPathSize - 1 characters.
int unEscapeStr(const char* url, char* out);
bool GetSystemPathFromFileURL(const char* url, char* out);
bool ReadInstDBInf(const char* directory, char* out);

// --- Patch list and file copy -----------------------------------------------
bool HandlePatch(ArchDirectory* record, unsigned char* flag, bool size_only);
// Copies src_dir/name to dst_dir/<name without its first path component>
// with mode 0700 and the source's times; an existing destination is kept.
// A read error or a destination that stops taking bytes ends the copy with
// false (the partly written destination stays).
bool CopyFile(const char* src_dir, const char* dst_dir, const char* name, bool size_only);
bool CopyFilesWithWildcard(const char* src_dir, const char* dst_dir, const char* pattern,
                           bool size_only);
int CheckForSlash(const char* text);
