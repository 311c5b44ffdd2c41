// The ZIP directory reader: end-record search, shifted archives, the record
// readers, the string reader, the seek, and the enumeration.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/common.h"
#include "unzip/internal.h"
#include "unzip/messages.h"
#include "unzip/unzip.h"

char sig[5];
uint8_t* extra_field;
int32_t extra_bytes;
int capital_names = -1;

namespace {

// Tails of the three record signatures; the leading "P" is in the buffers
// from the reset on, so a complete signature exists only at run time.
const char kLocalSigTail[] = "K\003\004";
const char kCentralSigTail[] = "K\001\002";
const char kEndSigTail[] = "K\005\006";

constexpr int kEndRecordSize = 22;
constexpr int32_t kEndSearchWindow = 65557;  // 22-byte record + 65535-byte comment
constexpr int kCentralRecordSize = 42;       // after the signature
constexpr int kLocalRecordSize = 26;         // after the signature

int32_t file_position() {
  return cur_zipfile_bufstart + static_cast<int32_t>(inptr - inbuf);
}

// Reads exactly n bytes at the descriptor's position into inbuf.
bool read_exact(int32_t position, int n) {
  if (archive_seek(position) < 0) return false;
  return archive_read(inbuf, static_cast<size_t>(n)) == n;
}

bool end_signature_at(int p) {
  return inbuf[p] == 'P' && memcmp(inbuf + p, end_central_sig, 4) == 0;
}

// Scans inbuf from position `from` down to 0; -1 when nothing is found.
int scan_down(int from) {
  for (int p = from; p >= 0; --p)
    if (end_signature_at(p)) return p;
  return -1;
}

bool found_at(int p, int bytes_in_buffer) {
  inptr = inbuf + p;
  incnt = bytes_in_buffer - p;
  return true;
}

bool search_end_record() {
  if (ziplen <= static_cast<int32_t>(INBUFSIZ)) {
    if (ziplen < kEndRecordSize) return false;
    cur_zipfile_bufstart = 0;
    if (!read_exact(0, ziplen)) return false;
    int p = scan_down(ziplen - kEndRecordSize);
    return p >= 0 && found_at(p, ziplen);
  }
  int32_t tail = ziplen % static_cast<int32_t>(INBUFSIZ);
  cur_zipfile_bufstart = ziplen - tail;
  if (tail >= 19) {
    if (!read_exact(cur_zipfile_bufstart, tail)) return false;
    int p = scan_down(tail - kEndRecordSize);
    if (p >= 0) return found_at(p, tail);
    memcpy(hold, inbuf, 3);
  } else {
    // A record starting this close to the end cannot fit in the file.
    memset(hold, 0, 4);
  }
  int32_t window = ziplen < kEndSearchWindow ? ziplen : kEndSearchWindow;
  int32_t blocks = (window - tail + INBUFSIZ - 1) / INBUFSIZ;
  for (int32_t i = 0; i < blocks; ++i) {
    cur_zipfile_bufstart -= INBUFSIZ;
    if (!read_exact(cur_zipfile_bufstart, INBUFSIZ)) return false;
    int p = scan_down(INBUFSIZ - 1);
    if (p >= 0) return found_at(p, INBUFSIZ);
    memcpy(hold, inbuf, 3);
  }
  return false;
}

void fold_to_lower(char* s) {
  for (; *s; ++s)
    if (*s >= 'A' && *s <= 'Z') *s = static_cast<char>(*s - 'A' + 'a');
}

bool has_lower_case(const char* s) {
  for (; *s; ++s)
    if (*s >= 'a' && *s <= 'z') return true;
  return false;
}

// Hosts whose old file systems keep names in capitals only.
bool capitals_host(int32_t host) { return host == 0 || host == 4 || host == 9; }

constexpr int kCentralHeaderSize = 46;  // with the signature

// Whether any name of such a host in the central directory holds a
// lower-case letter. Read apart from the input block (pread), so that the
// position of the run in hand is not touched; a record that cannot be read
// ends the look.
bool central_names_mixed_case() {
  int64_t position = static_cast<int64_t>(ecrec.offset_of_central_directory) + extra_bytes;
  uint8_t h[kCentralHeaderSize];
  uint8_t piece[256];
  for (unsigned n = ecrec.total_entries; n > 0; --n) {
    if (position < 0 || archive_pread(h, sizeof h, position) != static_cast<ssize_t>(sizeof h) ||
        memcmp(h, central_hdr_sig, 4) != 0)
      return false;
    unsigned name_length = LoadLe16(h + 28);
    if (capitals_host(h[5])) {
      for (unsigned done = 0; done < name_length;) {
        unsigned want = name_length - done < sizeof piece ? name_length - done : sizeof piece;
        ssize_t got = archive_pread(piece, want, position + kCentralHeaderSize + done);
        if (got <= 0) return false;
        for (ssize_t i = 0; i < got; ++i)
          if (piece[i] >= 'a' && piece[i] <= 'z') return true;
        done += static_cast<unsigned>(got);
      }
    }
    position += kCentralHeaderSize + name_length + LoadLe16(h + 30) + LoadLe16(h + 32);
  }
  return false;
}

// Old archivers of those systems wrote every name in capitals; today's tools
// there keep the case the names have. One name in mixed case shows which.
bool archive_names_in_capitals() {
  if (capital_names < 0) capital_names = central_names_mixed_case() ? 0 : 1;
  return capital_names != 0;
}

int skip_bytes(unsigned length) {
  int64_t target = static_cast<int64_t>(file_position()) + length;
  return seek_archive(target > INT32_MAX ? INT32_MAX : static_cast<int32_t>(target));
}

int show_comment(unsigned length) {
  while (length > 0) {
    unsigned want = length < OUTBUFSIZ ? length : OUTBUFSIZ;
    int got = readbuf(outbuf, want);
    if (got <= 0) return PK_EOF;
    length -= static_cast<unsigned>(got);
    uint8_t* out = outbuf;
    for (int i = 0; i < got; ++i) {
      if (outbuf[i] == '\r') {
        if (++i == got) break;  // a CR that ends the chunk is dropped
      }
      *out++ = outbuf[i];
    }
    *out = '\0';
    kx_status("%s", reinterpret_cast<char*>(outbuf));
  }
  return PK_OK;
}

int read_file_name(unsigned length) {
  unsigned excess = 0;
  if (length > FILNAMSIZ - 1) {
    kx_error(kFilenameTooLong);
    excess = length - (FILNAMSIZ - 1);
    length = FILNAMSIZ - 1;
  }
  int got = readbuf(reinterpret_cast<uint8_t*>(filename), length);
  if (got <= 0) return PK_EOF;
  filename[got] = '\0';
  // A name from such a host in capitals only is folded (README.TXT lists as
  // readme.txt), unless the archive's names were written with their case on
  // purpose (Setup.ini; META-INF/MANIFEST.MF beside com/x/Main.class).
  pInfo->lowercase_names = capitals_host(pInfo->host_system) && !has_lower_case(filename) &&
                           archive_names_in_capitals();
  if (pInfo->lowercase_names) fold_to_lower(filename);
  if (excess == 0) return PK_OK;
  kx_error(kTruncatedName, filename);
  int r = skip_bytes(excess);
  return r != PK_OK ? r : PK_WARN;
}

int read_extra_field(unsigned length) {
  free(extra_field);
  extra_field = static_cast<uint8_t*>(malloc(length));
  if (!extra_field) {
    kx_error(kExtraFieldTooLong, static_cast<int>(length));
    return skip_bytes(length);
  }
  if (readbuf(extra_field, length) <= 0) return PK_EOF;
  return PK_OK;
}

}  // namespace

