// kxunzip: the unzip engine from the command line, extracting into (or
// testing, or listing) the current directory.
//   kxunzip [-LETTERS]... ARCHIVE [PATTERN]
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "unzip/unzip.h"

namespace {

const char kUsage[] =
    "usage: kxunzip [-LETTERS]... ARCHIVE [PATTERN]\n"
    "  Extracts the entries of ARCHIVE that match PATTERN (default \"*\") into the\n"
    "  current directory. LETTERS are the engine's option letters; several\n"
    "  arguments are joined in their order (-t -q is the same as -tq):\n"
    "    c  write the entries to standard output     f  freshen existing files\n"
    "    j  junk paths (d does the same)             n  never overwrite\n"
    "    o  overwrite without asking                 q  quiet (qq: quieter)\n"
    "    t  test the entries, write nothing          u  update: new or newer only\n"
    "    v  list: size and name of each entry        y  append to existing files\n"
    "  Exit status: 0 success; 1 for the results 1 (warning) and 1111 (nothing\n"
    "  matched); 2 for every other result, which is named on standard error.\n";

// A standard descriptor that was closed gets /dev/null, so that nothing the
// tool or the engine opens takes its number (and, for example, a question
// reads its answer from an archive).
void open_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0) continue;
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0 && null_fd != fd) {
      dup2(null_fd, fd);
      close(null_fd);
    }
  }
}

void list_entry(const char* name, uint32_t size, int32_t) {
  printf("%10u  %s\n", static_cast<unsigned>(size), name);
}

}  // namespace

int main(int argc, char** argv) {
  open_standard_descriptors();
  std::string letters;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    if (strcmp(argv[i], "-h") == 0) {
      fputs(kUsage, stdout);
      return 0;
    }
    letters += argv[i] + 1;
  }
  if (i >= argc) {
    fputs(kUsage, stdout);
    return 0;
  }
  const char* archive = argv[i];
  const char* pattern = i + 1 < argc ? argv[i + 1] : "*";

  int r = letters.find('v') != std::string::npos
              ? KXUnzipEnumFiles(archive, pattern, list_entry, 0)
              : KXUnzip(archive, pattern, letters.c_str(), nullptr);
  fflush(stdout);
  if (r == PK_OK) return 0;
  if (kx_stderr_line_open) fputc('\n', stderr);
  fprintf(stderr, "kxunzip: result %d\n", r);
  return r == PK_WARN || r == PK_NOMATCH ? 1 : 2;
}
