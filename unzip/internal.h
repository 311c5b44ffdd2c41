// What the engine's own modules share beyond the interface in unzip.h.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstring>

#include "unzip/unzip.h"

// --- Console helpers (unzip.cpp) ---------------------------------------------
// Warnings, errors and questions go to standard error, status lines and test
// results to standard output (to standard error as well while the entries
// themselves go to standard output); both keep track of whether they left a
// line open.
void kx_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void kx_status(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The system error text for errno, with a prefix, as one line on standard error.
void kx_syserror(const char* prefix);
// Reads one line from standard input and keeps at most size - 1 of its
// characters (the rest of the line is consumed). Returns 0 at end of input,
// leaving buf as it was.
int kx_readline(char* buf, int size);
// The size handed to kx_readline for an answer: at most 8 characters are
// kept in answerbuf.
constexpr int kAnswerSize = 9;

// Reads the next 4 bytes of the archive into sig; the bytes a short read
// leaves out are zero, so a cut signature never compares equal. Returns the
// number of bytes read.
int read_sig();

// The descriptor fd moved above the three standard ones (closed there), so
// that a file the engine opens never stands in for standard input, output
// or error; fd itself when it is already above them or negative, -1 when it
// cannot be moved.
int kx_above_standard(int fd);

// Set while an entry's output must go nowhere (a link entry that needs a
// decoder): FlushOutput then feeds the CRC only.
extern int discard_output;

// Set by a FlushOutput whose write failed in a block shorter than
// OUTBUFSIZ, which only an entry's last block is: a full disk met at the
// entry's last write rather than in its middle.
extern int failed_at_last_block;

// Writes the whole blocks that wait in the output buffer, so that a message
// written in the middle of an entry comes behind them (and behind their
// progress calls and a disk-full question), where it would stand if each
// block had been written as soon as it was full. The last, partial block
// stays for the entry's final flush.
void kx_output_before_message();

// Refills the input block from the archive when it is used up: the refill
// of readbuf and ReadByte. False at the end of the archive.
bool fill_input();
// Frees the read-ahead of the archive input and turns it off (at the end
// of every call).
void kx_readahead_release();

// Brackets one call of the engine: while it runs, the process umask and the
// time-zone data are read once and kept, and the offset of a freshly created
// output file is kept by its writes instead of being asked for per block.
extern int kx_call_active;
void kx_begin_call();
void kx_end_call();
// The process umask, read without changing it (once per call while one runs).
mode_t kx_umask();
// Notes that path was just found not to exist (null: nothing known), so that
// creating the output file of that same name need not look for an old copy.
void kx_note_absent(const char* path);
// Forgets the directories that name mapping found or made in this call
// (mapname.cpp); done at the start and the end of every call.
void kx_forget_directories();

// --- Word access for the decoders' fast paths (inflate.cpp, explode.cpp) -----
// Unaligned loads and stores in the machine's byte order; memcpy lets the
// compiler emit a single move.
inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}
inline uint32_t load32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
inline void store64(uint8_t* p, uint64_t v) { memcpy(p, &v, 8); }
inline void store32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }

// One step of the count of compressed bytes asked for past an entry's end.
// It stops at the lowest value instead of wrapping: a stored size of 2 GiB or
// more already reads as negative, and a damaged stream may go on asking.
inline void count_overrun() {
  if (csize > INT32_MIN) --csize;
}
