// qvpack: the release engineers' packaging tool.
//
//   qvpack zip   OUT.zip [-0] [-C DIR] PATH...
//   qvpack big   --image IMAGE -o OUT [--volume-size BYTES] MEMBER...
//   qvpack list  INSTALLER
//
// Every mode exits 0 on success and 2 on bad use or bad input, with the
// reason on standard error.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

constexpr int kExitOk = 0;
constexpr int kExitBad = 2;

// The layout the launcher's container reads (see container/container.h).
constexpr unsigned kScanChunk = 32000;    // the launcher scans for its marker in chunks of this size
constexpr unsigned kMaxMembers = 10000;   // the launcher's entry table
constexpr unsigned kMaxNameLength = 254;  // member names, before their NUL
constexpr uint64_t kMaxVolumes = 65536;   // volume indexes are 16-bit
inline constexpr const char kPlaceholder[] = "patchpatchpatch";

// --- Usage texts ------------------------------------------------------------
extern const char kUsageTop[];
extern const char kUsageZip[];
extern const char kUsageBig[];
extern const char kUsageList[];

int RunZip(int argc, char** argv);
int RunBig(int argc, char** argv);
int RunList(int argc, char** argv);

// Writes "qvpack MODE: " and the formatted reason to standard error and
// returns kExitBad.
int Fail(const char* mode, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// The first marker key that the launcher's scan would find in a file: it
// reads the file from its start in kScanChunk-byte chunks and ignores a key
// that crosses a chunk boundary.
struct MarkerHit {
  bool found;
  uint64_t offset;          // file offset of the key
  std::string field;        // the bytes behind the key up to the end of its chunk or a NUL
  unsigned roomInChunk;     // bytes from the field's start to the end of its chunk
};
MarkerHit ScanMarker(FILE* file);

void PutLe16(std::string& out, uint32_t value);
void PutLe32(std::string& out, uint32_t value);