int read_sig() {
  memset(sig, 0, sizeof sig);
  return readbuf(reinterpret_cast<uint8_t*>(sig), 4);
}

uint16_t makeword(const uint8_t* p) { return LoadLe16(p); }

uint32_t makelong(const uint8_t* p) { return LoadLe32(p); }

int seek_archive(int32_t position) {
  if (position < 0) {
    kx_error(SeekMsg, ReportMsg);
    return PK_BADERR;
  }
  int32_t offset = position % static_cast<int32_t>(INBUFSIZ);
  int32_t block = position - offset;
  if (block == cur_zipfile_bufstart) {
    incnt += static_cast<int>(inptr - inbuf) - offset;
    if (incnt < 0) incnt = 0;  // beyond the data held: the next read reports the end
    inptr = inbuf + offset;
    return PK_OK;
  }
  int64_t at = archive_seek(block);
  if (at < 0) return PK_EOF;
  cur_zipfile_bufstart = static_cast<int32_t>(at);
  ssize_t got = archive_read(inbuf, INBUFSIZ);
  if (got <= 0) {
    incnt = 0;
    inptr = inbuf;
    return PK_EOF;
  }
  inptr = inbuf + offset;
  incnt = got > offset ? static_cast<int>(got - offset) : 0;
  return PK_OK;
}

