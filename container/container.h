// The installation-set container: the BIGFILE marker in the launcher image,
// the archive directory appended behind it, split volumes, and copying
// members out.
#pragma once

#include <cstdint>
#include <cstdio>

constexpr int kArchNameSize = 255;      // path parts and member names: at most 254 characters
constexpr uint32_t kArchMaxEntries = 10000;
constexpr unsigned kArchChunk = 32000;  // marker scan and member copy buffers
constexpr uint64_t kArchMaxVolumes = 65536;  // volume indexes are 16-bit

struct ArchEntry {
  uint32_t nOffset;  // relative to the start of the data area
  uint32_t nSize;
  char* pName;       // kArchNameSize-byte buffer, NUL-terminated
};

// Called when a volume cannot be opened: gets the current directory part and
// the path that failed; returns a new directory part, or nullptr to give up.
typedef const char* (*FindArchHdl)(const char* dir, const char* volume_path);

struct ArchDirectory {
  FILE* m_pFile;
  uint32_t m_nVolumeSize;
  FindArchHdl m_pFindArchHdl;
  char m_cSeparator;
  char m_aPath[kArchNameSize];
  char m_aFileName[kArchNameSize];
  uint32_t m_nHeader;
  int32_t m_nDirOffset;
  int32_t m_nDataStart;
  uint32_t m_nCount;
  ArchEntry* m_pRawList[kArchMaxEntries];
};

// --- Messages of the container (standard error) ----------------------------
inline constexpr const char kMsgArchFileNotFound[] = "\nfile not found '%s'";
inline constexpr const char kMsgArchCutShort[] =
    "\nthe installer file '%s' is shorter than its directory says (cut short?)";
inline constexpr const char kMsgArchFilesMissing[] =
    "\n\nerror: One or more files are missing! Please ensure that all necessary files are present.\n\n";

// The decimal number written behind the marker of the running image (the
// directory offset of the appended installation set); 0 while the field
// still holds its placeholder.
int32_t ArchDirectory_MarkerNumber();

// True when the archive is one single volume; suppresses the '-NNN.bin'
// suffix in volume names. Shared by all records of the process.
extern bool m_bNoJunk;

// Why the last ArchDirectory_GetFile failed, for the caller's message: the
// container itself prints nothing about a copy.
enum ArchCopyError {
  kArchCopyDone = 0,   // the last copy succeeded
  kArchNoMember,       // no member of that name
  kArchBadName,        // the stored name is not a plain file name
  kArchPathTooLong,    // target + '/' + name does not fit in kPathSize
  kArchCannotCreate,   // the destination cannot be created (errno kept)
  kArchCannotRead,     // a volume cannot be opened, positioned or read (errno kept)
  kArchCannotWrite,    // the destination stopped taking bytes (errno kept)
};
extern ArchCopyError m_nLastCopyError;
extern int m_nLastCopyErrno;  // errno of the failing call, 0 when there was none

void ResetContainerState();

