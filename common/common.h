// Shared launcher state and the bounded text helpers every subsystem uses.
//
// The launcher keeps its paths in fixed 1024-byte buffers. Text is copied
// into them through CopyBounded/AppendBounded, which cut at 1023 characters,
// so that the cutting rule lives in one place. A path that a file is opened,
// created or changed by is built through FormatPath/JoinPath instead, which
// report when it does not fit: a cut path names another file.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kPathSize = 1024;

// Copies at most size - 1 characters of src into dst and terminates it.
// A size of 0 leaves dst untouched. Returns dst.
char* CopyBounded(char* dst, size_t size, const char* src);

// Copies at most min(n, size - 1) characters of src into dst and terminates it.
char* CopyBoundedN(char* dst, size_t size, const char* src, size_t n);

// Appends src behind the text already in dst, keeping the whole within
// size - 1 characters. Returns dst.
char* AppendBounded(char* dst, size_t size, const char* src);

// Formats into dst like snprintf, cutting at size - 1 characters. Returns dst.
char* FormatBounded(char* dst, size_t size, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// An ASCII capital letter in lower case, other bytes as they are: names are
// compared this way whatever the locale says.
inline char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Formats a path into dst like snprintf. False when the whole does not fit in
// size - 1 characters; dst is then left empty, so that nothing can go on with
// the cut text.
bool FormatPath(char* dst, size_t size, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
// dir + '/' + name through FormatPath.
bool JoinPath(char* dst, size_t size, const char* dir, const char* name);

// A path that did not fit is refused with this text on standard error: the
// program name, the whole path and the limit.
inline constexpr const char kMsgPathTooLong[] = "%s: the path %s is longer than %u characters\n";
// Writes kMsgPathTooLong for dir + '/' + name (for dir alone when name is
// null).
void ReportPathTooLong(const char* dir, const char* name);

// Creates path for writing, never through a link: whatever stands at the
// name, unless it is a directory, is removed first (a symbolic link itself,
// not its target), and the open neither follows a link nor takes a file that
// appeared in between. The new file gets mode less the umask. Returns the
// descriptor, or -1 with errno set.
int CreateFileNoFollow(const char* path, unsigned mode);

// Sets the permission bits of a regular file through its descriptor; a link,
// a missing file or anything else is left alone. False when nothing was set.
bool SetFileModeNoFollow(const char* path, unsigned mode);

// Standard input, output and error that are closed at start would be handed
// out by the next open: an archive would become standard input, and a
// message for standard error would land in a file being written. Opens
// /dev/null onto each of the descriptors 0, 1 and 2 that is closed, so that
// every later descriptor is 3 or above; the first thing a program's main
// does.
void OpenStandardDescriptors();

// Writes all n bytes of buf to the descriptor, going on after partial writes
// and interruptions; false when it takes nothing more (disk full, I/O error),
// so that a copy never ends as a silent short file.
bool WriteAll(int fd, const char* buf, size_t n);

// Little-endian fields, as the ZIP records and the installation-set
// directory store their numbers: the one reader for both formats.
inline uint16_t LoadLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t LoadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// --- Process-wide launcher state shared by several subsystems ---------------
// The program name exactly as invoked (argv[0], not copied); the first field
// of many console messages.
extern const char* gpProgramName;
// Absolute path of the launcher executable.
extern char gaProgramPath[kPathSize];
// Directory that holds the launcher (and, in plain mode, the installation set).
extern char gaProgramDir[kPathSize];
// The staging directory.
extern char gaTempDir[kPathSize];
// File name of the product runtime library seen while listing archives.
extern char gaRuntimeLibName[kPathSize];

// Puts the shared state back to the values the program starts with.
void ResetCommonState();
