// Catches faults in reading the installation set appended to the launcher:
// the marker scan (chunk boundaries, number 0, a later second key), the
// directory read, case-insensitive lookup, member copies of every size and
// across volume boundaries, volume naming and the missing-volume exit, the
// path split limits, and hostile directories (no entries, too many entries,
// names without their NUL, offsets and sizes past the end, a directory cut
// short, unreadable volumes) that must end in a clear result without writing
// outside any buffer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

#include "container/container.h"
#include "tests/container/test_util.h"

namespace {

using namespace qvtest;

const std::string kKey = std::string("BIGF") + "ILE:";
const char kMissing[] =
    "\n\nerror: One or more files are missing! Please ensure that all necessary files are present.\n\n";

struct Entry {
  uint32_t offset;
  uint32_t size;
  std::string name;  // stored as given, followed by a NUL unless rawName
  bool rawName = false;
};

// A launcher image of imageSize bytes with the marker "BIGFILE:" + number + NUL
// at markerAt.
std::string Image(size_t imageSize, size_t markerAt, const std::string& number) {
  std::string image = qvtest::Pattern(imageSize);
  std::string marker = kKey + number + '\0';
  image.replace(markerAt, marker.size(), marker);
  return image;
}

std::string Directory(const std::vector<Entry>& entries, uint32_t count) {
  std::string d;
  PutLe32(d, 1);      // header word
  PutLe32(d, count);  // entry count
  for (const Entry& e : entries) {
    PutLe32(d, e.offset);  // offset in the data area
    PutLe32(d, e.size);    // size
    d += e.name;           // name ...
    if (!e.rawName) d.push_back('\0');  // ... and its NUL
  }
  return d;
}

struct Member {
  std::string name;
  std::string data;
};

// A whole installer: image, directory of the members back to back, data.
std::string Installer(const std::vector<Member>& members, size_t imageSize = 3000, size_t markerAt = 100) {
  std::vector<Entry> entries;
  std::string data;
  for (const Member& m : members) {
    entries.push_back({static_cast<uint32_t>(data.size()), static_cast<uint32_t>(m.data.size()), m.name});
    data += m.data;
  }
  return Image(imageSize, markerAt, std::to_string(imageSize)) +
         Directory(entries, static_cast<uint32_t>(entries.size())) + data;
}

class ContainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp.path.empty());
    ResetContainerState();
    ArchDirectory_Init(dir.get());
  }
  void TearDown() override { ArchDirectory_Deinit(dir.get()); }

  bool Open(const std::string& name, const std::string& bytes) {
    WriteFile(tmp / name, bytes);
    return ArchDirectory_SetArchFile(dir.get(), (tmp / name).c_str());
  }
  // SetArchFile in a child process, for inputs that might end the process.
  RunResult OpenInChild(const std::string& name, const std::string& bytes) {
    WriteFile(tmp / name, bytes);
    std::string path = tmp / name;
    return RunInChild([&] {
      bool ok = ArchDirectory_SetArchFile(dir.get(), path.c_str());
      printf("%s", ok ? "true" : "false");
    });
  }

  TempDir tmp;
  std::unique_ptr<ArchDirectory> dir = std::make_unique<ArchDirectory>();
};

// --- The marker -------------------------------------------------------------

TEST_F(ContainerTest, MarkerInFirstOrThirdChunkGivesTheDirectoryOffset) {
  struct Case {
    size_t imageSize, markerAt;
  } cases[] = {{3000, 0}, {3000, 100}, {85564, 72396}, {64100, 64000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.markerAt);
    ResetContainerState();
    ArchDirectory_Init(dir.get());
    ASSERT_TRUE(Open("inst.bin", Installer({{"a", "xyz"}}, c.imageSize, c.markerAt)));
    EXPECT_EQ(dir->m_nDirOffset, static_cast<int32_t>(c.imageSize));
    EXPECT_EQ(dir->m_nDataStart, static_cast<int32_t>(c.imageSize + 8 + 8 + 2));
    ArchDirectory_Deinit(dir.get());
  }
}

TEST_F(ContainerTest, UnwrittenOrZeroMarkerSelectsNoContainer) {
  for (const char* number : {"patchpatchpatch", "0", "", "-0"}) {
    SCOPED_TRACE(number);
    std::string bytes = Image(3000, 100, number) + Directory({{0, 1, "a"}}, 1) + "x";
    EXPECT_FALSE(Open("inst.bin", bytes));
    EXPECT_EQ(dir->m_pFile, nullptr);
  }
  // The scan ends at the first key even when it reads 0: a written marker
  // behind it is not looked for.
  std::string bytes = Installer({{"a", "1"}}, 3000, 2000);
  bytes.replace(100, 24, kKey + "patchpatchpatch" + '\0');
  EXPECT_FALSE(Open("two.bin", bytes));
}

TEST_F(ContainerTest, NoMarkerAtAll) {
  EXPECT_FALSE(Open("plain.bin", qvtest::Pattern(100000)));
  EXPECT_FALSE(Open("empty.bin", ""));
  EXPECT_FALSE(ArchDirectory_SetArchFile(dir.get(), (tmp / "absent.bin").c_str()));
}

