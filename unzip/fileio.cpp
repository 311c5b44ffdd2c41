// Byte input from the archive and the output stream: input in blocks of
// 2048 bytes, output written 64 KiB at a time with a progress call for every
// 2048 bytes; output files, CRC feed and file times.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/common.h"
#include "unzip/internal.h"
#include "unzip/messages.h"
#include "unzip/unzip.h"

int zipfd = -1;
int64_t archive_start;
int64_t archive_size = -1;
char zippath[FILNAMSIZ];
uint8_t* inptr;
int incnt;
int32_t cur_zipfile_bufstart;
int32_t csize;
int32_t ucsize;

uint8_t* outptr;
int outcnt;
int outfd = -1;
int disk_full;
int discard_output;

namespace {

// Days before each month in a common year.
constexpr int32_t kDaysBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

// Setuid and setgid bits from an archive are never given to a new file.
constexpr mode_t kNoSetId = static_cast<mode_t>(~(S_ISUID | S_ISGID));

// The offset of a file this engine has just created, kept by its own writes:
// nothing else writes to it or moves it, so after each write it equals what
// the descriptor would report. -1 (or another descriptor in outfd) means the
// offset must be asked of the descriptor: standard output, append mode.
int64_t out_position = -1;
int out_position_fd = -1;

// The time-zone data and the umask cannot change while a call runs (one
// thread; the callbacks do not touch them), so each is read once per call.
bool zone_read;
bool umask_known;
mode_t call_umask;

// The name check_for_newer last found missing, within the entry in hand.
char absent_name[FILNAMSIZ];

bool known_absent(const char* path) {
  bool absent = absent_name[0] != '\0' && strcmp(absent_name, path) == 0;
  absent_name[0] = '\0';
  return absent;
}

void forget_position() {
  out_position = -1;
  out_position_fd = -1;
}

}  // namespace

mode_t kx_umask() {
  if (!umask_known) {
    call_umask = umask(0);
    umask(call_umask);
    umask_known = kx_call_active != 0;
  }
  return call_umask;
}

int kx_call_active;

void kx_note_absent(const char* path) {
  if (path && kx_call_active)
    CopyBounded(absent_name, sizeof absent_name, path);
  else
    absent_name[0] = '\0';
}

// What one call learned is not carried into the next: the umask, the
// time zone and the files may all have changed in between.
static void forget_call_caches() {
  absent_name[0] = '\0';
  zone_read = umask_known = false;
  forget_position();
  kx_forget_directories();
}

void kx_begin_call() {
  kx_call_active = 1;
  forget_call_caches();
}

void kx_end_call() {
  kx_call_active = 0;
  forget_call_caches();
}

