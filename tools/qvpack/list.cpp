// qvpack list: what the launcher will find in an installer.
#include <string>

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

}  // namespace

// Takes the arguments behind the mode word, so argv[0] is INSTALLER.
int RunList(int argc, char** argv) {
  int status = kExitOk;
  if (EndsWithUsage(argc, argv, kUsageList, 1, 1, &status)) return status;
  InstallerLayout layout;
  std::string error;
  // The whole layout is read before the first line is printed, so a failure leaves standard output
  // empty.
  if (!ReadInstallerLayout(argv[0], layout, error)) return Fail(kMode, "%s", error.c_str());
  // The casts match %llu on platforms where uint64_t is a different type from unsigned long long.
  printf("marker offset: %llu\ndirectory offset: %llu\ndata start: %llu\nvolumes: %llu\nmembers: %zu\n",
         static_cast<unsigned long long>(layout.markerAt), static_cast<unsigned long long>(layout.dirOffset),
         static_cast<unsigned long long>(layout.dataStart), static_cast<unsigned long long>(layout.volumes),
         layout.entries.size());
  // To find a member's bytes, add the data start to its offset and divide by the installer's size.
  // With a data start of 5000, an offset of 2000 and 6000-byte volumes, 7000 falls in volume 1 at
  // byte 1000.
  for (const LayoutEntry& e : layout.entries) printf("member: %u %u %s\n", e.offset, e.size, e.name.c_str());
  return kExitOk;
}
