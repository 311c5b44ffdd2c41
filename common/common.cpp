#include "common/common.h"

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

bool WriteAll(int fd, const char* buf, size_t n) {
  while (n > 0) {
    ssize_t put = write(fd, buf, n);
    if (put < 0 && errno == EINTR) continue;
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
