// Catches an archive of 2 GiB or more being read at its size modulo 4 GiB
// (a small decoy archive at the start of a 4 GiB file extracted as if it
// were the whole) or called not a zipfile: it is refused as such, result 9.
// One byte less still works. The files are sparse (ftruncate, data written
// at the end), so they take hardly any space; where the file system cannot
// make them, the tests skip.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/unzip/unzip_test_util.h"
#include "unzip/unzip.h"

namespace {

using uztest::BuildZip;
using uztest::CaptureOutput;
using uztest::Exists;
using uztest::File;
using uztest::RunResult;
using uztest::ZipOptions;

class LargeArchive : public uztest::TempDirTest {
 protected:
  // A file of `size` bytes holding `head` at its start and `tail` at its end;
  // false when the file system cannot make it.
  bool Sparse(const std::string& name, int64_t size, const std::string& head, const std::string& tail) {
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    bool ok = ftruncate(fd, size) == 0 &&
              pwrite(fd, head.data(), head.size(), 0) == static_cast<ssize_t>(head.size()) &&
              pwrite(fd, tail.data(), tail.size(), size - static_cast<int64_t>(tail.size())) ==
                  static_cast<ssize_t>(tail.size());
    close(fd);
    if (!ok) unlink(name.c_str());
    return ok;
  }
};

const char kTooLarge[] = "error:  zipfile [ %s ] is 2 GiB or larger (not supported)";

std::string TooLarge(const std::string& name) {
  std::string s = kTooLarge;
  return s.replace(s.find("%s"), 2, name);
}

TEST_F(LargeArchive, TwoGibibytesAndMoreAreRefused) {
  // A decoy of 265 bytes at the start: read modulo 4 GiB, a file of
  // 4 GiB + 265 bytes would be taken for it.
  ZipOptions padded;
  std::string decoy = BuildZip({File("decoy.txt", "taken for the whole")});
  padded.comment = std::string(265 - decoy.size(), 'c');
  decoy = BuildZip({File("decoy.txt", "taken for the whole")}, padded);
  ASSERT_EQ(decoy.size(), 265u);
  const int64_t sizes[] = {int64_t{1} << 31, (int64_t{1} << 31) + 500000000, (int64_t{1} << 32) + 265};
  for (int64_t size : sizes) {
    SCOPED_TRACE(size);
    if (!Sparse("big.zip", size, decoy, "")) GTEST_SKIP() << "no sparse file of " << size << " bytes here";
    CaptureOutput cap;
    int r = KXUnzip("big.zip", "*", "qqo", nullptr);
    cap.Stop();
    EXPECT_EQ(r, 9);
    EXPECT_EQ(cap.out, "");
    EXPECT_EQ(cap.err, TooLarge("big.zip"));
    EXPECT_FALSE(Exists(dir_ + "/decoy.txt"));
  }
  // The listing refuses it the same way, and kxunzip names the result.
  RunResult k = uztest::Kxunzip({"-v", "big.zip"}, dir_);
  EXPECT_EQ(k.status, 2);
  EXPECT_EQ(k.out, "");
  EXPECT_EQ(k.err, TooLarge("big.zip") + "\nkxunzip: result 9 (cannot open the archive or not a zipfile)\n");
}

TEST_F(LargeArchive, OneByteLessIsStillRead) {
  // The archive at the end of a file of 2 GiB - 1 bytes, behind leading
  // bytes, as an installer carries its archives behind itself.
  const int64_t size = (int64_t{1} << 31) - 1;
  std::string zip = BuildZip({File("inside.txt", "found")});
  if (!Sparse("big.zip", size, "", zip)) GTEST_SKIP() << "no sparse file of " << size << " bytes here";
  CaptureOutput cap;
  int r = KXUnzip("big.zip", "*", "qqo", nullptr);
  cap.Stop();
  EXPECT_EQ(r, 1);
  EXPECT_EQ(cap.err, "warning:  extra " + std::to_string(size - static_cast<int64_t>(zip.size())) +
                         " bytes at beginning or within zipfile          (attempting to process anyway)");
  EXPECT_EQ(uztest::ReadFile("inside.txt"), "found");
}

}  // namespace
