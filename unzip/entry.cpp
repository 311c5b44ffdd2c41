// Per-entry steps of the extraction run: the checks of a matched central
// record, and the decoding of one entry into its output with the CRC check.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "unzip/internal.h"
#include "unzip/messages.h"
#include "unzip/unzip.h"

namespace {

// Host systems as APPNOTE numbers them.
enum Host : int32_t {
  kHostFat = 0,
  kHostAmiga = 1,
  kHostVms = 2,
  kHostUnix = 3,
  kHostVmCms = 4,
  kHostAtari = 5,
  kHostHpfs = 6,
  kHostMac = 7,
};

// Compression methods as APPNOTE numbers them.
enum Method : uint16_t {
  kStored = 0,
  kShrunk = 1,
  kReducedLast = 5,
  kImploded = 6,
  kReserved7 = 7,
  kDeflated = 8,
};

constexpr uint32_t kFileTypeMask = 0xF000;
constexpr uint32_t kSymlinkType = 0xA000;

uint32_t fat_mode(uint32_t attributes) {
  mode_t mask = kx_umask();
  uint32_t mode = (attributes & 1) ? 0444 : 0666;
  return mode & ~static_cast<uint32_t>(mask);
}

// A mode word of 0 says nothing (some archivers leave it empty), and taken
// as it stands it would give a file its owner cannot read: such an entry
// gets what an entry without Unix modes gets, less the umask.
uint32_t unix_mode(uint32_t attributes) {
  uint32_t mode = attributes >> 16;
  if (mode != 0) return mode;
  size_t n = strlen(filename);
  uint32_t plain = n > 0 && filename[n - 1] == '/' ? 0777 : 0666;
  return plain & ~static_cast<uint32_t>(kx_umask());
}

uint32_t mode_for_host(int32_t host, uint32_t attributes) {
  switch (host) {
    case kHostFat:
    case kHostHpfs:
    // Macintosh entries carry only the read-only bit where FAT does.
    case kHostMac:
      return fat_mode(attributes);
    case kHostVms:
    case kHostUnix:
      return unix_mode(attributes);
    default:
      return 0666;
  }
}

int check_version() {
  unsigned version = crec.version_needed_to_extract[0];
  if (crec.version_needed_to_extract[1] == kHostVms) {
    if (version > 42) {
      kx_error(kSkipVersion, filename, kVersionVms, version / 10, version % 10, 4u, 2u);
      return 1;
    }
    if (tflag || force_flag) return 0;
    kx_error(kVmsQuestion, filename);
    fflush(stderr);
    kx_readline(answerbuf, kAnswerSize);  // at end of input the last answer stands
    return answerbuf[0] == 'y' || answerbuf[0] == 'Y' ? 0 : 1;
  }
  if (version > 20) {
    kx_error(kSkipVersion, filename, kVersionPk, version / 10, version % 10, 2u, 0u);
    return 1;
  }
  return 0;
}

// Copies the stored data into the output block: the effect of moving the
// bytes of ReadByte one at a time, done in runs.
void copy_stored() {
  while (disk_full == 0) {
    if (csize <= 0) {
      count_overrun();  // the call of ReadByte that finds nothing more
      return;
    }
    if (incnt <= 0 && !fill_input()) {
      csize = -1;  // cut archive: as ReadByte leaves it
      return;
    }
    int n = OUTWRITESIZ - static_cast<unsigned>(outcnt);
    if (n > incnt) n = incnt;
    if (n > csize) n = csize;
    memcpy(outptr, inptr, static_cast<size_t>(n));
    outptr += n;
    outcnt += n;
    inptr += n;
    incnt -= n;
    csize -= n;
    if (outcnt >= static_cast<int>(OUTWRITESIZ)) FlushOutput();
  }
}

// The link that a stored link entry stands for; PK_WARN when it cannot be
// made (the entry then leaves nothing behind).
int restore_symlink() {
  // The target cannot hold more than the entry's data.
  uint32_t cap = lrec.uncompressed_size;
  if (csize < 0) cap = 0;
  if (static_cast<uint32_t>(csize > 0 ? csize : 0) < cap) cap = static_cast<uint32_t>(csize);
  char* target = static_cast<char*>(malloc(static_cast<size_t>(cap) + 1));
  uint32_t n = 0;
  uint16_t b;
  while (ReadByte(&b))
    if (target && n < cap) target[n++] = static_cast<char>(b);
  if (!target) {
    errno = ENOMEM;
    kx_syserror(kSymlinkError);
    return PK_WARN;
  }
  target[n] = '\0';
  UpdateCRC(reinterpret_cast<uint8_t*>(target), n);
  int r = symlink(target, filename);
  if (r != 0 && errno == EEXIST && overwrite_all) {
    unlink(filename);
    r = symlink(target, filename);
  }
  if (r != 0) kx_syserror(kSymlinkError);
  free(target);
  return r == 0 ? PK_OK : PK_WARN;
}

void status(const char* fmt) {
  if (tflag || quietflg > 1) return;
  kx_status(fmt, filename);
  fflush(stdout);
}

void decoder_error(const char* long_text, const char* short_text) {
  if ((tflag && quietflg >= 1) || (!tflag && quietflg == 2))
    kx_error(kDecodeErrorLong, long_text, filename);
  else
    kx_error(kDecodeErrorShort, short_text);
}

// A link entry that needs a decoder does not become a link; its output is
// decoded for the CRC only.
int ignore_symlink() {
  kx_status(kSymlinkIgnored);
  discard_output = 1;
  return PK_WARN;
}

void close_output() {
  if (outfd >= 0) close(outfd);
  outfd = -1;
}

int decode(bool symlink_entry, int* result) {
  uint16_t method = lrec.compression_method;
  if (method == kStored) {
    status(kExtracting);
    if (symlink_entry)
      *result = restore_symlink();
    else
      copy_stored();
  } else if (method >= kShrunk && method <= kReducedLast) {
    status(method == kShrunk ? kUnShrinking : kExpanding);
    if (symlink_entry) *result = ignore_symlink();
  } else if (method == kImploded) {
    status(kExploding);
    if (symlink_entry) *result = ignore_symlink();
    int r = explode();
    if (r == 3) {
      decoder_error(kExplodeNoMemLong, kExplodeNoMemShort);
      *result = PK_MEM;
    } else if (r != 0 && r != 5) {
      decoder_error(kExplodeBadLong, kExplodeBadShort);
      *result = PK_ERR;
    }
  } else if (method == kDeflated) {
    status(kInflating);
    if (symlink_entry) *result = ignore_symlink();
    int r = Velinflate();
    if (r == 3) {
      decoder_error(kInflateNoMemLong, kInflateNoMemShort);
      *result = PK_MEM;
    } else if (r != 0) {
      decoder_error(kInflateBadLong, kInflateBadShort);
      *result = PK_ERR;
    }
  } else {
    kx_error(kUnknownMethod, filename);
    close_output();
    return PK_WARN;
  }
  return -1;
}

int open_target(bool symlink_entry) {
  if (tflag) {
    if (quietflg == 0) {
      kx_status(kTesting, filename);
      fflush(stdout);
    }
    return PK_OK;
  }
  if (cflag) {
    fflush(stdout);
    outfd = fcntl(STDOUT_FILENO, F_DUPFD, STDERR_FILENO + 1);
    return PK_OK;
  }
  if (symlink_entry) return PK_OK;
  int r = create_output_file();
  if (r == 101) return PK_CREATE;
  return r;
}

}  // namespace

