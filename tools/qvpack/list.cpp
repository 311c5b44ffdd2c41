// qvpack list: what the launcher will find in an installer.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/common.h"
#include "tools/qvpack/qvpack.h"

const char kUsageList[] =
    "usage: qvpack list INSTALLER\n"
    "Prints what the launcher reads from INSTALLER (for a split installer, its\n"
    "BASE-000.bin), one item per line:\n"
    "  marker offset: N      file offset of the marker\n"
    "  directory offset: N   the number written into the marker\n"
    "  data start: N         file offset of the first member byte\n"
    "  volumes: N            volumes the directory asks for, each as large as INSTALLER\n"
    "  members: N            number of directory entries\n"
    "then one line per member, in directory order:\n"
    "  member: OFFSET SIZE NAME\n"
    "where OFFSET counts from the data start. All numbers are decimal.\n";

namespace {

const char kMode[] = "list";

bool ReadLe32(FILE* in, uint32_t* value) {
  unsigned char b[4];
  if (fread(b, 1, 4, in) != 4) return false;
  *value = LoadLe32(b);
  return true;
}

bool ReadName(FILE* in, std::string* name) {
  name->clear();
  for (int c; (c = fgetc(in)) != EOF;) {
    if (c == '\0') return true;
    if (name->size() == kMaxNameLength) return false;
    name->push_back(static_cast<char>(c));
  }
  return false;
}

struct Listing {
  std::string lines;
  uint32_t count = 0;
  uint32_t lastEnd = 0;
};

bool ReadEntries(FILE* in, uint32_t count, Listing& out) {
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t offset, size;
    std::string name;
    if (!ReadLe32(in, &offset) || !ReadLe32(in, &size) || !ReadName(in, &name)) return false;
    out.lines += "member: " + std::to_string(offset) + " " + std::to_string(size) + " " + name + "\n";
    out.lastEnd = offset + size;  // 32-bit, as the launcher adds them
  }
  out.count = count;
  return true;
}

}  // namespace

int RunList(int argc, char** argv) {
  if (argc >= 1 && (strcmp(argv[0], "-h") == 0 || strcmp(argv[0], "--help") == 0)) {
    fputs(kUsageList, stdout);
    return kExitOk;
  }
  if (argc != 1) {
    fputs(kUsageList, stderr);
    return kExitBad;
  }
  const char* path = argv[0];
  FILE* in = fopen(path, "rb");
  if (!in) return Fail(kMode, "cannot open '%s': %s", path, strerror(errno));
  MarkerHit hit = ScanMarker(in);
  long number = hit.found ? strtol(hit.field.c_str(), nullptr, 10) : 0;
  fseeko(in, 0, SEEK_END);
  off_t fileSize = ftello(in);
  std::string error;
  uint32_t header = 0, count = 0;
  Listing listing;
  if (!hit.found) {
    error = "no marker in '" + std::string(path) + "'";
  } else if (number <= 0 || number > INT32_MAX) {
    error = "the marker of '" + std::string(path) + "' holds no directory offset (an unpacked image?)";
  } else if (fseeko(in, number, SEEK_SET) != 0 || !ReadLe32(in, &header) || !ReadLe32(in, &count)) {
    error = "the directory at offset " + std::to_string(number) + " lies past the end of the file";
  } else if (count > kMaxMembers) {
    error = "the directory claims " + std::to_string(count) + " members, more than 10000";
  } else if (!ReadEntries(in, count, listing)) {
    error = "the directory is cut short or holds a name longer than 254 characters";
  }
  off_t dataStart = ftello(in);
  fclose(in);
  if (!error.empty()) return Fail(kMode, "%s", error.c_str());
  uint64_t end = static_cast<uint64_t>(dataStart) + listing.lastEnd;
  uint64_t volumes = (end + static_cast<uint64_t>(fileSize) - 1) / static_cast<uint64_t>(fileSize);
  printf("marker offset: %llu\ndirectory offset: %ld\ndata start: %lld\nvolumes: %llu\nmembers: %u\n%s",
         static_cast<unsigned long long>(hit.offset), number, static_cast<long long>(dataStart),
         static_cast<unsigned long long>(volumes), listing.count, listing.lines.c_str());
  return kExitOk;
}
