// Catches sets that cannot install slipping through the packaging tool:
// 'qvpack big' writing an installer whose f0_ members are no ZIP archives,
// are damaged, or hold no 'setup', or not warning about files that would
// stop an unattended run; and 'qvpack verify' calling an installer sound
// when a member has a flipped byte, the copy is cut short, or a volume is
// missing or short. Both modes report the same findings, line for line.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "tests/container/test_util.h"

namespace {

using namespace qvtest;

// Both paths are macros that the build has to define; the tests run the real qvpack program and
// use the probe program as launcher image.
const std::string kQvpack = QVPACK_PATH;
const std::string kProbe = PROBE_PATH;

// The mode goes into the upper 16 bits of the external attributes, where ZIP keeps Unix modes; the
// default 0100644 is a regular file without execute bits. Stored data stays readable in the
// archive, which the tests that flip a byte of README.txt depend on.
ZipEntry Stored(const std::string& name, const std::string& data, uint32_t mode = 0100644) {
  ZipEntry e = qvtest::StoredEntry(name, data);
  e.external_attributes = mode << 16;
  return e;
}

// Same attributes as Stored, but the data is compressed, so its plain text cannot be searched for
// in the packed file.
ZipEntry Deflated(const std::string& name, const std::string& data, uint32_t mode = 0100644) {
  ZipEntry e = qvtest::DeflatedEntry(name, data);
  e.external_attributes = mode << 16;
  return e;
}

// 040755 sets the directory type bit in place of the regular file one. Callers pass the name with
// its trailing slash, as ZIP marks directories.
ZipEntry Directory(const std::string& name) { return Stored(name, "", 040755); }

const std::string kScript = "#!/bin/sh\nexit 0\n";
const std::string kReadMe = "Read me.\n";

// The engine's words for a CRC that does not match.
std::string BadCrc(const std::string& found, const std::string& stored) {
  // Both arguments are plain contents, not checksums; the CRCs are worked out here. The finished
  // text has 37 characters, so 64 bytes hold it with its terminator.
  char text[64];
  snprintf(text, sizeof text, "Bad CRC %08x (should be %08x)", qvtest::Crc32(found), qvtest::Crc32(stored));
  return text;
}

// Adds a bare "s" unless n is 1: 0 gives "0 volumes", 1 gives "1 volume". Only words with a
// regular plural fit.
std::string Plural(size_t n, const std::string& one) { return std::to_string(n) + " " + one + (n == 1 ? "" : "s"); }

// Fixture with a launcher image and three good archives. googletest builds a new object for each
// test, so a test may damage or replace files in in/ without touching another test's set.
class SetCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp.path.empty());
    // The image is a byte for byte copy of the probe, so the size of kProbe is also the offset
    // where a packed file's directory begins.
    WriteFile(tmp / "image", ReadFile(kProbe));
    qvtest::MakeDir(tmp / "in");
    Zip("f0_001", {Stored("libkor.so.3.1.0", "runtime\n")});
    // The only setup in the base set, with execute bits, which is why most expected summaries name
    // f0_002.
    Zip("f0_002", {Deflated("setup", kScript, 0100755)});
    // README.txt is stored so that tests can find and alter its text inside the archive; the other
    // two entries add a directory and deflated data to the good case.
    Zip("f0_003", {Stored("README.txt", kReadMe), Directory("docs/"), Deflated("docs/about.txt", std::string(3000, 'a'))});
  }

  // Using a name again replaces the member, which SplitSetTest needs when it builds f0_big a
  // second time with its final size.
  void Zip(const std::string& name, const std::vector<ZipEntry>& entries) {
    WriteFile(tmp / ("in/" + name), qvtest::BuildZip(entries));
  }

  // Takes the arguments by value so it can put the program's path in front. The program runs in
  // the temporary directory, so relative names such as in/f0_001 and out.bin resolve there and
  // appear unchanged in the messages.
  RunResult Qvpack(std::vector<std::string> args) {
    args.insert(args.begin(), kQvpack);
    return RunProgram(args, tmp.path);
  }

  // Packs the members of in/ without checks, for verify to find the faults.
  void PackUnchecked(const std::string& out, const std::vector<std::string>& names,
                     std::vector<std::string> extra = {}) {
    // Extra options go in before the member names. The ASSERT below returns from this helper
    // alone, so the calling test carries on after a failed pack.
    std::vector<std::string> args = {"big", "--image", "image", "-o", out, "--no-check"};
    args.insert(args.end(), extra.begin(), extra.end());
    for (const std::string& n : names) args.push_back("in/" + n);
    RunResult r = Qvpack(args);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // Builds verify's closing line. For kGoodSet it ends in "3 members, N bytes in 1 volume, 3 of 3
  // f0_ archives tested, setup in 'f0_002'". The bytes and volumes are those the complete
  // installer should have, so tests on cut or missing volumes still pass the full figures.
  std::string VerifySummary(const std::string& installer, const std::string& verdict, size_t members,
                            uint64_t bytes, size_t volumes, size_t tested, size_t archives,
                            const std::string& setupIn) {
    return "qvpack verify: '" + installer + "': " + verdict + ": " + Plural(members, "member") + ", " +
           Plural(bytes, "byte") + " in " + Plural(volumes, "volume") + ", " + std::to_string(tested) + " of " +
           Plural(archives, "f0_ archive") + " tested, " +
           (setupIn.empty() ? "no setup found" : "setup in '" + setupIn + "'") + "\n";
  }

  TempDir tmp;
};

