// Faults caught in reading the members of a big-mode installer where they
// lie instead of copying each one into the staging directory first:
// - a copy made all the same (watched with inotify on the staging
//   directory, in both passes and on the workers of a parallel pass 2);
// - a member read in place that the copy path had to handle: bytes that run
//   on into the next volume, a volume cut short, missing or no file, a name
//   in another case than the stored one, something standing where the copy
//   would go, a staging path too long for the copy, an entry that could be
//   written where the copy stood (the copy path asked about it and then
//   deleted it);
// - the wrong bytes read: another volume, or an offset off by the data
//   area or the volume start.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "display/display.h"
#include "staging/staging.h"
#include "tests/launcher/harness.h"
#include "tests/staging/reset_state.h"

namespace {

using namespace qvtest;

class InPlace : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetAll();
    ResetContainerState();
    root_ = MakeTempDir();
    set_ = root_ + "/set";
    inst_ = root_ + "/inst";
    stage_ = root_ + "/stage";
    MakeDir(set_);
    MakeDir(inst_);
    MakeDir(stage_);
    CopyBounded(gaTempDir, kPathSize, stage_.c_str());
    ASSERT_NE(getcwd(saved_, sizeof saved_), nullptr);
    ASSERT_EQ(chdir(stage_.c_str()), 0);
    record_ = std::make_unique<ArchDirectory>();
    ArchDirectory_Init(record_.get());
  }
  void TearDown() override {
    if (watch_ >= 0) close(watch_);
    ArchDirectory_Deinit(record_.get());
    ASSERT_EQ(chdir(saved_), 0);
    RemoveTree(root_);
  }

  // Packs the archives of set_ (by name) into inst/setup.bin, with qvpack's
  // extra arguments, and opens it (or its volume 0).
  void Pack(const std::vector<std::string>& names, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"big", "--image", SETUP_BIN, "-o", inst_ + "/setup.bin"};
    args.insert(args.end(), extra.begin(), extra.end());
    for (const std::string& n : names) args.push_back(set_ + "/" + n);
    Qvpack(args);
  }
  void Open(const std::string& path) {
    CopyBounded(gaProgramPath, kPathSize, path.c_str());
    ASSERT_TRUE(ArchDirectory_SetArchFile(record_.get(), path.c_str()));
  }
  ArchEntry* Entry(const char* name) { return ArchDirectory_ExistsFile(record_.get(), name); }
  uint64_t Start(const char* name) {
    return uint64_t{Entry(name)->nOffset} + static_cast<uint64_t>(record_->m_nDataStart);
  }

  // Everything made in the staging directory itself from now on.
  void Watch() {
    watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch_, 0);
    ASSERT_GE(inotify_add_watch(watch_, stage_.c_str(), IN_CREATE | IN_MOVED_TO), 0);
  }
  std::vector<std::string> Made() {
    std::vector<std::string> names;
    alignas(inotify_event) char buffer[65536];
    for (;;) {
      ssize_t n = read(watch_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (char* p = buffer; p < buffer + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        if (e->len > 0) names.push_back(e->name);
        p += sizeof(inotify_event) + e->len;
      }
    }
    EXPECT_EQ(errno, EAGAIN);
    return names;
  }
  static std::vector<std::string> Copies(const std::vector<std::string>& made) {
    std::vector<std::string> copies;
    for (const std::string& n : made)
      if (n.compare(0, 3, "f0_") == 0) copies.push_back(n);
    return copies;
  }

  // Both passes as the install phase runs them, with what they print.
  std::string Passes() {
    CaptureOutput cap;
    gbSize = true;
    UnpackBIG2Temp(record_.get(), true);
    gbSize = false;
    if (!UnpackInParallel(record_.get())) UnpackBIG2Temp(record_.get(), false);
    cap.Stop();
    EXPECT_EQ(cap.err, "");
    return cap.out;
  }

  std::string root_, set_, inst_, stage_;
  char saved_[4096];
  std::unique_ptr<ArchDirectory> record_;
  int watch_ = -1;
};

// The standard set and a few more archives, one of them with an entry in a
// folder: nothing of pass 1 or pass 2 leaves a copy behind or makes one.
TEST_F(InPlace, NoMemberIsCopiedInEitherPass) {
  WriteStandardArchives(set_);
  WriteZip(set_ + "/f0_005", {{"lib/libx.so.1.2", std::string(9000, 'x'), true}});
  Pack({"f0_001", "f0_002", "f0_003", "f0_004", "f0_005"});
  Open(inst_ + "/setup.bin");
  Watch();
  Passes();
  EXPECT_EQ(Copies(Made()), std::vector<std::string>{});
  EXPECT_EQ(ListDir(stage_), (std::vector<std::string>{"README.txt", "docs", "lib", "libgcc_s.so.1",
                                                       "libkor.so.3.1.0", "setup"}));
  EXPECT_EQ(ReadFile(stage_ + "/libkor.so.3.1.0"), "runtime library stand-in\n");
  EXPECT_EQ(ReadFile(stage_ + "/docs/about.txt"), std::string(3000, 'a') + "\n");
  EXPECT_EQ(ReadFile(stage_ + "/lib/libx.so.1.2"), std::string(9000, 'x'));
  EXPECT_TRUE(ReadFile(stage_ + "/setup") == ReadFile(DEMO_SETUP_BIN));
}