int do_string(unsigned int length, int option) {
  if (length == 0) return PK_OK;
  switch (option) {
    case kStringSkip: return skip_bytes(length);
    case kStringShow: return show_comment(length);
    case kStringFileName: return read_file_name(length);
    case kStringExtraField: return read_extra_field(length);
    default: return PK_OK;
  }
}

int find_end_central_dir() {
  if (search_end_record()) return PK_OK;
  kx_error(kEndRecordNotFound, zipfn);
  return PK_WARN;
}

int process_end_central_dir() {
  uint8_t b[kEndRecordSize];
  if (readbuf(b, kEndRecordSize) != kEndRecordSize) return PK_EOF;
  ecrec.number_of_this_disk = makeword(b + 4);
  ecrec.number_of_disk_with_central_directory = makeword(b + 6);
  ecrec.entries_on_this_disk = makeword(b + 8);
  ecrec.total_entries = makeword(b + 10);
  ecrec.size_of_central_directory = makelong(b + 12);
  ecrec.offset_of_central_directory = makelong(b + 16);
  ecrec.zipfile_comment_length = makeword(b + 20);
  if (ecrec.zipfile_comment_length == 0 || quietflg > 0) return PK_OK;
  kx_status(kZipfileComment, zipfn);
  if (do_string(ecrec.zipfile_comment_length, kStringShow) != PK_OK) {
    kx_error(kCommentTruncated);
    return PK_WARN;
  }
  return PK_OK;
}

int process_cdir_file_hdr() {
  uint8_t b[kCentralRecordSize];
  if (readbuf(b, kCentralRecordSize) != kCentralRecordSize) return PK_EOF;
  crec.version_made_by[0] = b[0];
  crec.version_made_by[1] = b[1];
  crec.version_needed_to_extract[0] = b[2];
  crec.version_needed_to_extract[1] = b[3];
  crec.general_purpose_bit_flag = makeword(b + 4);
  crec.compression_method = makeword(b + 6);
  crec.last_mod_file_time = makeword(b + 8);
  crec.last_mod_file_date = makeword(b + 10);
  crec.crc32 = makelong(b + 12);
  crec.compressed_size = makelong(b + 16);
  crec.uncompressed_size = makelong(b + 20);
  crec.file_name_length = makeword(b + 24);
  crec.extra_field_length = makeword(b + 26);
  crec.file_comment_length = makeword(b + 28);
  crec.disk_number_start = makeword(b + 30);
  crec.internal_file_attributes = makeword(b + 32);
  crec.external_file_attributes = makelong(b + 34);
  crec.relative_offset_of_local_header = makelong(b + 38);
  int host = crec.version_made_by[1];
  pInfo->host_system = host > 9 ? 10 : host;
  pInfo->lowercase_names = capitals_host(host);
  return PK_OK;
}

