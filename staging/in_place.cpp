// Members of a big-mode installer read where they lie. Rather than copy
// each f0_ member into the staging directory, list and maybe unpack the
// copy and delete it again, a pass has the engine read the member in the
// installer itself (its window entry points), under the member's stored
// name, so that its messages name it as they named the copy. That is done
// only where the copy could have made no difference but time: one volume
// file holds the whole member, so the copy would have been made whole and
// without a word; nothing stands where the copy would go, and the staging
// directory has room for it; and, before an unpacking, no listed entry can
// be written where the copy stood and the entries fit beside it. Anything
// else takes the copy, with its messages, as before. (A disk quota does not
// show in the file system's free counts; the room is what statfs tells.)
#include <sys/stat.h>
#include <sys/vfs.h>

#include <cerrno>
#include <cstring>

#include "staging/staging.h"
#include "unzip/unzip.h"

InPlaceMember gInPlace;

namespace {

// What a file of `bytes` bytes takes at most on a file system of blocks of
// `block` bytes: its blocks, the blocks that map them, and a block for its
// inode and its directory entry.
uint64_t RoomFor(uint64_t bytes, uint64_t block) {
  return (bytes + block - 1) / block * block + bytes / 512 + block;
}

// Room left beside every estimate, for what the estimates miss.
constexpr uint64_t kSpareBytes = 1 << 20;
constexpr uint64_t kSpareFiles = 16;

char Folded(char c) { return c == '\\' ? '/' : AsciiLower(c); }

// Whether the engine could write the entry `entry` at `member` or below it.
// The output path it makes of a name keeps some of the name's bytes in
// their order ('\' turned into '/'), and the names of some hosts are
// folded to lower case; a name that does not hold the member's name in that
// way, folded, cannot lead there.
bool MayReach(const char* entry, const char* member) {
  const char* m = member;
  for (const char* e = entry; *e && *m; ++e)
    if (Folded(*e) == Folded(*m)) ++m;
  return *m == '\0';
}

// The room in the staging directory once the copy of `bytes` would have
// been made; false when the file system cannot tell or the copy might not
// have fitted.
bool RoomBesideCopy(uint64_t bytes) {
  struct statfs fs;
  if (statfs(gaTempDir, &fs) != 0 || fs.f_bsize <= 0) return false;
  uint64_t block = static_cast<uint64_t>(fs.f_bsize);
  uint64_t free = fs.f_bavail > UINT64_MAX / block ? UINT64_MAX : fs.f_bavail * block;
  uint64_t copy = RoomFor(bytes, block) + kSpareBytes;
  // A file system that counts no files has no limit on them.
  uint64_t files = fs.f_files > 0 ? fs.f_ffree : UINT64_MAX;
  if (free < copy || files < 1 + kSpareFiles) return false;
  gInPlace.blockSize = block;
  gInPlace.freeBytes = free - copy;
  gInPlace.freeFiles = files - 1 - kSpareFiles;
  return true;
}

}  // namespace

bool FindInPlace(ArchDirectory* record, const char* name) {
  gInPlace = InPlaceMember{};
  // The copy is written under the stored name of the first member of that
  // name in any case, and the engine opens `name`: they must be the same.
  ArchEntry* entry = ArchDirectory_ExistsFile(record, name);
  if (!entry || strcmp(entry->pName, name) != 0 || strchr(name, '/')) return false;
  char copy[kPathSize];
  if (!JoinPath(copy, sizeof copy, gaTempDir, name)) return false;
  uint64_t offset;
  if (!ArchDirectory_MemberBytes(record, entry, gInPlace.volume, sizeof gInPlace.volume, &offset))
    return false;
  // What stands at the copy's name would have been replaced by it, or have
  // kept it from being made.
  struct stat st;
  if (lstat(copy, &st) == 0 || errno != ENOENT) return false;
  if (!RoomBesideCopy(entry->nSize)) return false;
  gInPlace.offset = static_cast<int64_t>(offset);
  gInPlace.size = entry->nSize;
  gInPlace.name = entry->pName;
  gInPlace.active = true;
  return true;
}

void NoteInPlaceEntry(const char* name, uint32_t size) {
  if (!gInPlace.active) return;
  if (!gInPlace.meetsName && MayReach(name, gInPlace.name)) gInPlace.meetsName = true;
  gInPlace.needBytes += RoomFor(size, gInPlace.blockSize);
  ++gInPlace.needFiles;
}

bool InPlaceUnpackFits() {
  return gInPlace.active && !gInPlace.meetsName && gInPlace.needBytes <= gInPlace.freeBytes &&
         gInPlace.needFiles <= gInPlace.freeFiles;
}

int ListSetArchive(const char* archive, KXEnumFilesCallBack callback) {
  if (!gInPlace.active) return KXUnzipEnumFiles(archive, "*", callback, 0);
  return KXUnzipEnumFilesWindow(gInPlace.volume, gInPlace.offset, gInPlace.size, archive, "*",
                                callback, 0);
}

int UnpackSetArchive(const char* archive, KXProgressCallBack callback) {
  if (!gInPlace.active) return KXUnzip(archive, "*", "qq", callback);
  return KXUnzipWindow(gInPlace.volume, gInPlace.offset, gInPlace.size, archive, "*", "qq",
                       callback);
}