const std::string kNoArchive =
    "the set has no f0_ archive: the launcher unpacks only members whose names begin with f0_";
const std::string kNoSetup =
    "no f0_ archive holds a file 'setup' at its top level: the launcher starts the unpacked 'setup'";
// A tail to append to a warning about a duplicate file, whether the two copies are in one archive
// or in two.
const std::string kReplace = ": the second stops an unattended run at the engine's replace question";

// One set per case: its members (files in in/), and what both modes find,
// with {in} standing where big names the member by the path it was given
// and verify by its name in the installer.
struct SetCase {
  // Shown through SCOPED_TRACE, so a failure inside the loop names its case.
  const char* what;
  std::vector<std::string> members;
  // In the order the tool prints them, since the output is compared as a whole. A line that starts
  // with "warning: " counts as a warning, any other as a problem.
  std::vector<std::string> lines;  // without the mode's prefix
  // Empty when no archive in the set holds a setup.
  std::string setupIn;
};

// With "in/" the text '{in}f0_crc' becomes 'in/f0_crc', with "" it becomes 'f0_crc'. The loop
// searches from the start after each replacement, so it ends only because the replacement never
// contains "{in}" itself.
std::string Expand(const std::string& line, const std::string& in) {
  std::string s = line;
  for (size_t at; (at = s.find("{in}")) != std::string::npos;) s.replace(at, 4, in);
  return s;
}

