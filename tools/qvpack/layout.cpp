// The layout of a packed installer as the launcher reads it: the marker, the
// archive directory and the volumes it asks for. 'qvpack list' prints it and
// 'qvpack verify' checks the installer against it.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/common.h"
#include "tools/qvpack/qvpack.h"

namespace {

bool ReadLe32(FILE* in, uint32_t* value) {
  unsigned char b[4];
  if (fread(b, 1, 4, in) != 4) return false;
  *value = LoadLe32(b);
  return true;
}

// An end of file before the NUL fails the read, so a name is accepted only when its terminator was
// seen.
bool ReadName(FILE* in, std::string* name) {
  name->clear();
  for (int c; (c = fgetc(in)) != EOF;) {
    if (c == '\0') return true;
    // The NUL is tested first: a name of exactly kMaxNameLength characters passes, and one
    // character more fails.
    if (name->size() == kMaxNameLength) return false;
    name->push_back(static_cast<char>(c));
  }
  return false;
}

bool ReadEntries(FILE* in, uint32_t count, InstallerLayout& out) {
  for (uint32_t i = 0; i < count; ++i) {
    LayoutEntry e;
    if (!ReadLe32(in, &e.offset) || !ReadLe32(in, &e.size) || !ReadName(in, &e.name)) return false;
    out.entries.push_back(e);
  }
  return true;
}

}  // namespace

// Both error and out.entries must come in empty: leftover text in error counts as a failure at the
// end, and entries are appended.
bool ReadInstallerLayout(const char* path, InstallerLayout& out, std::string& error) {
  FILE* in = fopen(path, "rb");
  if (!in) {
    error = "cannot open '" + std::string(path) + "': " + strerror(errno);
    return false;
  }
  MarkerHit hit = ScanMarker(in);
  // strtol gives 0 for text without leading digits, so a marker still holding kPlaceholder ends in
  // the "no directory offset" branch.
  long number = hit.found ? strtol(hit.field.c_str(), nullptr, 10) : 0;
  fseeko(in, 0, SEEK_END);
  off_t fileSize = ftello(in);
  uint32_t header = 0, count = 0;
  // Set before the checks, because a caller reports the file size and directory offset when the
  // directory turns out to be cut short.
  out.fileSize = static_cast<uint64_t>(fileSize);
  out.dirOffset = number > 0 ? static_cast<uint64_t>(number) : 0;
  if (!hit.found) {
    error = "no marker in '" + std::string(path) + "'";
  } else if (number <= 0 || number > INT32_MAX) {
    error = "the marker of '" + std::string(path) + "' holds no directory offset (an unpacked image?)";
  } else if (fseeko(in, number, SEEK_SET) != 0 || !ReadLe32(in, &header) || !ReadLe32(in, &count)) {
    error = "the directory at offset " + std::to_string(number) + " lies past the end of the file";
    out.cutShort = true;
  } else if (count > kMaxMembers) {
    error = "the directory claims " + std::to_string(count) + " members, more than 10000";
  } else if (!ReadEntries(in, count, out)) {
    error = "the directory is cut short or holds a name longer than 254 characters";
    // Tells the two failures apart: a name that is too long stops the read without reaching the
    // end of the file.
    out.cutShort = feof(in);
  }
  off_t dataStart = ftello(in);
  fclose(in);
  if (!error.empty()) return false;
  out.markerAt = hit.offset;
  out.dataStart = static_cast<uint64_t>(dataStart);
  uint32_t lastEnd = 0;
  // The sum wraps: offset 4294967000 plus size 1000 gives 704.
  if (!out.entries.empty()) lastEnd = out.entries.back().offset + out.entries.back().size;  // 32-bit, as the launcher adds them
  out.streamEnd = out.dataStart + lastEnd;
  // Division rounded up: a stream end of 2500 with 1000-byte volumes gives 3499 / 1000 = 3. The
  // divisor is not zero, since a file with a marker has bytes.
  out.volumes = (out.streamEnd + out.fileSize - 1) / out.fileSize;
  return true;
}