int record_entry_info() {
  pInfo->encrypted = crec.general_purpose_bit_flag & 1;
  pInfo->crc32 = crec.crc32;
  pInfo->compressed_size = crec.compressed_size;
  if (check_version() != 0) return 1;
  if (crec.compression_method > kImploded && crec.compression_method != kDeflated) {
    kx_error(kSkipMethod, filename, static_cast<int>(crec.compression_method));
    return 1;
  }
  if (pInfo->encrypted) {
    kx_error(kSkipEncrypted, filename);
    return 1;
  }
  pInfo->file_mode = mode_for_host(pInfo->host_system, crec.external_file_attributes);
  pInfo->local_header_offset = crec.relative_offset_of_local_header;
  return 0;
}

int extract_or_test_entry() {
  int result = PK_OK;
  outcnt = 0;
  outptr = outbuf;
  crc32val = 0xFFFFFFFFu;
  discard_output = 0;
  bool symlink_entry = (pInfo->file_mode & kFileTypeMask) == kSymlinkType &&
                       pInfo->host_system == kHostUnix && !tflag && !cflag;
  outfd = -1;
  int r = open_target(symlink_entry);
  if (r != PK_OK) return r;

  r = decode(symlink_entry, &result);
  if (r >= 0) return r;

  // What the producer left in the output buffer goes out in one write: the
  // whole blocks it filled and the entry's last, partial block. A failure
  // in one of the whole blocks is a full disk in the middle of the entry,
  // as though the producer's own flush had met it.
  bool writes = !symlink_entry || discard_output;
  bool failed_last = false;
  if (writes && disk_full == 0 && FlushOutput() != 0) failed_last = failed_at_last_block != 0;
  if (!failed_last) {
    if (disk_full > 1) {
      close_output();
      return PK_DISKFULL;
    }
    if (disk_full == 1) result = PK_WARN;
  } else {
    if (disk_full > 1) {
      close_output();
      return PK_DISKFULL_LAST;
    }
    kx_error(kProbablyCorrupt, filename);
    result = PK_WARN;
  }
  if (writes && !tflag && !symlink_entry) set_file_time_and_close();
  discard_output = 0;
  if (result > PK_WARN) return result;

  uint32_t crc = ~crc32val;
  if (crc != lrec.crc32) {
    if (quietflg >= 1) kx_status(kBadCrcName, filename);
    kx_status(kBadCrc, static_cast<unsigned long>(crc), static_cast<unsigned long>(lrec.crc32));
    fflush(stdout);
    return PK_BADCRC;
  }
  if (tflag && quietflg == 0) kx_status(kTestOk);
  return result;
}
