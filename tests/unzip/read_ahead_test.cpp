// Catches faults of the archive input read ahead 64 KiB at a time: the
// engine's 2048-byte blocks still read one system call each, a read-ahead
// that serves bytes of another position after a seek (entries visited in
// another order than they lie, the way back to the central directory after
// each batch, the end-record search going backwards through a long
// comment), and a read-ahead that runs past the end of a window.
#include <string>
#include <vector>

#include "tests/unzip/unzip_test_util.h"
#include "unzip/unzip.h"

namespace {

using uztest::BuildZip;
using uztest::File;
using uztest::Letters;
using uztest::Member;
using uztest::ReadFile;
using uztest::ZipOptions;

long ReadCalls() { return uztest::IoCalls("syscr:"); }

class ReadAhead : public uztest::EngineTest {};

TEST_F(ReadAhead, AnArchiveIsReadIn64KiBBlocks) {
  if (ReadCalls() < 0) GTEST_SKIP() << "/proc/self/io does not count read calls here";
  // A stored MiB: 2048-byte blocks took 513 reads and more.
  std::string data = Letters(1 << 20, 1);
  uztest::WriteFile("t.zip", BuildZip({File("s", data, 0)}));
  long before = ReadCalls();
  int r = KXUnzip("t.zip", "*", "tqq", nullptr);
  long calls = ReadCalls() - before;
  EXPECT_EQ(r, 0);
  EXPECT_LE(calls, 24);
}

TEST_F(ReadAhead, EntriesLyingInAnotherOrderComeOutRight) {
  // 150 entries (three batches, so the input goes back to the central
  // directory twice), their data lying in reverse order, of sizes around
  // the read-ahead's.
  std::vector<Member> members;
  ZipOptions reversed;
  for (int i = 0; i < 150; ++i) {
    size_t size = static_cast<size_t>(i % 7) * 20000 + static_cast<size_t>(i);
    members.push_back(File("e" + std::to_string(i), Letters(size, static_cast<uint32_t>(i)), i % 2 ? 8 : 0));
    reversed.local_order.push_back(static_cast<size_t>(149 - i));
  }
  int r = RunEngine("t.zip", BuildZip(members, reversed), "*", "qq");
  EXPECT_EQ(r, 0);
  EXPECT_EQ(err_, "");
  for (const Member& m : members) EXPECT_EQ(ReadFile(m.name), m.data) << m.name;
}

TEST_F(ReadAhead, TheEndRecordIsFoundBehindALongComment) {
  ZipOptions commented;
  commented.comment = Letters(65000, 9);
  std::string data = Letters(100000, 3);
  int r = RunEngine("t.zip", BuildZip({File("a", data, 8), File("b", "b")}, commented), "*", "qq");
  EXPECT_EQ(r, 0);
  EXPECT_EQ(err_, "");
  EXPECT_EQ(ReadFile("a"), data);
  EXPECT_EQ(ReadFile("b"), "b");
}

}  // namespace