TEST_F(SetCheckTest, BigAndVerifyFindTheSameFaults) {
  // Byte by byte: a stored entry whose data no longer has its CRC, a
  // deflated entry with a block of the reserved type 3, an archive with no
  // entries, and setups the launcher would stage without execute bits.
  std::string crcZip = ReadFile(tmp / "in/f0_003");
  // Changes one letter of the stored text and leaves the CRC in the archive alone. No length
  // changes, so the archive's structure stays valid and only the checksum test can notice.
  crcZip[crcZip.find("Read me.")] = 'r';
  WriteFile(tmp / "in/f0_crc", crcZip);
  ZipEntry reserved = qvtest::StoredEntry("x.txt", "x");
  // Method 8 is deflate. The first data byte 0x07 has its three low bits set: one marks the last
  // block, the other two give block type 3. The length 2 is passed because the data contains a
  // zero byte.
  reserved.method = 8;
  reserved.data = std::string("\x07\x00", 2);
  Zip("f0_bad", {reserved});
  Zip("f0_empty", {});
  ZipEntry unknown = qvtest::StoredEntry("y.txt", "y");
  unknown.method = 14;  // no decoder: the engine's test skips it with a warning
  Zip("f0_skip", {Stored("z.txt", "z"), unknown});
  WriteFile(tmp / "in/f0_nozip", qvtest::Pattern(3000));
  Zip("f0_noexec", {Deflated("setup", kScript, 0100644)});
  ZipEntry dos = Stored("setup", kScript);
  // The high byte, 0, names FAT as the host system; on entries made there the upper attribute bits
  // are not a Unix mode.
  dos.version_made_by = 0x0014;  // made on FAT: no Unix mode
  Zip("f0_dos", {dos});
  // Repeats a name from f0_003 with different text; f0_twice below repeats a name within a single
  // archive. The two give differently worded warnings.
  Zip("f0_dup", {Stored("README.txt", "other\n")});
  Zip("f0_twice", {Stored("a.txt", "1"), Stored("a.txt", "2")});
  // Differs from a proper member only in the capital F, which must be enough to leave it out and
  // earns its own wording.
  Zip("F0_004", {Stored("b.txt", "b")});
  WriteFile(tmp / "in/README", "text\n");
  // Neither begins with f0_ nor draws a warning: the row that packs it expects lines for F0_004
  // and README only.
  WriteFile(tmp / "in/patch.inf", "Quorvane 6.1\n");
  // Built here because the two checksums are computed: the engine finds the CRC of the altered
  // text, while the archive still stores that of kReadMe.
  const std::string crc = "member '{in}f0_crc' fails the engine's test: result 103, an entry's crc does not match "
                          "(engine: README.txt : " + BadCrc("read me.\n", kReadMe) + ")";

  // Rows with a broken extra archive still expect setup in f0_002, because one bad member does not
  // stop the search through the others.
  const SetCase cases[] = {
      {"a good set", {"f0_001", "f0_002", "f0_003"}, {}, "f0_002"},
      {"no f0_ member", {"README"},
       {"warning: member '{in}README' does not begin with f0_: the launcher does not unpack it", kNoArchive}, ""},
      {"a member that is no ZIP archive", {"f0_001", "f0_002", "f0_nozip"},
       {"member '{in}f0_nozip' is not a ZIP archive: it ends in no end of central directory record"}, "f0_002"},
      {"a bad CRC", {"f0_001", "f0_002", "f0_crc"}, {crc}, "f0_002"},
      {"invalid deflated data", {"f0_001", "f0_002", "f0_bad"},
       {"member '{in}f0_bad' fails the engine's test: result 2, error in the archive or an entry "
        "(engine: error: invalid compressed (deflated) data for x.txt)"},
       "f0_002"},
      {"an entry the engine skips", {"f0_001", "f0_002", "f0_skip"},
       {"member '{in}f0_skip' holds entries that the engine cannot unpack: 1 of them would not be written "
        "(engine: skipping: y.txt compression method 14)"},
       "f0_002"},
      {"no setup", {"f0_001", "f0_003"}, {kNoSetup}, ""},
      {"setup without execute bits", {"f0_001", "f0_noexec", "f0_003"},
       {"warning: 'setup' in '{in}f0_noexec' carries no execute bits"}, "f0_noexec"},
      {"setup from a FAT system", {"f0_dos", "f0_003"},
       {"warning: 'setup' in '{in}f0_dos' carries no execute bits"}, "f0_dos"},
      {"a file in two archives", {"f0_001", "f0_002", "f0_003", "f0_dup"},
       {"warning: file 'README.txt' is in both '{in}f0_003' and '{in}f0_dup'" + kReplace}, "f0_002"},
      {"a file twice in one archive", {"f0_001", "f0_002", "f0_twice"},
       {"warning: file 'a.txt' is twice in '{in}f0_twice'" + kReplace}, "f0_002"},
      {"members the launcher leaves alone", {"f0_001", "f0_002", "F0_004", "README", "patch.inf"},
       {"warning: member '{in}F0_004' begins with 'F0_', not 'f0_': the launcher does not unpack it",
        "warning: member '{in}README' does not begin with f0_: the launcher does not unpack it"},
       "f0_002"},
      {"an empty archive", {"f0_002", "f0_empty"},
       {"warning: member '{in}f0_empty' passes the engine's test with a warning: result 1, warning: something was odd "
        "or left out (engine: warning: zipfile is empty)"},
       "f0_002"},
  };
  for (const SetCase& c : cases) {
    SCOPED_TRACE(c.what);
    size_t problems = 0, warnings = 0, archives = 0;
    std::string bigErr, verifyOut;
    for (const std::string& line : c.lines) {
      (line.rfind("warning: ", 0) == 0 ? warnings : problems)++;
      // The findings are the same, but big writes them to stderr with the path it was given, and
      // verify writes them to stdout with the bare member name.
      bigErr += "qvpack big: " + Expand(line, "in/") + "\n";
      verifyOut += "qvpack verify: " + Expand(line, "") + "\n";
    }
    std::vector<std::string> args = {"big", "--image", "image", "-o", "out.bin"};
    for (const std::string& m : c.members) {
      args.push_back("in/" + m);
      // Counts names that begin with f0_, with case respected: the row with F0_004, README and
      // patch.inf has five members but two archives.
      archives += m.rfind("f0_", 0) == 0;
    }
    // Removes the result of the previous case; otherwise the check that a refused set writes
    // nothing would find an old file.
    unlink((tmp / "out.bin").c_str());
    RunResult big = Qvpack(args);
    // A single problem makes big refuse the set. Warnings are printed as well but are not in the
    // count: the set with only README gives one warning and "1 problem in the set".
    if (problems) {
      EXPECT_EQ(big.status, 2);
      EXPECT_EQ(big.out, "");
      EXPECT_EQ(big.err, bigErr + "qvpack big: " + Plural(problems, "problem") + " in the set; nothing written\n");
      EXPECT_FALSE(Exists(tmp / "out.bin"));
    } else {
      // Warnings alone do not stop the packing or change the exit status.
      EXPECT_EQ(big.status, 0);
      EXPECT_EQ(big.err, bigErr);
      EXPECT_EQ(big.out, "qvpack big: wrote 'out.bin': " + Plural(c.members.size(), "member") + ", " +
                             Plural(qvtest::FileSize(tmp / "out.bin"), "byte") + " in 1 volume, setup in '" +
                             c.setupIn + "'\n");
    }

    // Packs the same set again without checks, since big refuses the faulty ones and verify needs
    // an installer to look at.
    PackUnchecked("v.bin", c.members);
    // Warnings are named only if there are some: the README set gives "1 problem, 1 warning", the
    // set with F0_004 "no problems, 2 warnings".
    std::string verdict = problems ? Plural(problems, "problem") : "no problems";
    if (warnings) verdict += ", " + Plural(warnings, "warning");
    RunResult verify = Qvpack({"verify", "v.bin"});
    EXPECT_EQ(verify.status, problems ? 2 : 0);
    EXPECT_EQ(verify.err, "");
    // Tested and total are the same number here, even for f0_nozip and f0_bad: an archive counts
    // as tested once it was examined, whether or not it passed.
    EXPECT_EQ(verify.out, verifyOut + VerifySummary("v.bin", verdict, c.members.size(), qvtest::FileSize(tmp / "v.bin"),
                                                    1, archives, archives, c.setupIn));
  }
}