ArchDirectory* ArchDirectory_Init(ArchDirectory* dir);
void ArchDirectory_SetFindArchHdl(ArchDirectory* dir, FindArchHdl hook);
// Opens the archive at path, reads its directory and checks its volumes.
// False (without a message) when the file cannot be read, has no marker or
// marker number 0 (or one outside 32 bits), or when its directory is cut
// short, claims more than kArchMaxEntries entries, holds a name without a NUL
// within 255 bytes, or asks for more volumes than 16-bit indexes can name;
// also when the path's directory part or file name is too long. A directory
// of zero entries is an empty installation set in one volume. A path without
// a separator names a file in the current directory ("./"). Ends the process
// with status 255 when volumes are missing.
bool ArchDirectory_SetArchFile(ArchDirectory* dir, const char* path);
// Opens the archive as ArchDirectory_SetArchFile does, for looking at an
// installer rather than installing from it: it never ends the process,
// prints nothing and does not look for the volumes, which the caller checks
// itself (ArchDirectory_VolumeCount, ArchDirectory_GetArchFileName). A file
// whose directory asks for several volumes, whose name is no volume name and
// for which the volumes named after it are not all there, is taken as one
// file cut short: it stays the only volume (members behind its end cannot be
// copied) and *cutShort is set.
bool ArchDirectory_OpenArchFile(ArchDirectory* dir, const char* path, bool* cutShort);
bool ArchDirectory_ReadDirectory(ArchDirectory* dir);
char* ArchDirectory_GetArchFileName(ArchDirectory* dir, unsigned volume, char* buffer, unsigned size);
ArchEntry* ArchDirectory_ExistsFile(ArchDirectory* dir, const char* name);
// Copies a member into target/<stored name>, never through a link: what
// stands at that name is replaced (a directory is not). Besides an unknown
// member, an uncreatable destination and a volume that cannot be opened,
// false when the stored name is not a plain file name (empty, ".", "..", or
// holding '/'), when the destination path does not fit in kPathSize, when the
// member runs past the end of a single-volume archive, and on a read or write
// error; a destination already created stays behind. m_nLastCopyError says
// which. A member of size 0 becomes an empty file without a volume read.
bool ArchDirectory_GetFile(ArchDirectory* dir, const char* name, const char* target);
// The same, and the copy gets the permission bits mode, set on its
// descriptor before it is closed.
bool ArchDirectory_GetFileWithMode(ArchDirectory* dir, const char* name, const char* target,
                                   unsigned mode);
// Copies count bytes of the member entry, from its byte `from` on, to the
// descriptor out at its current position, volume after volume. False when
// the range lies outside the member, a volume cannot be opened or read, the
// bytes run past the end of a single-volume archive, or out takes no more
// bytes; m_nLastCopyError says which. Volumes shorter than the first are not
// noticed here (their bytes would be followed by the next volume's): a
// caller that may meet them checks the volume sizes first.
bool ArchDirectory_CopyMemberPart(ArchDirectory* dir, const ArchEntry* entry, uint32_t from,
                                  uint32_t count, int out);
// Where the bytes of a member lie when one volume file holds them all, so
// that they can be read in place: that file's path into path (size bytes)
// and the offset of the member's first byte in it. False when the member
// is empty, when its volume index is out of reach, and when its volume
// cannot be opened or is no regular file long enough to hold the whole
// member (a member that runs on into the next volume, a volume cut short or
// missing): ArchDirectory_GetFile then takes, or fails on, the way through
// the volumes. Where it gives true, a copy reads exactly these bytes.
bool ArchDirectory_MemberBytes(ArchDirectory* dir, const ArchEntry* entry, char* path,
                               unsigned size, uint64_t* offset);
uint32_t ArchDirectory_GetCount(ArchDirectory* dir);
ArchEntry** ArchDirectory_GetRawList(ArchDirectory* dir);
// Copies every member into the current directory; "setup" gets mode 0775.
// Returns 0 when "setup" was written with that mode, -1 otherwise.
int ArchDirectory_ExtractAll(ArchDirectory* dir);
void ArchDirectory_Deinit(ArchDirectory* dir);

// Number of volumes the directory read into the record asks for: the end of
// its last entry, counted from the start of the stream, divided by the
// volume size and rounded up. Exposed so that callers can decide before
// ArchDirectory_SetArchFile whether it would look for further volumes.
uint64_t ArchDirectory_VolumeCount(const ArchDirectory* dir);
// Where the stream of members ends, counted from the start of volume 0: the
// data start plus the end of the last entry (that end a 32-bit sum, as the
// volume count takes it). The volumes together must be this long.
uint64_t ArchDirectory_StreamEnd(const ArchDirectory* dir);
// True when a file name is itself a volume name: it ends in '-', three or
// more decimal digits and ".bin".
bool ArchDirectory_IsVolumeName(const char* name);
