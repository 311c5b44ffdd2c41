// The unzip engine: a ZIP reader and extractor for stored, deflated and
// imploded members, driven through KXUnzip and KXUnzipEnumFiles.
//
// All of its state is process-wide and rebuilt at the start of every call;
// the engine is single-threaded and not reentrant. The state that the
// engine's modules share is declared here, grouped by module, so that tests
// can see and set it. KXUnzip resets it on every call; tests that drive an
// inner function directly call KX_ResetState() first.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

// --- Result codes (one table for the whole engine) --------------------------
enum : int {
  PK_OK = 0,          // success
  PK_WARN = 1,        // processed, but something was odd or left out
  PK_ERR = 2,         // archive or entry damaged
  PK_BADERR = 3,      // a signature or position is wrong
  PK_MEM = 5,         // a decoder ran out of memory
  PK_NOZIP = 9,       // the archive cannot be opened
  PK_DISK = 11,       // one part of a multi-disk archive
  PK_EOF = 51,        // unexpected end of the archive
  PK_BADCRC = 103,    // an entry's CRC does not match
  PK_CREATE = 502,    // an output file cannot be created
  PK_DISKFULL = 504,  // disk full while writing, user stopped
  PK_DISKFULL_LAST = 505,  // disk full at the last write, user stopped
  PK_NOTFOUND = 1001,      // the archive was not found
  PK_NOMEM = 1002,         // no memory for the input or output block
  PK_NOMATCH = 1111,       // success, but no entry name matched
};
// The result in a few lower-case words ("error in the archive's structure"),
// for a caller's message; a code not in the table gets a generic phrase.
const char* kx_result_text(int code);

// --- Callbacks and entry points ---------------------------------------------
typedef int32_t (*KXProgressCallBack)(int32_t position);
typedef void (*KXEnumFilesCallBack)(const char* name, uint32_t size, int32_t extra);

int KXUnzip(const char* zipfile, const char* pattern, const char* options,
            KXProgressCallBack progress);
int KXUnzipEnumFiles(const char* zipfile, const char* pattern,
                     KXEnumFilesCallBack callback, int32_t extra_data);
// The same two calls on an archive that lies inside a larger file: the
// `size` bytes of `path` from byte `offset` on (a member of an installer,
// read where it lies). `name` stands for the archive in the engine's
// messages, as the archive's own path would. A path that cannot be found,
// or a window that does not lie within the file, gives 1001.
int KXUnzipWindow(const char* path, int64_t offset, int64_t size, const char* name,
                  const char* pattern, const char* options, KXProgressCallBack progress);
int KXUnzipEnumFilesWindow(const char* path, int64_t offset, int64_t size, const char* name,
                           const char* pattern, KXEnumFilesCallBack callback,
                           int32_t extra_data);

void KX_Init_extract();
void KX_Init_file_io();
void KX_Init_unzip();
// Everything KXUnzip resets, plus the enumeration callback; for tests.
void KX_ResetState();
// Set when the engine's last text on standard error left its line open (no
// message of the engine ends with a line feed); a front end that writes a
// line of its own after a call starts a new line first.
extern int kx_stderr_line_open;
// The same for standard output (status lines, test results, the comment).
extern int kx_stdout_line_open;
// The selected entries of the last call that it did not produce completely:
// those refused as unsupported (encrypted, unknown method, newer version,
// VMS not confirmed), those whose local header, name or output could not be
// handled, those that failed (a damaged stream, a bad CRC, a link that could
// not be made, a write given up), and those left unvisited when the user
// stopped on a full disk. In test mode it counts the entries that were not
// tested or failed their test. Entries the pattern did not select, directory
// entries, and entries passed over by choice (-n, -f, -u, an answer "n" or
// "N") are not counted; neither are warnings about the archive as a whole.
// The run result alone cannot tell this: skipped entries give only 1.
extern int32_t kx_entries_not_written;

// --- Block sizes ------------------------------------------------------------
constexpr unsigned INBUFSIZ = 2048;   // archive input block
constexpr unsigned OUTBUFSIZ = 2048;  // output block: the step of the progress calls
// Output is gathered in the output buffer and written this much at a time;
// the progress calls still come for every OUTBUFSIZ bytes, as though each
// block had been written on its own.
constexpr unsigned OUTWRITESIZ = 32 * OUTBUFSIZ;
constexpr unsigned WSIZE = 0x8000;    // sliding window of Inflate and Explode

