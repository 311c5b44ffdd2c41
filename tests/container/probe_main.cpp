// A minimal launcher image for the container tests: it carries the marker
// like the real launcher does, so the packaging tool can turn a copy of it
// into an installer.
//   container_probe          prints the number behind its own marker
//   container_probe PATH     opens PATH as the container and extracts every
//                            member into the current directory
#include <cstdio>
#include <cstdlib>

#include "container/container.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    printf("%d\n", ArchDirectory_MarkerNumber());
    return 0;
  }
  static ArchDirectory dir;
  ArchDirectory_Init(&dir);
  if (!ArchDirectory_SetArchFile(&dir, argv[1])) {
    fprintf(stderr, "%s: cannot open archivefile %s\n", argv[0], argv[1]);
    return 255;
  }
  ArchDirectory_ExtractAll(&dir);
  return 0;
}