namespace {
// Where the next read of the archive starts, counted from its start; a
// window's end stops a read there.
int64_t archive_at;

size_t within_archive(size_t n, int64_t position) {
  if (archive_size < 0) return n;
  int64_t left = archive_size - position;
  if (left <= 0) return 0;
  return static_cast<uint64_t>(left) < n ? static_cast<size_t>(left) : n;
}

// The archive opened by open_input_file is read ahead: a read that the
// read-ahead does not hold fills it with up to 64 KiB from that position
// (only what is asked when the input goes backwards, as the end-record
// search does), so that the engine's 2048-byte blocks cost a system call
// per 64 KiB. A descriptor put into zipfd by other means is read as it is.
constexpr size_t kReadAhead = 64 * 1024;
uint8_t* ahead;
bool ahead_on;
int64_t ahead_at;  // archive position of ahead[0]
size_t ahead_len;

ssize_t read_ahead(uint8_t* dest, size_t n) {
  size_t done = 0;
  while (done < n) {
    int64_t pos = archive_at;
    if (pos >= ahead_at && pos < ahead_at + static_cast<int64_t>(ahead_len)) {
      size_t held = static_cast<size_t>(ahead_at + static_cast<int64_t>(ahead_len) - pos);
      size_t k = n - done < held ? n - done : held;
      memcpy(dest + done, ahead + (pos - ahead_at), k);
      done += k;
      archive_at += static_cast<int64_t>(k);
      continue;
    }
    size_t want = ahead_len > 0 && pos < ahead_at ? n - done : kReadAhead;
    want = within_archive(want, pos);
    ssize_t got = want > 0 ? pread(zipfd, ahead, want, archive_start + pos) : 0;
    if (got <= 0) return done > 0 ? static_cast<ssize_t>(done) : got;
    ahead_at = pos;
    ahead_len = static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(done);
}
}  // namespace

void kx_readahead_release() {
  free(ahead);
  ahead = nullptr;
  ahead_on = false;
  ahead_len = 0;
}

ssize_t archive_read(uint8_t* dest, size_t n) {
  n = within_archive(n, archive_at);
  if (n == 0) return 0;
  if (ahead_on) return read_ahead(dest, n);
  ssize_t got = read(zipfd, dest, n);
  if (got > 0) archive_at += got;
  return got;
}

int64_t archive_seek(int64_t position) {
  if (position < 0) return -1;
  if (!ahead_on && lseek(zipfd, archive_start + position, SEEK_SET) < 0) return -1;
  archive_at = position;
  return position;
}

ssize_t archive_pread(uint8_t* dest, size_t n, int64_t position) {
  n = within_archive(n, position);
  if (n == 0) return 0;
  return pread(zipfd, dest, n, archive_start + position);
}

bool fill_input() {
  ssize_t got = archive_read(inbuf, INBUFSIZ);
  if (got <= 0) return false;
  incnt = static_cast<int>(got);
  cur_zipfile_bufstart += INBUFSIZ;
  inptr = inbuf;
  return true;
}

// A file the engine opens never stays on descriptor 0, 1 or 2: with a
// standard descriptor closed, the next open gets its number, and the
// questions would then read answers from the archive, or the status lines go
// into an output file. It moves above them instead (-1 if it cannot).
int kx_above_standard(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  int moved = fcntl(fd, F_DUPFD, STDERR_FILENO + 1);
  close(fd);
  return moved;
}

int open_input_file() {
  zipfd = kx_above_standard(open(archive_size >= 0 ? zippath : zipfn, O_RDONLY));
  archive_at = 0;
  if (!ahead) ahead = static_cast<uint8_t*>(malloc(kReadAhead));
  ahead_on = ahead != nullptr;
  ahead_len = 0;
  if (zipfd >= 0 && (ahead_on || archive_start == 0 || lseek(zipfd, archive_start, SEEK_SET) >= 0))
    return 0;
  if (zipfd >= 0) close(zipfd);
  zipfd = -1;
  kx_error(kCantOpenZipfile, zipfn);
  return 1;
}

int readbuf(uint8_t* dest, unsigned size) {
  unsigned done = 0;
  while (done < size) {
    if (incnt <= 0 && !fill_input()) return static_cast<int>(done);
    unsigned n = size - done;
    if (n > static_cast<unsigned>(incnt)) n = static_cast<unsigned>(incnt);
    memcpy(dest + done, inptr, n);
    inptr += n;
    incnt -= static_cast<int>(n);
    done += n;
  }
  return static_cast<int>(done);
}

int ReadByte(uint16_t* out) {
  if (csize <= 0) {
    count_overrun();
    return 0;
  }
  --csize;
  if (incnt <= 0 && !fill_input()) {
    // The archive ends inside the entry: what it still claims can never
    // come, so the entry ends here and the count shows the overrun.
    csize = -1;
    return 0;
  }
  *out = *inptr++;
  --incnt;
  return 8;
}

void KX_Init_file_io() {
  pCallBack = nullptr;
  forget_position();
}

namespace {

// Set while the output buffer is being written: the disk-full question
// that a failed write asks must not start another write.
bool writing_out;

// Writes the first n bytes of outbuf. A write that takes only part of them
// is followed by one for the rest (a full disk then refuses it); a write
// that takes nothing ends it. Returns how many bytes went out.
size_t write_out(size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t w = write(outfd, outbuf + done, n - done);
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  return done;
}

// One progress call per block of the `whole` bytes that went out of the
// `done` just written, each with the file offset behind that block, as
// though every block had been written alone.
void report_blocks(size_t whole, size_t done) {
  if (!pCallBack || whole == 0) return;
  int64_t end = out_position >= 0 && out_position_fd == outfd ? out_position
                                                              : lseek(outfd, 0, SEEK_CUR);
  for (size_t at = OUTBUFSIZ;; at += OUTBUFSIZ) {
    size_t e = at < whole ? at : whole;
    pCallBack(end < 0 ? -1 : static_cast<int32_t>(end - static_cast<int64_t>(done - e)));
    if (e == whole) break;
  }
}

// The CRC feed, the write and the progress calls for the first n bytes of
// the output buffer, which hold whole blocks except perhaps the last. A
// failed write counts in the block where it stopped: the blocks before it
// are reported, the CRC takes them and that block, and the question is
// asked once. 0, or 508 after the question.
int put_blocks(size_t n) {
  if (tflag || discard_output) {
    UpdateCRC(outbuf, n);
    return 0;
  }
  writing_out = true;
  size_t done = write_out(n);
  if (out_position >= 0) out_position += static_cast<int64_t>(done);
  size_t whole = done == n ? n : done - done % OUTBUFSIZ;
  UpdateCRC(outbuf, n < whole + OUTBUFSIZ ? n : whole + OUTBUFSIZ);
  report_blocks(whole, done);
  if (done == n) {
    writing_out = false;
    return 0;
  }
  failed_at_last_block = n - whole < OUTBUFSIZ;
  kx_error(kDiskFullQuestion, filename);
  fflush(stderr);
  kx_readline(answerbuf, kAnswerSize);
  disk_full = answerbuf[0] == 'y' ? 1 : 2;
  writing_out = false;
  return 508;
}

}  // namespace

int failed_at_last_block;

int FlushOutput() {
  failed_at_last_block = 0;
  if (disk_full) {
    outcnt = 0;
    outptr = outbuf;
    return 507;
  }
  if (outcnt == 0) return 0;
  // After a failure the bytes stay where they are; the next call discards
  // them (above), so a producer that calls again on a full buffer ends.
  int r = put_blocks(static_cast<size_t>(outcnt));
  if (r != 0) return r;
  outcnt = 0;
  outptr = outbuf;
  return 0;
}

void kx_output_before_message() {
  if (writing_out || disk_full || !outbuf || outcnt < static_cast<int>(OUTBUFSIZ)) return;
  size_t whole = static_cast<size_t>(outcnt) - static_cast<size_t>(outcnt) % OUTBUFSIZ;
  if (put_blocks(whole) != 0) return;
  size_t rest = static_cast<size_t>(outcnt) - whole;
  memmove(outbuf, outbuf + whole, rest);
  outcnt = static_cast<int>(rest);
  outptr = outbuf + rest;
}

int create_output_file() {
  // lstat, so that a symbolic link (also a dangling one) is removed itself
  // rather than followed; the open below then cannot go through a link.
  bool exists = !known_absent(filename) && lstat(filename, &statbuf) == 0;
  if (exists && !(yflag && S_ISREG(statbuf.st_mode))) {
    if (unlink(filename) != 0) {
      kx_error(kCannotDeleteOldCopy, filename);
      return 1;
    }
  }
  mode_t mode = static_cast<mode_t>(pInfo->file_mode & 0xFFFF) & kNoSetId & 07777;
  int flags = yflag ? O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW
                    : O_WRONLY | O_CREAT | O_TRUNC | O_EXCL | O_NOFOLLOW;
  forget_position();
  if ((mode & kx_umask()) == 0) {
    // The umask would remove none of the bits: the file gets the same mode
    // without clearing and restoring it.
    outfd = open(filename, flags, mode);
  } else {
    mode_t old = umask(0);
    outfd = open(filename, flags, mode);
    umask(old);
  }
  outfd = kx_above_standard(outfd);
  if (outfd >= 0) {
    // Normal mode always makes a new, empty file (O_EXCL after the removal).
    if (!yflag) {
      out_position = 0;
      out_position_fd = outfd;
    }
    return 0;
  }
  kx_error(kCannotCreate, filename);
  return 101;
}

time_t dos_to_unix_time(uint16_t date, uint16_t time) {
  int64_t years = ((date >> 9) & 0x7F) + 10;  // since 1970: up to 2107
  int64_t month = ((date >> 5) & 0x0F) - 1;
  int64_t day = (date & 0x1F) - 1;
  int64_t hours = (time >> 11) & 0x1F;
  int64_t minutes = (time >> 5) & 0x3F;
  int64_t seconds = (time & 0x1F) * 2;
  // Month fields 0 and 13..15 do not name a month; they count as the
  // nearest real one.
  if (month < 0) month = 0;
  if (month > 11) month = 11;
  // Leap years of the DOS range: every fourth, except 2100 (years 130).
  int64_t days = 365 * years + ((years + 1969) / 4) - 492 + kDaysBeforeMonth[month];
  if (years > 130) --days;  // 2100 counted among the years before
  if (month > 1 && (years + 1970) % 4 == 0 && years != 130) ++days;
  // In 64 bits: dates past 2038 do not wrap into the past.
  int64_t t = (days + day) * 86400 + hours * 3600 + minutes * 60 + seconds;
  if (!zone_read) {
    tzset();
    zone_read = kx_call_active != 0;
  }
  t += timezone;
  time_t probe = static_cast<time_t>(t);
  struct tm local;
  if (localtime_r(&probe, &local) && local.tm_isdst > 0) t -= 3600;
  return static_cast<time_t>(t);
}

void set_file_time_and_close() {
  forget_position();
  if (cflag) {
    close(outfd);
    outfd = -1;
    return;
  }
  // The times go onto the open descriptor, so they reach the file that was
  // written even if its name was swapped meanwhile.
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = dos_to_unix_time(lrec.last_mod_file_date, lrec.last_mod_file_time);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  int r = futimens(outfd, times);
  close(outfd);
  outfd = -1;
  if (r != 0) kx_error(kCantSetTime, filename);
}