// Eight archives of 6000 bytes each for pass 2 on four workers: none of
// them copies its member out either.
TEST_F(InPlace, NoWorkerCopiesItsMember) {
  std::vector<std::string> names = {"f0_001"};
  WriteZip(set_ + "/f0_001", {{"libkor.so.3.1.0", "kor"}});
  for (int i = 2; i <= 9; ++i) {
    names.push_back("f0_00" + std::to_string(i));
    WriteZip(set_ + "/" + names.back(),
             {{"file" + std::to_string(i) + ".txt", std::string(6000, static_cast<char>('a' + i))}});
  }
  Pack(names, {"--no-check"});  // no setup program
  Open(inst_ + "/setup.bin");
  gnJobs = 4;
  Watch();
  Passes();
  EXPECT_GT(gnPass2Workers, 1);
  EXPECT_EQ(Copies(Made()), std::vector<std::string>{});
  for (int i = 2; i <= 9; ++i)
    EXPECT_TRUE(ReadFile(stage_ + "/file" + std::to_string(i) + ".txt") ==
                std::string(6000, static_cast<char>('a' + i)))
        << i;
}

// Volume 0 holds f0_001, f0_002 and the start of f0_003; f0_004 lies in
// volume 1 whole. Only the member across the boundary is copied.
TEST_F(InPlace, AMemberAcrossTwoVolumesIsCopiedOneInALaterVolumeIsNot) {
  WriteStandardArchives(set_);
  size_t f1 = ReadFile(set_ + "/f0_001").size(), f2 = ReadFile(set_ + "/f0_002").size();
  size_t directory = 8 + 4 * (8 + 7);
  size_t volume = ReadFile(SETUP_BIN).size() + directory + f1 + f2 + 1000;
  Pack({"f0_001", "f0_002", "f0_003", "f0_004"}, {"--volume-size", std::to_string(volume)});
  ASSERT_EQ(ListDir(inst_), (std::vector<std::string>{"setup-000.bin", "setup-001.bin"}));
  Open(inst_ + "/setup-000.bin");
  Watch();
  Passes();
  EXPECT_EQ(Copies(Made()), std::vector<std::string>{"f0_003"});
  EXPECT_EQ(ListDir(stage_),
            (std::vector<std::string>{"README.txt", "docs", "libgcc_s.so.1", "libkor.so.3.1.0", "setup"}));
  EXPECT_TRUE(ReadFile(stage_ + "/setup") == ReadFile(DEMO_SETUP_BIN));
  EXPECT_EQ(ReadFile(stage_ + "/README.txt"), "Demo product.\n");
  EXPECT_EQ(ReadFile(stage_ + "/docs/about.txt"), std::string(3000, 'a') + "\n");
}