TEST_F(ContainerTest, KeyAcrossAChunkBoundaryIsNotSeenButALaterOneIs) {
  // Key bytes 31996..32003: four in the first chunk, four in the second.
  std::string bytes = Installer({{"a", "1"}}, 70000, 40000);
  std::string straddling = kKey + "123\0";
  bytes.replace(31996, straddling.size(), straddling);
  ASSERT_TRUE(Open("inst.bin", bytes));
  EXPECT_EQ(dir->m_nDirOffset, 70000);

  bytes = Image(70000, 31996, "70000") + Directory({{0, 1, "a"}}, 1) + "1";
  EXPECT_FALSE(Open("only.bin", bytes));
}

TEST_F(ContainerTest, NumberIsReadOnlyFromTheMarkersChunk) {
  // The digits "12" stand at the end of chunk 0 and "345" at the start of
  // chunk 1: the offset read is 12, where a directory of zero entries waits.
  std::string bytes = qvtest::Pattern(40000);
  std::string marker = kKey + "12";
  bytes.replace(32000 - marker.size(), marker.size(), marker);
  bytes.replace(32000, 4, std::string("345") + '\0');
  bytes.replace(12, 8, Directory({}, 0));
  ASSERT_TRUE(Open("inst.bin", bytes));
  EXPECT_EQ(dir->m_nDirOffset, 12);
  EXPECT_EQ(dir->m_nDataStart, 20);
  EXPECT_EQ(ArchDirectory_GetCount(dir.get()), 0u);
}

TEST_F(ContainerTest, SecondKeyFurtherOnIsNeverLookedAt) {
  std::string bytes = Installer({{"a", "1"}}, 200000, 72396);
  // An unwritten copy of a launcher image in the data area, and one with a
  // bogus number: neither may change the result.
  bytes.replace(185087, 24, kKey + "patchpatchpatch" + '\0');
  bytes.replace(190000, 9, kKey + "5");
  ASSERT_TRUE(Open("inst.bin", bytes));
  EXPECT_EQ(dir->m_nDirOffset, 200000);
}

// --- Directory and lookup ---------------------------------------------------

TEST_F(ContainerTest, DirectoryEntriesInOrder) {
  std::vector<Entry> entries = {{5, 3, "f0_001"}, {0, 5, "setup"}, {8, 0, "patch.inf"}};
  std::string bytes = Image(3000, 100, "3000") + Directory(entries, 3) + "HELLOabc";
  ASSERT_TRUE(Open("inst.bin", bytes));
  ASSERT_EQ(ArchDirectory_GetCount(dir.get()), 3u);
  EXPECT_EQ(dir->m_nHeader, 1u);
  ArchEntry** list = ArchDirectory_GetRawList(dir.get());
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(list[i]->nOffset, entries[i].offset);
    EXPECT_EQ(list[i]->nSize, entries[i].size);
    EXPECT_STREQ(list[i]->pName, entries[i].name.c_str());
  }
  EXPECT_EQ(dir->m_nDataStart, 3000 + 8 + 15 + 14 + 18);
  EXPECT_EQ(dir->m_nVolumeSize, bytes.size());
  EXPECT_EQ(dir->m_pFile, nullptr);
  EXPECT_TRUE(m_bNoJunk);
}

TEST_F(ContainerTest, LookupIgnoresAsciiCaseAndCopiesUnderTheStoredName) {
  ASSERT_TRUE(Open("inst.bin", Installer({{"patch.inf", "list"}, {"Patch.Inf", "second"}})));
  EXPECT_EQ(ArchDirectory_ExistsFile(dir.get(), "PATCH.INF"), ArchDirectory_GetRawList(dir.get())[0]);
  EXPECT_EQ(ArchDirectory_ExistsFile(dir.get(), "patch.in"), nullptr);
  EXPECT_EQ(ArchDirectory_ExistsFile(dir.get(), "patch.inf2"), nullptr);
  std::string out = tmp / "out";
  mkdir(out.c_str(), 0700);
  ASSERT_TRUE(ArchDirectory_GetFile(dir.get(), "PATCH.INF", out.c_str()));
  EXPECT_EQ(ReadFile(out + "/patch.inf"), "list");
  EXPECT_FALSE(qvtest::Exists(out + "/PATCH.INF"));
  EXPECT_FALSE(ArchDirectory_GetFile(dir.get(), "missing", out.c_str()));
}

TEST_F(ContainerTest, CopiesMembersOfEverySize) {
  std::vector<Member> members = {
      {"empty", ""}, {"one", "1"}, {"chunk", qvtest::Pattern(32000, 2)},
      {"large", qvtest::Pattern(100001, 3)}};
  ASSERT_TRUE(Open("inst.bin", Installer(members)));
  for (const Member& m : members) {
    SCOPED_TRACE(m.name);
    ASSERT_TRUE(ArchDirectory_GetFile(dir.get(), m.name.c_str(), tmp.path.c_str()));
    EXPECT_EQ(ReadFile(tmp / m.name), m.data);
    EXPECT_EQ(dir->m_pFile, nullptr);
  }
}

