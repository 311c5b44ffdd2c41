// Standard input, output and error that are closed at start would be handed
// out by the next open: an archive would become standard input, and a
// message for standard error would land in a file being written. /dev/null
// stands in for each closed one, so every later descriptor is 3 or above.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "launcher/launcher.h"

void OpenStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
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
