// The engine's two entry points, its process-wide state and its reset.
#include "unzip/unzip.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/common.h"
#include "unzip/internal.h"
#include "unzip/messages.h"

int32_t cflag, fflag, jflag, overwrite_none, overwrite_all, force_flag, quietflg, tflag,
    uflag, vflag, yflag;
int32_t matched;
char zipfn[FILNAMSIZ];
int32_t ziplen;
const char* fnames[2];
const char** fnv;
KXProgressCallBack pCallBack;
KXEnumFilesCallBack pEnumFilesCallBack;
int32_t pEnumFilesExtraData;
uint8_t* inbuf;
uint8_t* hold;
uint8_t* outbuf;
uint8_t* outout;
char local_hdr_sig[5], central_hdr_sig[5], end_central_sig[5];
char filename[FILNAMSIZ];
struct stat statbuf;
char answerbuf[10];
EndCentralRecord ecrec;
CentralFileHeader crec;
LocalFileHeader lrec;
EntryInfo info[DIR_BLKSIZ];
EntryInfo* pInfo;
int kx_stderr_line_open;
int kx_stdout_line_open;

const char ReportMsg[] =
    "  (please check that you have transferred or created the zipfile in the"
    "  appropriate BINARY mode and that you have compiled unzip properly)";
const char SeekMsg[] = "error:  attempt to seek before beginning of zipfile%s";

namespace {

const char kDefaultPattern[] = "*";
const char* const kDefaultFnames[2] = {kDefaultPattern, nullptr};
// The engine's own copy of the caller's pattern, kept for one call.
char* pattern_copy;

// The 2052-byte input block (2048 bytes of archive data and the 4-byte
// carry-over of the end-record search) and the output buffer, which holds
// the blocks of one write and a byte for the NUL behind a comment piece.
constexpr size_t kInBlock = INBUFSIZ + 4;
constexpr size_t kOutBlock = OUTWRITESIZ + 1;

void release_blocks() {
  free(inbuf);
  free(outbuf);
  inbuf = hold = nullptr;
  outbuf = outout = outptr = nullptr;
  inptr = nullptr;
  incnt = 0;
  free(extra_field);
  extra_field = nullptr;
  kx_readahead_release();
}

void apply_options(const char* options) {
  if (strchr(options, 'c')) cflag = 1;
  if (strchr(options, 'd')) jflag = 1;
  if (strchr(options, 'f')) fflag = uflag = 1;
  if (strchr(options, 'j')) jflag = 1;
  if (strchr(options, 'n')) overwrite_none = 1;
  if (strchr(options, 'o')) {
    overwrite_all += 1;
    force_flag += 1;
  }
  if (const char* q = strchr(options, 'q')) {
    int32_t level = quietflg;
    quietflg = level + 1;
    if (q != strrchr(options, 'q')) quietflg = level + 2;
  }
  if (strchr(options, 't')) tflag = 1;
  if (strchr(options, 'u')) uflag = 1;
  if (strchr(options, 'v')) vflag = 1;
  if (strchr(options, 'y')) yflag = 1;
}

// Finds the archive: the name as given, else the name with ".zip" appended.
// A name that does not fit zipfn (with the suffix where one is needed) is
// not looked up at all, so that a cut name never opens some other file.
int locate_archive(const char* zipfile) {
  size_t len = strlen(zipfile);
  if (len >= sizeof zipfn) return PK_NOTFOUND;
  CopyBounded(zipfn, sizeof zipfn, zipfile);
  if (stat(zipfn, &statbuf) != 0 || S_ISDIR(statbuf.st_mode)) {
    if (len + 4 >= sizeof zipfn) return PK_NOTFOUND;
    AppendBounded(zipfn, sizeof zipfn, ".zip");
    if (stat(zipfn, &statbuf) != 0) return PK_NOTFOUND;
  }
  // Without the suffix the first status is the one to use; the archive's
  // own size, from the file opened, replaces it (2 GiB or more is refused).
  ziplen = statbuf.st_size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(statbuf.st_size);
  return PK_OK;
}

// An archive inside a larger file.
struct Window {
  const char* path;
  int64_t offset;
  int64_t size;
  const char* name;
};

// The window's file must be there and hold the whole window; the name goes
// into zipfn for the messages, the path into zippath. Neither is cut.
int locate_window(const Window& w) {
  if (!w.path || !w.name || strlen(w.path) >= sizeof zippath || strlen(w.name) >= sizeof zipfn)
    return PK_NOTFOUND;
  if (stat(w.path, &statbuf) != 0 || S_ISDIR(statbuf.st_mode)) return PK_NOTFOUND;
  if (w.offset < 0 || w.size < 0 || w.offset > statbuf.st_size - w.size) return PK_NOTFOUND;
  CopyBounded(zippath, sizeof zippath, w.path);
  CopyBounded(zipfn, sizeof zipfn, w.name);
  archive_start = w.offset;
  archive_size = w.size;
  ziplen = w.size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(w.size);
  return PK_OK;
}

void vprint(FILE* stream, int* open_line, const char* fmt, va_list ap) {
  kx_output_before_message();
  char text[4 * FILNAMSIZ + 512];
  int n = vsnprintf(text, sizeof text, fmt, ap);
  if (n <= 0) return;
  size_t len = static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1;
  fwrite(text, 1, len, stream);
  if (open_line) *open_line = text[len - 1] != '\n';
}

}  // namespace