int process_local_file_hdr() {
  uint8_t b[kLocalRecordSize];
  if (readbuf(b, kLocalRecordSize) != kLocalRecordSize) return PK_EOF;
  lrec.version_needed_to_extract[0] = b[0];
  lrec.version_needed_to_extract[1] = b[1];
  lrec.general_purpose_bit_flag = makeword(b + 2);
  lrec.compression_method = makeword(b + 4);
  lrec.last_mod_file_time = makeword(b + 6);
  lrec.last_mod_file_date = makeword(b + 8);
  lrec.crc32 = makelong(b + 10);
  lrec.compressed_size = makelong(b + 14);
  lrec.uncompressed_size = makelong(b + 18);
  lrec.file_name_length = makeword(b + 22);
  lrec.extra_field_length = makeword(b + 24);
  csize = static_cast<int32_t>(lrec.compressed_size);
  ucsize = static_cast<int32_t>(lrec.uncompressed_size);
  if (lrec.general_purpose_bit_flag & 8) {
    // The sizes and CRC follow the data; the central record has them.
    lrec.crc32 = pInfo->crc32;
    lrec.compressed_size = pInfo->compressed_size;
    csize = static_cast<int32_t>(pInfo->compressed_size);
  }
  return PK_OK;
}

namespace {

// Reads one string of a listed record (do_string's option); any other result
// than success becomes the listing's, and false means the listing ends.
bool list_string(unsigned length, int option, int* result) {
  int r = do_string(length, option);
  if (r != PK_OK) *result = r;
  return r <= PK_WARN;
}

}  // namespace

int list_files() {
  static EntryInfo listing_info;
  const char* pattern = fnv[0];
  const char* star = strrchr(pattern, '*');
  size_t prefix = star ? static_cast<size_t>(star - pattern) : 0;
  pInfo = &listing_info;
  int result = PK_OK;
  for (unsigned n = ecrec.total_entries; n > 0; --n) {
    if (read_sig() <= 0) return PK_EOF;
    if (memcmp(sig, central_hdr_sig, 4) != 0) return PK_BADERR;
    int r = process_cdir_file_hdr();
    if (r != PK_OK) return r;
    if (!list_string(crec.file_name_length, kStringFileName, &result)) return result;
    free(extra_field);
    extra_field = nullptr;
    if (!list_string(crec.extra_field_length, kStringExtraField, &result)) return result;
    if (!list_string(crec.file_comment_length, kStringSkip, &result)) return result;
    if (!pEnumFilesCallBack) continue;
    if (prefix == 0) {
      pEnumFilesCallBack(filename, crec.uncompressed_size, pEnumFilesExtraData);
    } else if (match(filename, pattern) && strlen(filename) > prefix) {
      matched = 1;
      pEnumFilesCallBack(filename + prefix, crec.uncompressed_size, pEnumFilesExtraData);
    }
  }
  read_sig();
  if (memcmp(sig, end_central_sig, 4) != 0) result = PK_WARN;
  return result;
}

