/* A library planted under the name of one of the launcher's dependencies
 * (copied to libXau.so.6, libXdmcp.so.6, ...). Loading it is the fault: its
 * constructor leaves a mark in the file named by QV_PLANTED_MARKER. The
 * functions that libxcb takes from those libraries are here too, so that a
 * program that loads it instead of the real one still starts. */
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

__attribute__((constructor)) static void LeaveMark(void) {
  const char* path = getenv("QV_PLANTED_MARKER");
  if (!path) return;
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return;
  static const char kMark[] = "planted library loaded\n";
  ssize_t written = write(fd, kMark, strlen(kMark));
  (void)written;
  close(fd);
}

void* XauGetBestAuthByAddr(void) { return NULL; }
void XauDisposeAuth(void* auth) { (void)auth; }
int XdmcpWrap(void) { return 0; }