// Uses a member that the checked mode refuses, and expects "not checked" where the summary
// otherwise names the archive with setup.
TEST_F(SetCheckTest, NoCheckPacksABrokenSet) {
  WriteFile(tmp / "in/f0_nozip", qvtest::Pattern(3000));
  RunResult r = Qvpack({"big", "--image", "image", "-o", "out.bin", "--no-check", "in/f0_nozip"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "qvpack big: wrote 'out.bin': 1 member, " + Plural(qvtest::FileSize(tmp / "out.bin"), "byte") +
                       " in 1 volume, not checked\n");
}

// --- verify on installers damaged after packing ---------------------------------

const std::vector<std::string> kGoodSet = {"f0_001", "f0_002", "f0_003"};

TEST_F(SetCheckTest, VerifyFindsAFlippedByteInsideTheInstaller) {
  PackUnchecked("inst.bin", kGoodSet);
  RunResult good = Qvpack({"verify", "inst.bin"});
  EXPECT_EQ(good.status, 0);
  int64_t size = qvtest::FileSize(tmp / "inst.bin");
  EXPECT_EQ(good.out, VerifySummary("inst.bin", "no problems", 3, size, 1, 3, 3, "f0_002"));
  EXPECT_EQ(good.err, "");

  std::string packed = ReadFile(tmp / "inst.bin");
  // Searches from the end because f0_003 is the last member. The byte is swapped in place, so the
  // size taken above still holds for the second summary.
  packed[packed.rfind("Read me.")] = 'r';
  WriteFile(tmp / "inst.bin", packed);
  RunResult bad = Qvpack({"verify", "inst.bin"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "qvpack verify: member 'f0_003' fails the engine's test: result 103, an entry's crc does not "
                     "match (engine: README.txt : " + BadCrc("read me.\n", kReadMe) + ")\n" +
                     VerifySummary("inst.bin", "1 problem", 3, size, 1, 3, 3, "f0_002"));
  EXPECT_EQ(bad.err, "");
}

// The members' places in the installer, from qvpack list.
std::map<std::string, std::pair<uint64_t, uint64_t>> Places(const std::string& listing) {
  // Maps each name to its first byte and the byte after its last, counted from the start of the
  // installer. The listing gives offsets relative to the data start: with a data start of 1000, a
  // member at offset 50 of size 20 becomes 1050 to 1070.
  std::map<std::string, std::pair<uint64_t, uint64_t>> places;
  uint64_t dataStart = 0;
  size_t at = listing.find("data start: ");
  // 12 is the length of "data start: ".
  if (at != std::string::npos) dataStart = std::stoull(listing.substr(at + 12));
  for (at = listing.find("member: "); at != std::string::npos; at = listing.find("member: ", at + 1)) {
    unsigned long long offset = 0, size = 0;
    char name[256] = "";
    // The width 255 leaves room for the terminator in name. Reading stops at white space, so this
    // suits only member names without spaces.
    sscanf(listing.c_str() + at, "member: %llu %llu %255s", &offset, &size, name);
    places[name] = {dataStart + offset, dataStart + offset + size};
  }
  return places;
}

TEST_F(SetCheckTest, VerifyFindsACopyCutToHalf) {
  // Large so that the middle of the installer falls inside it, with two members before it and one
  // after.
  Zip("f0_big", {Stored("data.bin", qvtest::Pattern(300000, 7))});
  PackUnchecked("inst.bin", {"f0_001", "f0_002", "f0_big", "f0_003"});
  std::string packed = ReadFile(tmp / "inst.bin");
  auto places = Places(Qvpack({"list", "inst.bin"}).out);
  // Half-way lies inside f0_big: the members before it are still tested.
  size_t half = packed.size() / 2;
  // The image's size is not fixed, so the layout is checked before use. A name absent from the
  // listing would read as 0 to 0 and fail the second assertion.
  ASSERT_GT(half, places["f0_big"].first);
  ASSERT_LT(half, places["f0_big"].second);
  WriteFile(tmp / "cut.bin", packed.substr(0, half));
  RunResult r = Qvpack({"verify", "cut.bin"});
  EXPECT_EQ(r.status, 2);
  // The cut is one problem, not one for each lost member. f0_big is incomplete and f0_003 is gone,
  // so 2 of 4 are tested, and the summary still gives the full size.
  EXPECT_EQ(r.out, "qvpack verify: 'cut.bin' is cut short: " + std::to_string(half) + " of " +
                       std::to_string(packed.size()) + " bytes\n" +
                       VerifySummary("cut.bin", "1 problem", 4, packed.size(), 1, 2, 4, "f0_002"));
  EXPECT_EQ(r.err, "");

  // Cut inside the last member.
  size_t inLast = places["f0_003"].first + 10;
  WriteFile(tmp / "cut.bin", packed.substr(0, inLast));
  r = Qvpack({"verify", "cut.bin"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "qvpack verify: 'cut.bin' is cut short: " + std::to_string(inLast) + " of " +
                       std::to_string(packed.size()) + " bytes\n" +
                       VerifySummary("cut.bin", "1 problem", 4, packed.size(), 1, 3, 4, "f0_002"));

  // Cut before the end of the directory: nothing is left to check.
  size_t dirAt = ReadFile(kProbe).size();
  for (size_t cut : {dirAt + 2, dirAt + 12}) {
    WriteFile(tmp / "cut.bin", packed.substr(0, cut));
    r = Qvpack({"verify", "cut.bin"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "qvpack verify: 'cut.bin' is cut short: its " + std::to_string(cut) +
                         " bytes end before the end of its directory at offset " + std::to_string(dirAt) + "\n");
  }
}

class SplitSetTest : public SetCheckTest {
 protected:
  void SetUp() override {
    SetCheckTest::SetUp();
    // Four volumes whatever the size of the image: f0_big starts in volume
    // 0, after the image, the directory and the first two members, and runs
    // through volumes 1 and 2 into volume 3, which holds f0_003 whole.
    Zip("f0_big", {Stored("data.bin", "")});
    // A trial pack with an empty data.bin, made only to learn where f0_big starts. That place
    // depends on the image, the directory and the two members before it, not on f0_big's own
    // contents.
    PackUnchecked("probe.bin", set);
    uint64_t bigAt = Places(Qvpack({"list", "probe.bin"}).out)["f0_big"].first;
    // Data of three times bigAt puts f0_003 at a little over 4 * bigAt, and a third of that is
    // more than bigAt. With bigAt 30000 and 120 bytes of ZIP overhead, f0_003 starts at 120120 and
    // a volume has 40040 bytes.
    Zip("f0_big", {Stored("data.bin", qvtest::Pattern(3 * bigAt, 7))});
    PackUnchecked("probe.bin", set);
    places = Places(Qvpack({"list", "probe.bin"}).out);
    total = static_cast<uint64_t>(qvtest::FileSize(tmp / "probe.bin"));
    // The division rounds down, so f0_003 starts 0 to 2 bytes into volume 3; rounding up could
    // leave its first bytes in volume 2.
    volume = places["f0_003"].first / 3;
    ASSERT_LT(places["f0_big"].first, volume);
    PackUnchecked("set.bin", set, {"--volume-size", std::to_string(volume)});
    // Volumes are numbered from 000, so having 003 and not 004 means exactly four, with f0_003
    // ending inside the last.
    ASSERT_TRUE(Exists(tmp / "set-003.bin"));
    ASSERT_FALSE(Exists(tmp / "set-004.bin"));
  }

  // The order matters: f0_big must follow the two small members and come right before f0_003 for
  // the volume arithmetic in SetUp to hold.
  const std::vector<std::string> set = {"f0_001", "f0_002", "f0_big", "f0_003"};
  // Offsets in the unsplit probe.bin. Dividing one by volume gives the number of the volume it
  // falls in.
  std::map<std::string, std::pair<uint64_t, uint64_t>> places;
  uint64_t total = 0, volume = 0;
};

// Given the first volume, verify finds the other three itself, and reports the size of the unsplit
// installer.
TEST_F(SplitSetTest, VerifyPassesTheWholeSet) {
  RunResult r = Qvpack({"verify", "set-000.bin"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, VerifySummary("set-000.bin", "no problems", 4, total, 4, 4, 4, "f0_002"));
  EXPECT_EQ(r.err, "");
}

TEST_F(SplitSetTest, VerifyNamesMissingAndShortVolumes) {
  // Volume 1 missing: f0_big is not tested; the others are.
  std::string one = ReadFile(tmp / "set-001.bin");
  unlink((tmp / "set-001.bin").c_str());
  RunResult r = Qvpack({"verify", "set-000.bin"});
  EXPECT_EQ(r.status, 2);
  // f0_003 lies wholly in volume 3, so a gap in volume 1 costs f0_big alone.
  EXPECT_EQ(r.out, "qvpack verify: 'set-001.bin' is missing\n" +
                       VerifySummary("set-000.bin", "1 problem", 4, total, 4, 3, 4, "f0_002"));
  EXPECT_EQ(r.err, "");

  // Volume 1 short, and the last volume short inside f0_003.
  WriteFile(tmp / "set-001.bin", one.substr(0, 100));
  std::string last = ReadFile(tmp / "set-003.bin");
  // f0_003's start within volume 3 plus five bytes, so 5 to 7 bytes of the volume are kept and the
  // member is cut just after it begins.
  uint64_t keep = places["f0_003"].first + 5 - 3 * volume;
  WriteFile(tmp / "set-003.bin", last.substr(0, keep));
  r = Qvpack({"verify", "set-000.bin"});
  EXPECT_EQ(r.status, 2);
  // Each damaged volume is a problem of its own. f0_big and f0_003 both lose data, which leaves 2
  // of 4 tested.
  EXPECT_EQ(r.out, "qvpack verify: 'set-001.bin' is cut short: 100 of " + std::to_string(volume) + " bytes\n" +
                       "qvpack verify: 'set-003.bin' is cut short: " + std::to_string(keep) + " of " +
                       std::to_string(last.size()) + " bytes\n" +
                       VerifySummary("set-000.bin", "2 problems", 4, total, 4, 2, 4, "f0_002"));

  // A middle volume longer than the first: the launcher reads only its
  // first bytes, so the members still test whole.
  WriteFile(tmp / "set-001.bin", one + "tail");
  // The last volume has to be whole again too, so that the four extra bytes in volume 1 are the
  // only thing left to report.
  WriteFile(tmp / "set-003.bin", last);
  r = Qvpack({"verify", "set-000.bin"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "qvpack verify: warning: 'set-001.bin' has " + std::to_string(volume + 4) +
                       " bytes, more than the first volume's " + std::to_string(volume) +
                       ": the launcher reads only its first " + std::to_string(volume) + "\n" +
                       VerifySummary("set-000.bin", "no problems, 1 warning", 4, total, 4, 4, 4, "f0_002"));
}

// Directories that qvpack never writes, made by editing a packed one.
TEST_F(SetCheckTest, VerifyFindsDirectoriesTheLauncherCannotUse) {
  Zip("f0_abc", {Stored("x", "x")});
  Zip("f0_xyz", {Stored("y", "y")});
  struct Case {
    const char* what;
    // Both have the same length, so the rewrite moves nothing else in the directory.
    std::string from, to;  // a name in the directory, rewritten in place
    std::string line;
    // The name with a slash still counts as an archive but is not tested, giving 3 of 4. The
    // second f0_ABC is left out of both counts, giving 3 of 3, though the member total stays 4.
    size_t tested, archives;
  } cases[] = {
      {"a name with a slash", "f0_abc", "f0_/bc",
       "member name 'f0_/bc' is not a plain file name: the launcher cannot copy it out", 3, 4},
      {"two names the same but for case", "f0_xyz", "f0_ABC",
       "two members are named 'f0_ABC' ignoring case: the launcher only ever reads the first", 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PackUnchecked("inst.bin", {"f0_001", "f0_002", "f0_abc", "f0_xyz"});
    std::string packed = ReadFile(tmp / "inst.bin");
    // The added zero byte matches the terminated name in the directory, which stands ahead of the
    // members' data.
    size_t at = packed.find(c.from + '\0');
    ASSERT_NE(at, std::string::npos);
    packed.replace(at, c.to.size(), c.to);
    WriteFile(tmp / "inst.bin", packed);
    RunResult r = Qvpack({"verify", "inst.bin"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "qvpack verify: " + c.line + "\n" +
                         VerifySummary("inst.bin", "1 problem", 4, packed.size(), 1, c.tested, c.archives, "f0_002"));
  }

  // A member whose size runs past the end of the file; the last entry still
  // ends where the file does.
  PackUnchecked("inst.bin", {"f0_001", "f0_002"});
  std::string packed = ReadFile(tmp / "inst.bin");
  size_t name = packed.find(std::string("f0_001") + '\0');
  ASSERT_NE(name, std::string::npos);
  // The four bytes before the name hold the member's size. The explicit length keeps the final
  // zero byte, which a plain C string would drop.
  packed.replace(name - 4, 4, std::string("\xff\xff\x0f\x00", 4));
  WriteFile(tmp / "inst.bin", packed);
  RunResult r = Qvpack({"verify", "inst.bin"});
  EXPECT_EQ(r.status, 2);
  // f0_002 is untouched and still tested, so 1 of 2. The file is not called cut short, because its
  // last entry still ends where the file does.
  EXPECT_EQ(r.out, "qvpack verify: member 'f0_001' runs past the end of 'inst.bin'\n" +
                       VerifySummary("inst.bin", "1 problem", 2, packed.size(), 1, 1, 2, "f0_002"));
}

TEST_F(SetCheckTest, VerifyRefusals) {
  // None of these inputs gets as far as a member: the bare image has a marker without a directory,
  // this file has no marker, and the third does not exist.
  WriteFile(tmp / "plain", qvtest::Pattern(5000));
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"verify", "image"}, "qvpack verify: the marker of 'image' holds no directory offset (an unpacked image?)\n"},
      {{"verify", "plain"}, "qvpack verify: no marker in 'plain'\n"},
      {{"verify", "absent"}, "qvpack verify: cannot open 'absent': No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    RunResult r = Qvpack(c.args);
    // The status is 2 as for an installer with problems; the empty stdout and the message on
    // stderr tell a refusal apart.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  RunResult usage = Qvpack({"verify"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.out, "");
  // Checks only the first line of the usage text; the help test below then compares the whole of
  // it.
  EXPECT_EQ(usage.err.rfind("usage: qvpack verify INSTALLER\n", 0), 0u);
  RunResult help = Qvpack({"verify", "-h"});
  EXPECT_EQ(help.status, 0);
  // The same text goes to stdout with status 0 when asked for, and to stderr with status 2 when
  // the argument is missing.
  EXPECT_EQ(help.out, usage.err);
}

// The copies verify tests go into a directory of their own under TMPDIR,
// which is gone afterwards, whatever the outcome.
TEST_F(SetCheckTest, VerifyLeavesNothingInTheTemporaryDirectory) {
  PackUnchecked("inst.bin", kGoodSet);
  qvtest::MakeDir(tmp / "t");
  std::vector<std::string> args = {kQvpack, "verify", "inst.bin"};
  // The / binds before the +, so this joins "TMPDIR=" and the full path of t.
  RunResult r = RunProgram(args, tmp.path, {"TMPDIR=" + tmp / "t"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(qvtest::ListDir(tmp / "t"), std::vector<std::string>{});
  // A TMPDIR that does not exist must make verify fail. This also shows that the variable is
  // really used, without which the empty listing above would prove nothing.
  RunResult bad = RunProgram(args, tmp.path, {"TMPDIR=" + tmp / "none"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "qvpack verify: cannot create a directory under '" + tmp / "none" +
                         "': No such file or directory\n");
}

}  // namespace