TEST_F(ContainerTest, DestinationThatCannotBeCreated) {
  ASSERT_TRUE(Open("inst.bin", Installer({{"a", "1"}})));
  EXPECT_FALSE(ArchDirectory_GetFile(dir.get(), "a", (tmp / "no/such/dir").c_str()));
}

// --- Volumes ----------------------------------------------------------------

// Splits an installer into volumes of volumeSize bytes named base-NNN.bin.
void WriteVolumes(const TempDir& tmp, const std::string& base, const std::string& bytes, size_t volumeSize) {
  for (size_t k = 0; k * volumeSize < bytes.size(); ++k) {
    char name[64];
    snprintf(name, sizeof name, "%s-%03zu.bin", base.c_str(), k);
    WriteFile(tmp / name, bytes.substr(k * volumeSize, volumeSize));
  }
}

TEST_F(ContainerTest, MemberRunsOnIntoTheNextVolume) {
  std::vector<Member> members = {{"head", qvtest::Pattern(1000, 4)}, {"across", qvtest::Pattern(90000, 5)},
                                 {"tail", "end"}};
  std::string bytes = Installer(members);
  WriteVolumes(tmp, "setup", bytes, 40000);  // three volumes
  ASSERT_TRUE(ArchDirectory_SetArchFile(dir.get(), (tmp / "setup-000.bin").c_str()));
  EXPECT_FALSE(m_bNoJunk);
  EXPECT_STREQ(dir->m_aFileName, "setup");
  EXPECT_EQ(std::string(dir->m_aPath), tmp.path + "/");
  EXPECT_EQ(dir->m_nVolumeSize, 40000u);
  for (const Member& m : members) {
    SCOPED_TRACE(m.name);
    ASSERT_TRUE(ArchDirectory_GetFile(dir.get(), m.name.c_str(), tmp.path.c_str()));
    EXPECT_EQ(ReadFile(tmp / m.name), m.data);
  }
}

// A destination on another file system, which the kernel cannot copy into
// directly, takes the bytes through the buffer, also across a volume
// boundary. /dev/shm serves as the other file system where it is one.
TEST_F(ContainerTest, MemberReachesADestinationTheKernelCannotCopyInto) {
  struct stat here, shm;
  if (stat(tmp.path.c_str(), &here) != 0 || stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev)
    GTEST_SKIP() << "no /dev/shm on another file system than " << tmp.path;
  char out[] = "/dev/shm/qvtest.XXXXXX";
  ASSERT_NE(mkdtemp(out), nullptr);
  std::vector<Member> members = {{"head", qvtest::Pattern(1000, 6)}, {"across", qvtest::Pattern(90000, 7)}};
  WriteVolumes(tmp, "setup", Installer(members), 40000);
  ASSERT_TRUE(ArchDirectory_SetArchFile(dir.get(), (tmp / "setup-000.bin").c_str()));
  EXPECT_TRUE(ArchDirectory_GetFile(dir.get(), "across", out));
  EXPECT_EQ(ReadFile(std::string(out) + "/across"), members[1].data);
  EXPECT_EQ(dir->m_pFile, nullptr);
  qvtest::RemoveTree(out);
}

TEST_F(ContainerTest, MissingVolumeEndsTheProcess) {
  // One byte more than the file: two volumes, the second one absent.
  std::string bytes = Installer({{"a", "12345"}});
  bytes.pop_back();
  RunResult c = OpenInChild("setup-000.bin", bytes);
  EXPECT_EQ(c.status, 255);
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(c.err, "\nfile not found '" + tmp.path + "/setup-001.bin'" + kMissing);
}

TEST_F(ContainerTest, InstallerCutShortIsNamedAsSuch) {
  // A single-file installer whose name is no volume name: the whole name is
  // the base of the volumes, and none of them exists.
  std::string bytes = Installer({{"a", qvtest::Pattern(5000)}});
  bytes.resize(bytes.size() - 2000);
  RunResult c = OpenInChild("inst.bin", bytes);
  EXPECT_EQ(c.status, 255);
  EXPECT_EQ(c.err, "\nfile not found '" + tmp.path + "/inst.bin-000.bin'" + "\nfile not found '" + tmp.path +
                       "/inst.bin-001.bin'" + "\nthe installer file '" + tmp.path + "/inst.bin" +
                       "' is shorter than its directory says (cut short?)" + kMissing);
}

TEST_F(ContainerTest, NameWithoutDashIsTheWholeBase) {
  std::vector<Member> members = {{"a", qvtest::Pattern(5000, 7)}};
  std::string bytes = Installer(members);
  WriteFile(tmp / "inst.bin", bytes.substr(0, 5000));
  WriteFile(tmp / "inst.bin-000.bin", bytes.substr(0, 5000));
  WriteFile(tmp / "inst.bin-001.bin", bytes.substr(5000));
  ASSERT_TRUE(ArchDirectory_SetArchFile(dir.get(), (tmp / "inst.bin").c_str()));
  EXPECT_STREQ(dir->m_aFileName, "inst.bin");
  ASSERT_TRUE(ArchDirectory_GetFile(dir.get(), "a", tmp.path.c_str()));
  EXPECT_EQ(ReadFile(tmp / "a"), members[0].data);
}