// --- In-memory copies of the ZIP records ------------------------------------
struct EndCentralRecord {
  uint16_t number_of_this_disk;
  uint16_t number_of_disk_with_central_directory;
  uint16_t entries_on_this_disk;
  uint16_t total_entries;
  uint32_t size_of_central_directory;
  uint32_t offset_of_central_directory;
  uint16_t zipfile_comment_length;
};

struct CentralFileHeader {
  uint8_t version_made_by[2];
  uint8_t version_needed_to_extract[2];
  uint16_t general_purpose_bit_flag;
  uint16_t compression_method;
  uint16_t last_mod_file_time;
  uint16_t last_mod_file_date;
  uint32_t crc32;
  uint32_t compressed_size;
  uint32_t uncompressed_size;
  uint16_t file_name_length;
  uint16_t extra_field_length;
  uint16_t file_comment_length;
  uint16_t disk_number_start;
  uint16_t internal_file_attributes;
  uint32_t external_file_attributes;
  uint32_t relative_offset_of_local_header;
};

struct LocalFileHeader {
  uint8_t version_needed_to_extract[2];
  uint16_t general_purpose_bit_flag;
  uint16_t compression_method;
  uint16_t last_mod_file_time;
  uint16_t last_mod_file_date;
  uint32_t crc32;
  uint32_t compressed_size;
  uint32_t uncompressed_size;
  uint16_t file_name_length;
  uint16_t extra_field_length;
};

constexpr int FILNAMSIZ = 1025;  // entry and archive name buffers
constexpr int DIR_BLKSIZ = 64;   // selected entries per batch

struct EntryInfo {
  char name[FILNAMSIZ];  // the central record's name, for an empty local one
  uint32_t file_mode;
  int32_t host_system;
  uint32_t local_header_offset;
  uint32_t compressed_size;
  uint32_t crc32;
  unsigned encrypted : 1;
  unsigned lowercase_names : 1;
};

// --- Engine-wide state (interface and state module) -------------------------
extern int32_t cflag, fflag, jflag, overwrite_none, overwrite_all, force_flag,
    quietflg, tflag, uflag, vflag, yflag;
extern int32_t matched;
extern char zipfn[FILNAMSIZ];
extern int32_t ziplen;
extern const char* fnames[2];
extern const char** fnv;
extern KXProgressCallBack pCallBack;
extern KXEnumFilesCallBack pEnumFilesCallBack;
extern int32_t pEnumFilesExtraData;
extern uint8_t* inbuf;   // INBUFSIZ bytes plus a 4-byte carry-over area
extern uint8_t* hold;    // inbuf + INBUFSIZ
extern uint8_t* outbuf;  // OUTWRITESIZ bytes plus one for a NUL
extern uint8_t* outout;
extern char local_hdr_sig[5], central_hdr_sig[5], end_central_sig[5];
extern char filename[FILNAMSIZ];
extern struct stat statbuf;
extern char answerbuf[10];
extern EndCentralRecord ecrec;
extern CentralFileHeader crec;
extern LocalFileHeader lrec;
extern EntryInfo info[DIR_BLKSIZ];
extern EntryInfo* pInfo;

// --- ZIP directory reader ---------------------------------------------------
extern char sig[5];
extern uint8_t* extra_field;
extern int32_t extra_bytes;
// Whether the names the archive's entries from hosts 0, 4 and 9 carry are in
// capitals only, so that they are folded to lower case: 1 yes, 0 no (one of
// them holds a lower-case letter), -1 not yet looked at in this call.
extern int capital_names;

int process_zipfile();
int find_end_central_dir();
int process_end_central_dir();
int process_cdir_file_hdr();
int process_local_file_hdr();
int list_files();
// What do_string does with the string in front of the input.
enum : int {
  kStringSkip = 0,        // pass over it
  kStringShow = 1,        // show it (the archive comment)
  kStringFileName = 2,    // read it into filename
  kStringExtraField = 3,  // read it into extra_field
};
int do_string(unsigned int length, int option);
uint16_t makeword(const uint8_t* p);
uint32_t makelong(const uint8_t* p);
int seek_archive(int32_t position);
extern const char ReportMsg[];  // appended to several messages
extern const char SeekMsg[];    // "error:  attempt to seek before beginning of zipfile%s"

