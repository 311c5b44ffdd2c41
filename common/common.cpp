/*
 * Copies, appends and formats text in fixed buffers, and wraps the file calls that must not follow
 * links or lose bytes. CopyBoundedN does the cutting for CopyBounded and AppendBounded, while
 * FormatPath and JoinPath go through VFormatPath, which empties the buffer instead of cutting. The
 * global path buffers start zeroed, so they read as empty strings until filled.
 */
#include "common/common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

const char* gpProgramName = "";
char gaProgramPath[kPathSize];
char gaProgramDir[kPathSize];
char gaTempDir[kPathSize];
char gaRuntimeLibName[kPathSize];

char* CopyBoundedN(char* dst, size_t size, const char* src, size_t n) {
  if (size == 0) return dst;
  // strnlen stops at the limit, so src needs no terminator within its first n bytes. With size 8
  // and n 20 at most 7 characters are taken.
  size_t len = strnlen(src, n < size - 1 ? n : size - 1);
  memmove(dst, src, len);
  dst[len] = '\0';
  return dst;
}

char* CopyBounded(char* dst, size_t size, const char* src) {
  return CopyBoundedN(dst, size, src, size);
}

char* AppendBounded(char* dst, size_t size, const char* src) {
  if (size == 0) return dst;
  // When dst is already full, have is size - 1 and the copy gets a size of 1, which writes only
  // the terminator.
  size_t have = strnlen(dst, size - 1);
  CopyBounded(dst + have, size - have, src);
  return dst;
}

char* FormatBounded(char* dst, size_t size, const char* fmt, ...) {
  if (size == 0) return dst;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(dst, size, fmt, ap);
  va_end(ap);
  return dst;
}

static bool VFormatPath(char* dst, size_t size, const char* fmt, va_list ap) {
  if (size == 0) return false;
  int n = vsnprintf(dst, size, fmt, ap);
  // vsnprintf returns the untruncated length, so with size 1024 a result of 1023 fits and 1024
  // does not.
  if (n >= 0 && static_cast<size_t>(n) < size) return true;
  dst[0] = '\0';
  return false;
}

bool FormatPath(char* dst, size_t size, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  bool fits = VFormatPath(dst, size, fmt, ap);
  va_end(ap);
  return fits;
}

bool JoinPath(char* dst, size_t size, const char* dir, const char* name) {
  return FormatPath(dst, size, "%s/%s", dir, name);
}

void ReportPathTooLong(const char* dir, const char* name) {
  // Each part comes from a path buffer or a member name, so the whole always
  // fits in twice the size.
  char shown[2 * kPathSize];
  if (name)
    FormatBounded(shown, sizeof shown, "%s/%s", dir, name);
  else
    CopyBounded(shown, sizeof shown, dir);
  fprintf(stderr, kMsgPathTooLong, gpProgramName, shown, static_cast<unsigned>(kPathSize - 1));
}

int CreateFileNoFollow(const char* path, unsigned mode) {
  struct stat st;
  // A directory is left in place, and O_EXCL then makes the open fail.
  if (lstat(path, &st) == 0 && !S_ISDIR(st.st_mode)) unlink(path);
  return open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
              static_cast<mode_t>(mode));
}

bool SetFileModeNoFollow(const char* path, unsigned mode) {
  // O_NONBLOCK: a FIFO standing at the name must not stop the run.
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  // Type check and change both act on the open descriptor, so a rename in between cannot redirect
  // them.
  bool set = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
             fchmod(fd, static_cast<mode_t>(mode)) == 0;
  close(fd);
  return set;
}

void OpenStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    // errno means something only after fcntl has failed, hence the order of the tests.
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened < 0) return;  // nothing better to stand in; go on as started
    // The lower ones are open by now, so open gave this one; keep it so.
    if (opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

bool WriteAll(int fd, const char* buf, size_t n) {
  while (n > 0) {
    ssize_t put = write(fd, buf, n);
    if (put < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as failure, since repeating it could loop forever.
    if (put <= 0) return false;
    buf += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

void ResetCommonState() {
  gpProgramName = "";
  gaProgramPath[0] = '\0';
  gaProgramDir[0] = '\0';
  gaTempDir[0] = '\0';
  gaRuntimeLibName[0] = '\0';
}