// Where a member's bytes are found, and where they are not to be read in
// place, on the split set above.
TEST_F(InPlace, WhereAMembersBytesLie) {
  WriteStandardArchives(set_);
  WriteFile(set_ + "/f0_005", "");
  size_t f1 = ReadFile(set_ + "/f0_001").size(), f2 = ReadFile(set_ + "/f0_002").size();
  size_t volume = ReadFile(SETUP_BIN).size() + 8 + 5 * (8 + 7) + f1 + f2 + 1000;
  Pack({"f0_001", "f0_002", "f0_003", "f0_004", "f0_005"},
       {"--no-check", "--volume-size", std::to_string(volume)});
  const std::string v0 = inst_ + "/setup-000.bin", v1 = inst_ + "/setup-001.bin";
  Open(v0);
  const std::string whole1 = ReadFile(v1);
  uint64_t end4 = Start("f0_004") + Entry("f0_004")->nSize - volume;
  ASSERT_EQ(end4, whole1.size());
  struct Case {
    const char* what;
    const char* member;
    std::string volume1;  // what setup-001.bin holds; "<dir>": a folder
    bool found;
    std::string path;
    uint64_t offset;
  } cases[] = {
      {"the first member", "f0_001", whole1, true, v0, Start("f0_001")},
      {"the second member", "f0_002", whole1, true, v0, Start("f0_002")},
      {"a member across the volumes", "f0_003", whole1, false, "", 0},
      {"a member in volume 1", "f0_004", whole1, true, v1, Start("f0_004") - volume},
      {"volume 1 one byte short", "f0_004", whole1.substr(0, end4 - 1), false, "", 0},
      {"volume 1 longer", "f0_004", whole1 + "more", true, v1, Start("f0_004") - volume},
      {"volume 1 a folder", "f0_004", "<dir>", false, "", 0},
      {"an empty member", "f0_005", whole1, false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RemoveTree(v1);
    if (c.volume1 == "<dir>")
      MakeDir(v1);
    else
      WriteFile(v1, c.volume1);
    char path[kArchNameSize] = "unchanged";
    uint64_t offset = 7;
    EXPECT_EQ(ArchDirectory_MemberBytes(record_.get(), Entry(c.member), path, sizeof path, &offset),
              c.found);
    EXPECT_EQ(FindInPlace(record_.get(), c.member), c.found);
    EXPECT_EQ(gInPlace.active, c.found);
    if (!c.found) continue;
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(offset, c.offset);
    EXPECT_EQ(gInPlace.volume, c.path);
    EXPECT_EQ(gInPlace.offset, static_cast<int64_t>(c.offset));
    EXPECT_EQ(gInPlace.size, Entry(c.member)->nSize);
    EXPECT_STREQ(gInPlace.name, c.member);
    // The bytes there are the member's.
    std::string file = ReadFile(c.path);
    EXPECT_TRUE(file.substr(c.offset, gInPlace.size) == ReadFile(set_ + "/" + c.member));
  }
  // A missing volume 1.
  RemoveTree(v1);
  char path[kArchNameSize];
  uint64_t offset;
  EXPECT_FALSE(ArchDirectory_MemberBytes(record_.get(), Entry("f0_004"), path, sizeof path, &offset));
  EXPECT_FALSE(FindInPlace(record_.get(), "f0_004"));
  // A path buffer too small for the volume's path.
  EXPECT_FALSE(ArchDirectory_MemberBytes(record_.get(), Entry("f0_001"), path, v0.size(), &offset));
}

// What keeps a member of a single-volume installer from being read in place
// although its bytes lie whole in the installer.
TEST_F(InPlace, WhatTheCopyPathKeeps) {
  WriteStandardArchives(set_);
  Pack({"f0_001", "f0_002", "f0_003", "f0_004"});
  Open(inst_ + "/setup.bin");
  EXPECT_TRUE(FindInPlace(record_.get(), "f0_002"));
  EXPECT_EQ(gInPlace.volume, inst_ + "/setup.bin");
  // The copy would be written under the stored name, the engine would open
  // the name given.
  EXPECT_FALSE(FindInPlace(record_.get(), "F0_002"));
  EXPECT_FALSE(FindInPlace(record_.get(), "f0_009"));
  // Whatever stands where the copy goes: it would have been replaced, or
  // kept the copy from being made.
  struct Standing {
    const char* what;
    void (*make)(const std::string& path);
  } standing[] = {
      {"a file", [](const std::string& p) { WriteFile(p, "x"); }},
      {"a folder", [](const std::string& p) { MakeDir(p); }},
      {"a dangling link", [](const std::string& p) { ASSERT_EQ(symlink("nowhere", p.c_str()), 0); }},
  };
  for (const Standing& s : standing) {
    SCOPED_TRACE(s.what);
    s.make(stage_ + "/f0_002");
    EXPECT_FALSE(FindInPlace(record_.get(), "f0_002"));
    EXPECT_FALSE(gInPlace.active);
    RemoveTree(stage_ + "/f0_002");
  }
  EXPECT_TRUE(FindInPlace(record_.get(), "f0_002"));
  // A staging path with no room for "/f0_002" behind it.
  std::string longer(kPathSize - 4, 'd');
  CopyBounded(gaTempDir, kPathSize, longer.c_str());
  EXPECT_FALSE(FindInPlace(record_.get(), "f0_002"));
}

// After the listing: an entry that the engine could write where the copy
// stood keeps the unpacking on the copy, since the copy path met the copy
// there (a question, a folder that could not be made, and the entry deleted
// with the copy). The test is generous: whatever holds the member's name
// in order, in any case, counts.
TEST_F(InPlace, EntriesThatCouldMeetTheCopyKeepIt) {
  WriteStandardArchives(set_);
  Pack({"f0_001", "f0_002", "f0_003", "f0_004"});
  Open(inst_ + "/setup.bin");
  struct Case {
    const char* entry;
    bool meets;
  } cases[] = {
      {"README.txt", false},
      {"f0_00", false},
      {"f0_003", false},
      {"docs/f0_0020", true},  // no file or folder of that name, but counted all the same
      {"f0_002", true},
      {"F0_002", true},
      {"f0_002/x", true},
      {"f0_002\\x", true},
      {"./f0_002", true},
      {"f0[x]_002", true},
      {"f0_\x01" "002", true},
      {"f0_0<1>02;1", true},
      {"docs/f0_002.txt", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    ASSERT_TRUE(FindInPlace(record_.get(), "f0_002"));
    NoteInPlaceEntry("first.txt", 10);
    NoteInPlaceEntry(c.entry, 10);
    EXPECT_EQ(gInPlace.meetsName, c.meets);
    EXPECT_EQ(InPlaceUnpackFits(), !c.meets);
    EXPECT_EQ(gInPlace.needFiles, 2u);
  }
  // Entries that would not fit beside the copy.
  ASSERT_TRUE(FindInPlace(record_.get(), "f0_002"));
  uint64_t entries = gInPlace.freeBytes / 0x7FFFFFFF + 1;
  for (uint64_t i = 0; i < entries; ++i) NoteInPlaceEntry("big.dat", 0x7FFFFFFF);
  EXPECT_FALSE(gInPlace.meetsName);
  EXPECT_FALSE(InPlaceUnpackFits());
}

}  // namespace