// --- Extraction run ---------------------------------------------------------
int extract_or_test_files();
int check_for_newer(const char* path);

// --- Name mapping and pattern match -----------------------------------------
int match(const char* name, const char* pattern);
int match_recursive(const char* pattern, const char* text);
int match_after_star(const char* pattern, const char* text);
int mapname(int create_dirs);

// --- Byte input -------------------------------------------------------------
extern int zipfd;
// Where the archive lies in the file opened: from archive_start on, for
// archive_size bytes (-1: up to the file's end). Every position the engine
// uses counts from archive_start, and no read goes past the archive's end.
// The call resets them; a window call sets them, with the file's path in
// zippath (zipfn holds the name the messages show).
extern int64_t archive_start;
extern int64_t archive_size;
extern char zippath[FILNAMSIZ];
extern uint8_t* inptr;
extern int incnt;
extern int32_t cur_zipfile_bufstart;
extern int32_t csize;   // compressed bytes of the entry not yet taken
extern int32_t ucsize;  // uncompressed size of the entry

int open_input_file();
// read, lseek and pread on zipfd within the archive, at archive positions.
ssize_t archive_read(uint8_t* dest, size_t n);
int64_t archive_seek(int64_t position);  // the position, or -1
ssize_t archive_pread(uint8_t* dest, size_t n, int64_t position);
int readbuf(uint8_t* dest, unsigned size);
int ReadByte(uint16_t* out);

// --- Output stream, CRC and file times --------------------------------------
extern uint8_t* outptr;
extern int outcnt;
extern int outfd;
extern int disk_full;
extern uint32_t crc32val;
extern const uint32_t crc_32_tab[256];

int FlushOutput();
int create_output_file();
// The local time an MS-DOS date and time stand for, over the whole DOS
// range (1980 to 2107).
time_t dos_to_unix_time(uint16_t date, uint16_t time);
void set_file_time_and_close();
void UpdateCRC(const uint8_t* buf, size_t len);

// --- Inflate (the table builder, window and flush are shared with Explode) --
struct HuftEntry {
  uint8_t e;  // 0..13 extra bits, 15 end of block, 16 literal, 17..32 link, 99 invalid
  uint8_t b;  // bits this entry consumes
  union {
    uint16_t n;      // literal, base length or base distance
    HuftEntry* t;    // link to a sub-table
  } v;
};

extern uint16_t bytebuf;
extern uint32_t bb;
extern unsigned bk;
extern unsigned wp;
// Set once the entry's output has filled the window: from then on every
// distance reaches bytes of this entry, before that only the first wp do.
extern int window_wrapped;
extern uint8_t area[WSIZE];
extern const uint16_t mask_bits[17];
extern unsigned lbits, dbits;

int Velinflate();
int inflate_block(int* last);
int inflate_stored();
int inflate_fixed();
int inflate_dynamic();
int my_inflate_codes(HuftEntry* tl, HuftEntry* td, unsigned bl, unsigned bd);
int huft_build(const unsigned* b, unsigned n, unsigned s, const uint16_t* d,
               const uint16_t* e, HuftEntry** t, unsigned* m);
int huft_free(HuftEntry* t);
void flush(unsigned n);

// --- Explode ----------------------------------------------------------------
extern const uint16_t cplen2[64], cplen3[64], extra[64], cpdist4[64], cpdist8[64];

int explode();
int get_tree(unsigned* l, unsigned n);
int explode_lit8(HuftEntry* tb, HuftEntry* tl, HuftEntry* td, unsigned bb_, unsigned bl, unsigned bd);
int explode_lit4(HuftEntry* tb, HuftEntry* tl, HuftEntry* td, unsigned bb_, unsigned bl, unsigned bd);
int explode_nolit8(HuftEntry* tl, HuftEntry* td, unsigned bl, unsigned bd);
int explode_nolit4(HuftEntry* tl, HuftEntry* td, unsigned bl, unsigned bd);

// --- Entry checks and decoding ----------------------------------------------
int record_entry_info();
int extract_or_test_entry();