TEST_F(ContainerTest, VolumeNames) {
  struct Case {
    const char *path, *name;
    bool noJunk;
    unsigned volume, size;
    const char* expected;
  } cases[] = {
      {"/d/", "setup", false, 0, 255, "/d/setup-000.bin"},
      {"/d/", "setup", false, 7, 255, "/d/setup-007.bin"},
      {"/d/", "setup", false, 1234, 255, "/d/setup-1234.bin"},
      {"/d", "setup", false, 1, 255, "/d/setup-001.bin"},  // separator added
      {"/d/", "setup.bin", true, 3, 255, "/d/setup.bin"},  // single volume: no suffix
      {"/d/", "setup", false, 7, 10, "/d/setup-"},         // cut to size - 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    strcpy(dir->m_aPath, c.path);
    strcpy(dir->m_aFileName, c.name);
    m_bNoJunk = c.noJunk;
    char buf[255];
    memset(buf, 'z', sizeof buf);
    EXPECT_EQ(ArchDirectory_GetArchFileName(dir.get(), c.volume, buf, c.size), buf);
    EXPECT_STREQ(buf, c.expected);
  }
}

TEST(VolumeNameForm, DashDigitsBin) {
  struct Case {
    const char* name;
    bool volume;
  } cases[] = {{"setup-000.bin", true}, {"a-b-1234.bin", true}, {"-999.bin", true},
               {"setup-00.bin", false}, {"setup000.bin", false}, {"setup-000.BIN", false},
               {"setup.bin", false},    {"setup-0a0.bin", false}, {"", false}};
  for (const Case& c : cases) EXPECT_EQ(ArchDirectory_IsVolumeName(c.name), c.volume) << c.name;
}

TEST_F(ContainerTest, HookSuppliesAnotherDirectoryForAMissingVolume) {
  std::vector<Member> members = {{"a", qvtest::Pattern(5000, 8)}};
  std::string bytes = Installer(members);
  WriteVolumes(tmp, "set", bytes, 4000);
  ASSERT_TRUE(ArchDirectory_SetArchFile(dir.get(), (tmp / "set-000.bin").c_str()));
  std::string moved = tmp / "disk2";
  mkdir(moved.c_str(), 0700);
  for (const char* v : {"set-001.bin", "set-002.bin"}) rename((tmp / v).c_str(), (moved + "/" + v).c_str());

  EXPECT_FALSE(ArchDirectory_GetFile(dir.get(), "a", tmp.path.c_str()));  // no hook

  static std::string gMoved, gAsked;
  gMoved = moved + "/";
  ArchDirectory_SetFindArchHdl(dir.get(), [](const char*, const char* volume) -> const char* {
    gAsked = volume;
    return gMoved.c_str();
  });
  ASSERT_TRUE(ArchDirectory_GetFile(dir.get(), "a", tmp.path.c_str()));
  EXPECT_EQ(gAsked, tmp.path + "/set-001.bin");
  EXPECT_EQ(ReadFile(tmp / "a"), members[0].data);
}

TEST_F(ContainerTest, ReadErrorInsideAVolumeFailsTheCopy) {
  std::string bytes = Installer({{"a", qvtest::Pattern(5000, 9)}});
  WriteFile(tmp / "set-000.bin", bytes.substr(0, 5000));
  // A directory opens for reading but every read of it fails.
  mkdir((tmp / "set-001.bin").c_str(), 0700);
  ASSERT_TRUE(ArchDirectory_SetArchFile(dir.get(), (tmp / "set-000.bin").c_str()));
  std::string out = tmp / "out";
  mkdir(out.c_str(), 0700);
  EXPECT_FALSE(ArchDirectory_GetFile(dir.get(), "a", out.c_str()));
  EXPECT_EQ(dir->m_pFile, nullptr);
}

// --- Path split -------------------------------------------------------------

TEST_F(ContainerTest, PathSplitLimits) {
  std::string bytes = Installer({{"a", "1"}});
  struct Case {
    size_t sepIndex;  // 0: the temporary directory as it is
    size_t nameLength;
    bool ok;
  } cases[] = {{253, 5, true}, {254, 5, false}, {0, 254, true}, {0, 255, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sepIndex << " " << c.nameLength);
    TempDir local;
    std::string d = c.sepIndex ? DirOfLength(local.path, c.sepIndex) : local.path;
    if (c.sepIndex) {
      ASSERT_EQ(d.size(), c.sepIndex);
    }
    std::string path = d + "/" + std::string(c.nameLength, 'n');
    WriteFile(path, bytes);
    ASSERT_EQ(ReadFile(path), bytes);
    ArchDirectory_Init(dir.get());
    EXPECT_EQ(ArchDirectory_SetArchFile(dir.get(), path.c_str()), c.ok);
    if (c.ok) {
      EXPECT_EQ(std::string(dir->m_aPath), d + "/");
      EXPECT_EQ(std::string(dir->m_aFileName), std::string(c.nameLength, 'n'));
    }
    ArchDirectory_Deinit(dir.get());
  }
}

