/*
 * Helpers shared by the modes: usage and failure output, little-endian number writing, the marker
 * search and volume naming. The number writers append to a string that the caller writes out, and
 * the search reads forward from the file's current position and leaves it behind the last chunk
 * read, so callers must seek before reading anything else.
 */
#include <cstdarg>
#include <cstring>
#include <vector>

#include "tools/qvpack/qvpack.h"

bool EndsWithUsage(int argc, char** argv, const char* usage, int minArgs, int maxArgs, int* status) {
  // Help is tested before the argument count, so it works however many arguments follow.
  if (argc >= 1 && (strcmp(argv[0], "-h") == 0 || strcmp(argv[0], "--help") == 0)) {
    fputs(usage, stdout);
    *status = kExitOk;
    return true;
  }
  if (argc < minArgs || argc > maxArgs) {
    fputs(usage, stderr);
    *status = kExitBad;
    return true;
  }
  return false;
}

int Fail(const char* mode, const char* fmt, ...) {
  fprintf(stderr, "qvpack %s: ", mode);
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fputc('\n', stderr);
  return kExitBad;
}

void PutLe16(std::string& out, uint32_t value) {
  out.push_back(static_cast<char>(value & 0xff));
  out.push_back(static_cast<char>((value >> 8) & 0xff));
}

void PutLe32(std::string& out, uint32_t value) {
  // The low half goes first: 0x04034b50 is appended as the bytes 50 4b 03 04.
  PutLe16(out, value & 0xffff);
  PutLe16(out, value >> 16);
}

// The key is assembled at run time, as in the launcher, so that this tool
// never carries it whole as one literal (it might be packed as a member
// itself).
std::string MarkerKey() { return std::string("BIGF") + "ILE:"; }

MarkerHit ScanMarker(FILE* file) {
  const std::string key = MarkerKey();
  std::vector<char> chunk(kScanChunk);
  MarkerHit hit{false, 0, "", 0};
  uint64_t base = 0;
  size_t got;
  while ((got = fread(chunk.data(), 1, chunk.size(), file)) > 0) {
    for (size_t i = 0; i + key.size() <= got; ++i) {
      if (memcmp(chunk.data() + i, key.data(), key.size()) != 0) continue;
      size_t start = i + key.size();
      size_t end = start;
      while (end < got && chunk[end] != '\0') ++end;
      // With the 8-byte key at index 100 of the second chunk, offset is kScanChunk + 100 and the
      // field starts at index 108 of that chunk.
      hit = {true, base + i, std::string(chunk.data() + start, end - start),
             static_cast<unsigned>(kScanChunk - start)};
      return hit;
    }
    base += got;
  }
  return hit;
}

std::string VolumeName(const std::string& base, uint64_t k) {
  char suffix[32];
  snprintf(suffix, sizeof suffix, "-%03llu.bin", static_cast<unsigned long long>(k));
  return base + suffix;
}