namespace {

// Where the central directory starts once leading bytes are accounted for;
// the sum is taken in 64 bits so that absurd header values cannot overflow.
int32_t central_start() {
  int64_t p = static_cast<int64_t>(ecrec.offset_of_central_directory) + extra_bytes;
  return p > INT32_MAX ? INT32_MAX : static_cast<int32_t>(p);
}

int check_disks(int* r) {
  if (ecrec.number_of_this_disk == 0) return PK_OK;
  if (ecrec.number_of_this_disk == 1 && ecrec.number_of_disk_with_central_directory == 1) {
    kx_error(kTwoPartArchive);
    *r = PK_WARN;
    return PK_OK;
  }
  kx_error(kMultiDisk);
  return PK_DISK;
}

void account_leading_bytes(int64_t end_position, int* r) {
  int64_t expected = static_cast<int64_t>(ecrec.size_of_central_directory) +
                     ecrec.offset_of_central_directory;
  int64_t extra = end_position - expected;
  extra_bytes = static_cast<int32_t>(extra);
  if (extra < 0) {
    kx_error(kMissingBytes, static_cast<long>(-extra));
    *r = PK_ERR;
  } else if (extra > 0 && ecrec.offset_of_central_directory == 0 &&
             ecrec.size_of_central_directory != 0) {
    kx_error(kNullCentralOffset);
    ecrec.offset_of_central_directory = static_cast<uint32_t>(extra);
    extra_bytes = 0;
    *r = PK_ERR;
  } else if (extra > 0) {
    kx_error(kExtraBytes, static_cast<long>(extra));
    *r = PK_WARN;
  }
}

// Positions the input at the first central record, trying the stored offset
// without the leading bytes when the corrected one does not hold a signature.
int find_central_directory(int* r) {
  int s = seek_archive(central_start());
  if (s != PK_OK) return s;
  if (read_sig() == 4 && memcmp(sig, central_hdr_sig, 4) == 0) return PK_OK;
  int32_t old_extra = extra_bytes;
  extra_bytes = 0;
  if ((s = seek_archive(central_start())) != PK_OK) return s;
  if (read_sig() != 4 || memcmp(sig, central_hdr_sig, 4) != 0) {
    kx_error(kCentralDirNotFound);
    kx_error("%s", ReportMsg);
    return PK_BADERR;
  }
  kx_error(kCentralDirTooLong, static_cast<int>(-static_cast<int64_t>(old_extra)));
  *r = PK_ERR;
  return PK_OK;
}

int run_archive() {
  if (find_end_central_dir() != PK_OK) return PK_ERR;
  int64_t end_position = file_position();
  int r = process_end_central_dir();
  if (r > PK_WARN) return r;
  int s = check_disks(&r);
  if (s != PK_OK) return s;
  account_leading_bytes(end_position, &r);
  if (ecrec.size_of_central_directory == 0 && ecrec.offset_of_central_directory == 0) {
    kx_error(kZipfileEmpty);
    return r >= PK_WARN ? r : PK_WARN;
  }
  if ((s = find_central_directory(&r)) != PK_OK) return s;
  if ((s = seek_archive(central_start())) != PK_OK) return s;
  s = vflag ? list_files() : extract_or_test_files();
  return s > r ? s : r;
}

}  // namespace

// Offsets and sizes are 32-bit here, and an archive of 2 GiB or more would
// be read at its size modulo 4 GiB (a small archive at the start of a
// 4 GiB file taken for the whole), so such an archive is refused. The size
// is that of the file opened, or of the window in it.
bool archive_size_fits() {
  int64_t size = archive_size;
  if (size < 0) {
    struct stat st;
    if (fstat(zipfd, &st) != 0) return true;  // the reads will tell
    size = st.st_size;
  }
  if (size > INT32_MAX) {
    kx_error(kZipfileTooLarge, zipfn);
    return false;
  }
  ziplen = static_cast<int32_t>(size);
  return true;
}

int process_zipfile() {
  if (open_input_file() != 0) return PK_NOZIP;
  if (!archive_size_fits()) {
    close(zipfd);
    zipfd = -1;
    return PK_NOZIP;
  }
  AppendBounded(local_hdr_sig, sizeof local_hdr_sig, kLocalSigTail);
  AppendBounded(central_hdr_sig, sizeof central_hdr_sig, kCentralSigTail);
  AppendBounded(end_central_sig, sizeof end_central_sig, kEndSigTail);
  int r = run_archive();
  close(zipfd);
  zipfd = -1;
  return r;
}
