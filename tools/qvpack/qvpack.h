// qvpack: the release engineers' packaging tool.
//
//   qvpack zip    OUT.zip [-0|-1..-9] [-C DIR] PATH...
//   qvpack big    [--image IMAGE] -o OUT [--volume-size BYTES] [--no-check] MEMBER...
//   qvpack list   INSTALLER
//   qvpack verify INSTALLER
//
// Every mode exits 0 on success and 2 on bad use or bad input, with the
// reason on standard error.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "container/container.h"

constexpr int kExitOk = 0;
constexpr int kExitBad = 2;

// The bounds of the layout the launcher's container reads, taken from it so
// that the tool never packs what the launcher would refuse.
// The launcher scans for its marker in chunks of kScanChunk bytes.
constexpr unsigned kScanChunk = kArchChunk;
constexpr unsigned kMaxMembers = kArchMaxEntries;       // the launcher's entry table
constexpr unsigned kMaxNameLength = kArchNameSize - 1;  // member names, before their NUL
constexpr uint64_t kMaxVolumes = kArchMaxVolumes;       // volume indexes are 16-bit
inline constexpr const char kPlaceholder[] = "patchpatchpatch";

// --- Usage texts ------------------------------------------------------------
extern const char kUsageTop[];
extern const char kUsageZip[];
extern const char kUsageBig[];
extern const char kUsageList[];
extern const char kUsageVerify[];

int RunZip(int argc, char** argv);
int RunBig(int argc, char** argv);
int RunList(int argc, char** argv);
int RunVerify(int argc, char** argv);

// The usage check that the tool and each mode begin with: -h or --help as
// the first argument prints usage to standard output (kExitOk), fewer than
// minArgs or more than maxArgs arguments print it to standard error
// (kExitBad). True, with that status in *status, when the run ends there.
bool EndsWithUsage(int argc, char** argv, const char* usage, int minArgs, int maxArgs, int* status);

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
// The marker key; the number is written behind it.
std::string MarkerKey();

void PutLe16(std::string& out, uint32_t value);
void PutLe32(std::string& out, uint32_t value);

// The launcher names volume k '<base>-NNN.bin' with at least three digits.
std::string VolumeName(const std::string& base, uint64_t k);

// An installer's marker and directory, read as the launcher reads them.
struct LayoutEntry {
  uint32_t offset;  // from the data start
  uint32_t size;
  std::string name;
};
struct InstallerLayout {
  uint64_t markerAt = 0;   // file offset of the marker key
  uint64_t dirOffset = 0;  // the number behind the key
  uint64_t dataStart = 0;  // file offset of the first member byte
  uint64_t fileSize = 0;   // the size the launcher takes every volume to have
  uint64_t streamEnd = 0;  // end of the last entry, counted over all volumes
  uint64_t volumes = 0;    // volumes the directory asks for
  std::vector<LayoutEntry> entries;
  bool cutShort = false;   // on failure: the file ends before its directory does
};
// False, with the reason, when the file cannot be read or holds no
// directory the launcher would read.
bool ReadInstallerLayout(const char* path, InstallerLayout& out, std::string& error);