TEST_F(ContainerTest, PathWithoutSeparatorNamesTheCurrentDirectory) {
  std::vector<Member> members = {{"a", "payload"}};
  WriteFile(tmp / "inst.bin", Installer(members));
  RunResult c = RunInChild([&] {
    if (chdir(tmp.path.c_str()) != 0) _exit(3);
    if (!ArchDirectory_SetArchFile(dir.get(), "inst.bin")) _exit(4);
    char name[255];
    printf("%s|%s|", ArchDirectory_GetArchFileName(dir.get(), 0, name, sizeof name), dir->m_aFileName);
    mkdir("out", 0700);
    printf("%d", ArchDirectory_GetFile(dir.get(), "a", "out"));
  });
  EXPECT_EQ(c.status, 0);
  EXPECT_EQ(c.out, "./inst.bin|inst.bin|1");
  EXPECT_EQ(ReadFile(tmp / "out/a"), "payload");
}

// --- Hostile directories ----------------------------------------------------

TEST_F(ContainerTest, DirectoryOfZeroEntriesIsAnEmptySet) {
  ASSERT_TRUE(Open("inst.bin", Image(3000, 100, "3000") + Directory({}, 0)));
  EXPECT_EQ(ArchDirectory_GetCount(dir.get()), 0u);
  EXPECT_TRUE(m_bNoJunk);
  EXPECT_EQ(ArchDirectory_ExistsFile(dir.get(), "setup"), nullptr);
}

TEST_F(ContainerTest, HostileDirectoriesAreRefused) {
  std::string image = Image(3000, 100, "3000");
  std::string longName(254, 'n');
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"count above the table", image + Directory({{0, 1, "a"}}, 10001) + "1"},
      {"count of 2^32-1", image + Directory({{0, 1, "a"}}, 0xffffffffu) + "1"},
      {"name of 255 characters before its NUL", image + Directory({{0, 1, longName + "x"}}, 1) + "1"},
      {"name without any NUL", image + Directory({{0, 1, std::string(600, 'n'), true}}, 1)},
      {"entry cut short", image + Directory({{0, 1, "a"}}, 2) + std::string("\0\0\0", 3)},
      {"name cut short", image + Directory({{0, 1, "abc", true}}, 1)},
      {"count cut short", image + std::string("\1\0\0\0\1\0", 6)},
      {"directory offset past the end", Image(3000, 100, "9000")},
      {"directory offset negative", Image(3000, 100, "-5")},
      {"directory offset beyond 32 bits", Image(3000, 100, "99999999999")},
      {"last member far beyond any volume", image + Directory({{0xfffffff0u, 0xf, "a"}}, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunResult r = OpenInChild("hostile.bin", c.bytes);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "false");
    EXPECT_EQ(r.err, "");
  }
  // The longest name that fits is accepted.
  ASSERT_TRUE(Open("ok.bin", image + Directory({{0, 1, longName}}, 1) + "1"));
  EXPECT_EQ(std::string(ArchDirectory_GetRawList(dir.get())[0]->pName), longName);
}