void kx_error(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vprint(stderr, &kx_stderr_line_open, fmt, ap);
  va_end(ap);
}

void kx_status(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // When the entries go to standard output it carries their data alone.
  if (cflag && !tflag && !vflag)
    vprint(stderr, &kx_stderr_line_open, fmt, ap);
  else
    vprint(stdout, &kx_stdout_line_open, fmt, ap);
  va_end(ap);
}

void kx_syserror(const char* prefix) {
  kx_error("%s: %s\n", prefix, strerror(errno));
}

int kx_readline(char* buf, int size) {
  int c = getchar();
  if (c == EOF) return 0;
  int n = 0;
  while (c != EOF && c != '\n') {
    if (n < size - 1) buf[n++] = static_cast<char>(c);
    c = getchar();
  }
  if (c == '\n' && n < size - 1) buf[n++] = '\n';
  buf[n] = '\0';
  return 1;
}

const char* kx_result_text(int code) {
  for (const ResultText& r : kResultTexts)
    if (r.code == code) return r.text;
  return kResultUnknown;
}

void KX_Init_unzip() {
  cflag = fflag = jflag = overwrite_none = overwrite_all = force_flag = quietflg = tflag =
      uflag = vflag = yflag = 0;
  matched = 0;
  cur_zipfile_bufstart = 0;
  archive_start = 0;
  archive_size = -1;
  zippath[0] = '\0';
  fnames[0] = kDefaultFnames[0];
  fnames[1] = kDefaultFnames[1];
  fnv = fnames;
  pInfo = info;
  extra_bytes = 0;
  extra_field = nullptr;
  capital_names = -1;
  CopyBounded(local_hdr_sig, sizeof local_hdr_sig, "P");
  CopyBounded(central_hdr_sig, sizeof central_hdr_sig, "P");
  CopyBounded(end_central_sig, sizeof end_central_sig, "P");
}

void KX_ResetState() {
  release_blocks();
  KX_Init_extract();
  KX_Init_file_io();
  KX_Init_unzip();
  pEnumFilesCallBack = nullptr;
  pEnumFilesExtraData = 0;
  zipfn[0] = filename[0] = answerbuf[0] = '\0';
  ziplen = 0;
  kx_entries_not_written = 0;
  zipfd = -1;
  outfd = -1;
  csize = ucsize = 0;
  disk_full = 0;
  discard_output = 0;
  kx_stderr_line_open = 0;
  kx_stdout_line_open = 0;
  memset(&ecrec, 0, sizeof ecrec);
  memset(&crec, 0, sizeof crec);
  memset(&lrec, 0, sizeof lrec);
  memset(info, 0, sizeof info);
}

namespace {

// zipfile is the archive's path, or null with window set.
int run_call(const char* zipfile, const Window* window, const char* pattern, const char* options,
             KXProgressCallBack progress) {
  release_blocks();
  free(pattern_copy);
  pattern_copy = strdup(pattern ? pattern : "");
  if (!pattern_copy) return PK_NOMEM;

  KX_Init_extract();
  KX_Init_file_io();
  KX_Init_unzip();
  pCallBack = progress;

  if (window ? locate_window(*window) != PK_OK : !zipfile || locate_archive(zipfile) != PK_OK)
    return PK_NOTFOUND;
  fnames[0] = pattern_copy;
  if (options) apply_options(options);
  matched = pattern_copy[0] == '\0';

  inbuf = static_cast<uint8_t*>(calloc(kInBlock, 1));
  outbuf = static_cast<uint8_t*>(calloc(kOutBlock, 1));
  if (!inbuf || !outbuf) {
    release_blocks();
    return PK_NOMEM;
  }
  outout = outptr = outbuf;
  inptr = inbuf;
  incnt = 0;
  hold = inbuf + INBUFSIZ;

  int r = process_zipfile();
  fflush(stdout);
  release_blocks();
  if (r != PK_OK || matched) return r;
  return PK_NOMATCH;
}

}  // namespace

int KXUnzip(const char* zipfile, const char* pattern, const char* options,
            KXProgressCallBack progress) {
  kx_begin_call();
  int r = run_call(zipfile, nullptr, pattern, options, progress);
  kx_end_call();
  return r;
}

int KXUnzipWindow(const char* path, int64_t offset, int64_t size, const char* name,
                  const char* pattern, const char* options, KXProgressCallBack progress) {
  Window w = {path, offset, size, name};
  kx_begin_call();
  int r = run_call(nullptr, &w, pattern, options, progress);
  kx_end_call();
  return r;
}

int KXUnzipEnumFilesWindow(const char* path, int64_t offset, int64_t size, const char* name,
                           const char* pattern, KXEnumFilesCallBack callback,
                           int32_t extra_data) {
  pEnumFilesCallBack = callback;
  pEnumFilesExtraData = extra_data;
  return KXUnzipWindow(path, offset, size, name, pattern, "v", nullptr);
}

int KXUnzipEnumFiles(const char* zipfile, const char* pattern, KXEnumFilesCallBack callback,
                     int32_t extra_data) {
  pEnumFilesCallBack = callback;
  pEnumFilesExtraData = extra_data;
  return KXUnzip(zipfile, pattern, "v", nullptr);
}
