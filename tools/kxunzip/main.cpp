// kxunzip: the unzip engine from the command line, extracting into (or
// testing, or listing) the current directory.
//   kxunzip [-LETTERS]... ARCHIVE [PATTERN]

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/common.h"
#include "qv_version.h"
#include "unzip/unzip.h"

namespace {

const char kUsage[] =
    "usage: kxunzip [-LETTERS]... ARCHIVE [PATTERN]   (Quorvane " QV_VERSION ")\n"
    "  Extracts the entries of ARCHIVE that match PATTERN (default \"*\") into the\n"
    "  current directory. LETTERS are the engine's option letters; several\n"
    "  arguments are joined in their order (-t -q is the same as -tq):\n"
    "    c  write the entries to standard output     f  freshen existing files\n"
    "    j  junk paths (d does the same)             n  never overwrite\n"
    "    o  overwrite without asking                 q  quiet (qq: quieter)\n"
    "    t  test the entries, write nothing          u  update: new or newer only\n"
    "    v  list: size and name of each entry        y  append to existing files\n"
    "  With c, standard output carries the entries' data alone; the status lines\n"
    "  go to standard error. v takes the other letters as well (-vq lists without\n"
    "  the archive comment). Any other letter, and an argument that begins with\n"
    "  \"--\", is a usage error.\n"
    "  Exit status: 0 success (a listing that showed entries, too); 1 for the\n"
    "  results 1 (warning) and 1111 (nothing matched); 2 for every other result,\n"
    "  which is named on standard error by its number and in words, and for a\n"
    "  usage error.\n";

// The engine's option letters.
const char kLetters[] = "cdfjnoqtuvy";

constexpr int kUsageError = 2;

// The complaint on one line, then the usage text, both on standard error.
__attribute__((format(printf, 1, 2))) int usage_error(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fputs("kxunzip: ", stderr);
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
  va_end(ap);
  fputs(kUsage, stderr);
  return kUsageError;
}

long listed;

void list_entry(const char* name, uint32_t size, int32_t) {
  // The archive comment, shown before the first entry, ends without a line feed.
  if (kx_stdout_line_open) {
    putchar('\n');
    kx_stdout_line_open = 0;
  }
  printf("%10u  %s\n", static_cast<unsigned>(size), name);
  ++listed;
}

// The engine leaves its last line open on either stream; the tool ends it.
void end_open_lines() {
  if (kx_stdout_line_open) putchar('\n');
  fflush(stdout);
  if (kx_stderr_line_open) fputc('\n', stderr);
  kx_stdout_line_open = kx_stderr_line_open = 0;
}

}  // namespace

int main(int argc, char** argv) {
  OpenStandardDescriptors();
  std::string letters;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    if (strcmp(argv[i], "-h") == 0) {
      fputs(kUsage, stdout);
      return 0;
    }
    if (argv[i][1] == '-') return usage_error("unknown option %s", argv[i]);
    for (const char* p = argv[i] + 1; *p; ++p)
      if (!strchr(kLetters, *p)) return usage_error("unknown option letter '%c' in %s", *p, argv[i]);
    letters += argv[i] + 1;
  }
  if (i >= argc) {
    fputs(kUsage, stdout);
    return 0;
  }
  if (i + 2 < argc) return usage_error("too many arguments, from %s on", argv[i + 2]);
  const char* archive = argv[i];
  const char* pattern = i + 1 < argc ? argv[i + 1] : "*";

  const bool listing = letters.find('v') != std::string::npos;
  if (listing) {
    // KXUnzipEnumFiles would take "v" alone; the stored callback serves a
    // call with all the letters.
    pEnumFilesCallBack = list_entry;
    pEnumFilesExtraData = 0;
  }
  int r = KXUnzip(archive, pattern, letters.c_str(), nullptr);
  // A listing reports every entry without matching them (pattern "*"), so
  // "nothing matched" after it says nothing; entries shown are success.
  if (listing && r == PK_NOMATCH && listed > 0) r = PK_OK;
  end_open_lines();
  if (r == PK_OK) return 0;
  fprintf(stderr, "kxunzip: result %d (%s)\n", r, kx_result_text(r));
  return r == PK_WARN || r == PK_NOMATCH ? 1 : 2;
}