TEST_F(ContainerTest, MembersPastTheEndFailWithoutRunningOn) {
  // The last entry fits, so there is one volume; the others point past it.
  std::vector<Entry> entries = {{0xffffff00u, 10, "far"},
                                {0x10000, 4, "next"},  // would lie in a second volume
                                {2, 0xffffffffu, "huge"},
                                {0, 0x7fffffffu, "long"},
                                {0, 4, "last"}};
  ASSERT_TRUE(Open("inst.bin", Image(3000, 100, "3000") + Directory(entries, 5) + "data"));
  EXPECT_TRUE(m_bNoJunk);
  for (const char* name : {"far", "next", "huge", "long"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(ArchDirectory_GetFile(dir.get(), name, tmp.path.c_str()));
  }
  EXPECT_EQ(ReadFile(tmp / "huge"), "ta");  // what there was is kept
  ASSERT_TRUE(ArchDirectory_GetFile(dir.get(), "last", tmp.path.c_str()));
  EXPECT_EQ(ReadFile(tmp / "last"), "data");
}

TEST_F(ContainerTest, MemberNamesThatLeaveTheTargetAreNotWritten) {
  std::string out = tmp / "out";
  mkdir(out.c_str(), 0700);
  std::vector<Entry> entries = {{0, 1, "../escaped"}, {0, 1, "sub/x"}, {0, 1, ".."}, {0, 1, ""}, {0, 1, "ok"}};
  ASSERT_TRUE(Open("inst.bin", Image(3000, 100, "3000") + Directory(entries, 5) + "1"));
  for (const char* name : {"../escaped", "sub/x", "..", ""}) EXPECT_FALSE(ArchDirectory_GetFile(dir.get(), name, out.c_str())) << name;
  EXPECT_FALSE(qvtest::Exists(tmp / "escaped"));
  EXPECT_TRUE(ArchDirectory_GetFile(dir.get(), "ok", out.c_str()));
}

TEST_F(ContainerTest, ReopeningAReadRecordReplacesItsEntries) {
  ASSERT_TRUE(Open("one.bin", Installer({{"a", "1"}, {"b", "2"}})));
  ASSERT_TRUE(Open("two.bin", Installer({{"c", "3"}})));
  EXPECT_EQ(ArchDirectory_GetCount(dir.get()), 1u);
  EXPECT_STREQ(ArchDirectory_GetRawList(dir.get())[0]->pName, "c");
}

// --- Copies out: where they go and why they fail ---------------------------

// A member of size 0 at the very end of the set starts where the last
// volume ends: it is an empty file, and no volume past the last one is
// looked for.
TEST_F(ContainerTest, AnEmptyLastMemberIsAnEmptyFile) {
  std::string single = Installer({{"a", "data"}, {"EMPTY.txt", ""}});
  ASSERT_TRUE(Open("inst.bin", single));
  EXPECT_TRUE(m_bNoJunk);
  ASSERT_TRUE(ArchDirectory_GetFile(dir.get(), "EMPTY.txt", tmp.path.c_str()));
  EXPECT_EQ(qvtest::FileSize(tmp / "EMPTY.txt"), 0);
  EXPECT_EQ(m_nLastCopyError, kArchCopyDone);

  // Two volumes that the set fills exactly: the empty member begins at the
  // start of a third volume, which does not exist.
  ArchDirectory_Deinit(dir.get());
  ResetContainerState();
  ArchDirectory_Init(dir.get());
  std::string split = Installer({{"a", qvtest::Pattern(8000, 3)}, {"EMPTY.txt", ""}});
  if (split.size() % 2) split = Installer({{"a", qvtest::Pattern(8001, 3)}, {"EMPTY.txt", ""}});
  ASSERT_EQ(split.size() % 2, 0u);
  TempDir vols;
  WriteVolumes(vols, "setup", split, split.size() / 2);
  ASSERT_TRUE(ArchDirectory_SetArchFile(dir.get(), (vols / "setup-000.bin").c_str()));
  ASSERT_TRUE(ArchDirectory_GetFile(dir.get(), "EMPTY.txt", tmp.path.c_str()));
  EXPECT_EQ(qvtest::FileSize(tmp / "EMPTY.txt"), 0);
}

// A link planted at the member's name (in a shared folder, or by an archive
// of the set) is replaced by the copy; its target is neither written nor
// created. A FIFO there is replaced too instead of stopping the copy.
TEST_F(ContainerTest, WhatStandsAtTheNameIsReplacedNeverFollowed) {
  ASSERT_TRUE(Open("inst.bin", Installer({{"m", "member"}})));
  std::string out = tmp / "out";
  qvtest::MakeDir(out);
  std::string victim = tmp / "victim";
  struct Case {
    const char* what;
    std::function<void()> plant;
  } cases[] = {
      {"link to a file", [&] { ASSERT_EQ(symlink(victim.c_str(), (out + "/m").c_str()), 0); }},
      {"dangling link", [&] { ASSERT_EQ(symlink((tmp / "created").c_str(), (out + "/m").c_str()), 0); }},
      {"FIFO", [&] { ASSERT_EQ(mkfifo((out + "/m").c_str(), 0600), 0); }},
      {"older file", [&] { WriteFile(out + "/m", "an older, longer content"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(victim, "the user's file");
    unlink((out + "/m").c_str());
    c.plant();
    ASSERT_TRUE(ArchDirectory_GetFile(dir.get(), "m", out.c_str()));
    struct stat st;
    ASSERT_EQ(lstat((out + "/m").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ReadFile(out + "/m"), "member");
    EXPECT_EQ(ReadFile(victim), "the user's file");
    EXPECT_FALSE(qvtest::Exists(tmp / "created"));
  }
}

// target + '/' + name must fit in a path buffer. One character more is
// refused, not cut: the cut path would name the user's file "m" beside
// where "mm" should go.
TEST_F(ContainerTest, ADestinationPathThatDoesNotFitIsRefused) {
  ASSERT_TRUE(Open("inst.bin", Installer({{"mm", "member"}})));
  TempDir local;
  for (size_t length : {1023u, 1024u}) {
    SCOPED_TRACE(length);
    std::string target = DirOfLength(local.path + "/" + std::to_string(length), length - 3);
    ASSERT_EQ(target.size() + 3, length);
    WriteFile(target + "/m", "the user's file");
    bool fits = length < 1024;
    EXPECT_EQ(ArchDirectory_GetFile(dir.get(), "mm", target.c_str()), fits);
    EXPECT_EQ(m_nLastCopyError, fits ? kArchCopyDone : kArchPathTooLong);
    EXPECT_EQ(ReadFile(target + "/mm"), fits ? "member" : "<missing " + target + "/mm>");
    EXPECT_EQ(ReadFile(target + "/m"), "the user's file");
  }
}

TEST_F(ContainerTest, AFailedCopyKeepsItsReason) {
  std::vector<Entry> entries = {{0, 4, "ok"}, {0, 4, "../up"}, {0, 4, "far"}};
  std::string bytes = Image(3000, 100, "3000") + Directory(entries, 3) + "data";
  ASSERT_TRUE(Open("inst.bin", bytes));
  // "far" reads past the end of the only volume.
  dir->m_pRawList[2]->nOffset = 100;
  std::string out = tmp / "out";
  qvtest::MakeDir(out);
  qvtest::MakeDir(out + "/ok-dir");
  qvtest::MakeDir(out + "/ok-dir/ok");
  struct Case {
    const char *name, *target;
    ArchCopyError why;
    int err;
  } cases[] = {
      {"missing", ".", kArchNoMember, 0},
      {"../up", ".", kArchBadName, 0},
      {"ok", "no/such/dir", kArchCannotCreate, ENOENT},
      {"ok", "ok-dir", kArchCannotCreate, EEXIST},  // a directory stands at the name
      {"far", ".", kArchCannotRead, 0},
      {"ok", ".", kArchCopyDone, 0},
  };
  RunResult r = RunInChild([&] {
    if (chdir(out.c_str()) != 0) return 99;
    for (const Case& c : cases) {
      bool ok = ArchDirectory_GetFile(dir.get(), c.name, c.target);
      printf("%s in %s: %d %d %s\n", c.name, c.target, ok, static_cast<int>(m_nLastCopyError),
             m_nLastCopyErrno ? strerror(m_nLastCopyErrno) : "-");
    }
    return 0;
  });
  std::string want;
  for (const Case& c : cases)
    want += std::string(c.name) + " in " + c.target + ": " + (c.why == kArchCopyDone ? "1 " : "0 ") +
            std::to_string(static_cast<int>(c.why)) + " " + (c.err ? strerror(c.err) : "-") + "\n";
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(ReadFile(out + "/ok"), "data");
}

// A destination that stops taking bytes is a write failure with its errno:
// a file size limit here, a full file system (root only) below.
TEST_F(ContainerTest, AWriteFailureKeepsItsErrno) {
  ASSERT_TRUE(Open("inst.bin", Installer({{"big", qvtest::Pattern(100000, 4)}})));
  std::string out = tmp.path;
  RunResult r = RunInChild([&] {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    bool ok = ArchDirectory_GetFile(dir.get(), "big", out.c_str());
    printf("%d %d %s", ok, static_cast<int>(m_nLastCopyError), strerror(m_nLastCopyErrno));
  });
  EXPECT_EQ(r.out, "0 " + std::to_string(kArchCannotWrite) + " " + strerror(EFBIG));

  std::string small = tmp / "small";
  qvtest::MakeDir(small);
  qvtest::TmpfsMount full(small, 32768);
  if (!full.mounted) GTEST_SKIP() << full.error;
  EXPECT_FALSE(ArchDirectory_GetFile(dir.get(), "big", small.c_str()));
  EXPECT_EQ(m_nLastCopyError, kArchCannotWrite);
  EXPECT_EQ(m_nLastCopyErrno, ENOSPC);
}

// The mode is set on the copy's descriptor, whatever the umask, and
// ExtractAll changes nothing when the set has no setup program, also not
// through a link of that name.
TEST_F(ContainerTest, ModesAreSetOnTheCopyItself) {
  std::string out = tmp / "out";
  qvtest::MakeDir(out);
  std::string victim = tmp / "victim";
  WriteFile(victim, "x", 0644);
  ASSERT_EQ(symlink(victim.c_str(), (out + "/setup").c_str()), 0);
  ASSERT_TRUE(Open("inst.bin", Installer({{"a", "1"}})));
  RunResult r = RunInChild([&] {
    if (chdir(out.c_str()) != 0) return 99;
    return ArchDirectory_ExtractAll(dir.get()) == -1 ? 0 : 1;
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(qvtest::ModeOf(victim), 0644u);
  EXPECT_EQ(ReadFile(out + "/a"), "1");

  ArchDirectory_Deinit(dir.get());
  ArchDirectory_Init(dir.get());
  ASSERT_TRUE(Open("inst2.bin", Installer({{"setup", "#!/bin/sh\n"}, {"b", "2"}})));
  r = RunInChild([&] {
    umask(0777);
    if (chdir(out.c_str()) != 0) return 99;
    return ArchDirectory_ExtractAll(dir.get()) == 0 ? 0 : 1;
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(qvtest::ModeOf(out + "/setup"), 0775u);
  EXPECT_EQ(qvtest::ModeOf(victim), 0644u);
  EXPECT_EQ(ReadFile(victim), "x");
  EXPECT_EQ(qvtest::ModeOf(out + "/b"), 0u);  // the umask took everything
}

// --- Opening an installer to look at it ------------------------------------
// Faults caught: the look-only open ending the process or printing the
// missing-volumes message like a run, taking a cut copy for a split set whose
// volumes are absent, losing the volume base, or copying a part of a member
// from the wrong place.

// Copies a part of a member into a fresh file and returns its bytes, or
// "<failed>".
std::string Part(ArchDirectory* d, const char* name, uint32_t from, uint32_t count, const std::string& file) {
  int fd = open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return "<no file>";
  bool ok = ArchDirectory_CopyMemberPart(d, ArchDirectory_ExistsFile(d, name), from, count, fd);
  close(fd);
  return ok ? ReadFile(file) : "<failed>";
}

TEST_F(ContainerTest, OpeningToLookNeverEndsTheProcessForMissingVolumes) {
  std::vector<Member> members = {{"head", qvtest::Pattern(1000, 4)}, {"across", qvtest::Pattern(90000, 5)},
                                 {"tail", "end"}};
  std::string bytes = Installer(members);
  WriteVolumes(tmp, "setup", bytes, 40000);  // three volumes
  unlink((tmp / "setup-002.bin").c_str());
  std::string volume0 = tmp / "setup-000.bin";
  RunResult r = RunInChild([&] {
    bool cut = true;
    bool ok = ArchDirectory_OpenArchFile(dir.get(), volume0.c_str(), &cut);
    char name[kArchNameSize];
    printf("%d %d %llu %llu %s", ok, cut, static_cast<unsigned long long>(ArchDirectory_VolumeCount(dir.get())),
           static_cast<unsigned long long>(ArchDirectory_StreamEnd(dir.get())),
           ArchDirectory_GetArchFileName(dir.get(), 2, name, sizeof name));
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "1 0 3 " + std::to_string(bytes.size()) + " " + tmp.path + "/setup-002.bin");

  bool cut = true;
  ASSERT_TRUE(ArchDirectory_OpenArchFile(dir.get(), volume0.c_str(), &cut));
  EXPECT_FALSE(cut);
  EXPECT_FALSE(m_bNoJunk);
  EXPECT_STREQ(dir->m_aFileName, "setup");
  // Parts of members in the volumes that are there, also across a boundary.
  EXPECT_EQ(Part(dir.get(), "head", 0, 1000, tmp / "p"), members[0].data);
  EXPECT_EQ(Part(dir.get(), "across", 30000, 20000, tmp / "p"), members[1].data.substr(30000, 20000));
  EXPECT_EQ(Part(dir.get(), "across", 90000, 0, tmp / "p"), "");
  // Bytes in the missing volume, and ranges outside the member.
  EXPECT_EQ(Part(dir.get(), "tail", 0, 3, tmp / "p"), "<failed>");
  EXPECT_EQ(m_nLastCopyError, kArchCannotRead);
  EXPECT_EQ(Part(dir.get(), "head", 1, 1000, tmp / "p"), "<failed>");
  EXPECT_EQ(Part(dir.get(), "head", 1001, 0, tmp / "p"), "<failed>");
  EXPECT_EQ(dir->m_pFile, nullptr);
}

TEST_F(ContainerTest, OpeningToLookTakesACutCopyAsOneFile) {
  std::vector<Member> members = {{"a", qvtest::Pattern(5000, 1)}, {"b", qvtest::Pattern(5000, 2)}};
  std::string bytes = Installer(members);
  WriteFile(tmp / "inst.bin", bytes.substr(0, bytes.size() - 2000));
  bool cut = false;
  ASSERT_TRUE(ArchDirectory_OpenArchFile(dir.get(), (tmp / "inst.bin").c_str(), &cut));
  EXPECT_TRUE(cut);
  EXPECT_TRUE(m_bNoJunk);
  EXPECT_STREQ(dir->m_aFileName, "inst.bin");
  EXPECT_EQ(ArchDirectory_StreamEnd(dir.get()), bytes.size());
  EXPECT_EQ(Part(dir.get(), "a", 0, 5000, tmp / "p"), members[0].data);
  EXPECT_EQ(Part(dir.get(), "b", 0, 3000, tmp / "p"), members[1].data.substr(0, 3000));
  EXPECT_EQ(Part(dir.get(), "b", 0, 5000, tmp / "p"), "<failed>");

  // The same name with every volume named after it present is a split set,
  // as a run takes it.
  ResetContainerState();
  ArchDirectory_Deinit(dir.get());
  ArchDirectory_Init(dir.get());
  WriteFile(tmp / "inst.bin-000.bin", bytes.substr(0, 5000));
  WriteFile(tmp / "inst.bin-001.bin", bytes.substr(5000, 5000));
  WriteFile(tmp / "inst.bin-002.bin", bytes.substr(10000));
  WriteFile(tmp / "inst.bin", bytes.substr(0, 5000));
  ASSERT_TRUE(ArchDirectory_OpenArchFile(dir.get(), (tmp / "inst.bin").c_str(), &cut));
  EXPECT_FALSE(cut);
  EXPECT_FALSE(m_bNoJunk);
  EXPECT_EQ(Part(dir.get(), "b", 0, 5000, tmp / "p"), members[1].data);

  // Nothing to read: false, as for a run.
  EXPECT_FALSE(ArchDirectory_OpenArchFile(dir.get(), (tmp / "absent.bin").c_str(), &cut));
  EXPECT_FALSE(cut);
}

}  // namespace
