// Catches faults in the packaging tool, run as a program in a temporary
// directory: ZIP archives that lose names, modes, times or links, or store
// what should be deflated; installers whose marker, directory, data or
// volumes the launcher's container cannot read back; and refusals that do not
// say why or leave a broken output behind.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <filesystem>

#include "tests/container/test_util.h"

namespace {

using namespace qvtest;

const std::string kQvpack = QVPACK_PATH;
const std::string kProbe = PROBE_PATH;
const std::string kPython = "/usr/bin/python3";
const std::string kKey = std::string("BIGF") + "ILE:";
const char kMissing[] =
    "\n\nerror: One or more files are missing! Please ensure that all necessary files are present.\n\n";
// 2021-03-04 05:06:08 UTC; 07:06:08 in the zone "QVT-2".
constexpr time_t kStamp = 1614834368;

void SetTime(const std::string& path) {
  struct timespec ts[2] = {{kStamp, 0}, {kStamp, 0}};
  utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

class QvpackTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(tmp.path.empty()); }

  RunResult Qvpack(std::vector<std::string> args) {
    args.insert(args.begin(), kQvpack);
    return RunProgram(args, tmp.path, {"TZ=QVT-2"});
  }

  // Lists a ZIP archive with Python's zipfile: name, mode, time, method,
  // host, size, and whether the data equals the file it came from.
  RunResult PyList(const std::string& zip, const std::string& base) {
    if (!Exists(kPython)) return {};
    WriteFile(tmp / "check.py",
              "import os, sys, zipfile\n"
              "z = zipfile.ZipFile(sys.argv[1])\n"
              "for i in z.infolist():\n"
              "    mode = i.external_attr >> 16\n"
              "    data = z.read(i.filename)\n"
              "    src = os.path.join(sys.argv[2], i.filename)\n"
              "    if os.path.islink(src): same = data == os.readlink(src).encode()\n"
              "    elif os.path.isdir(src): same = data == b''\n"
              "    else: same = data == open(src, 'rb').read()\n"
              "    print(i.filename, oct(mode), i.date_time, i.compress_type, i.create_system, i.file_size, same)\n"
              "print(z.testzip())\n");
    return RunProgram({kPython, "check.py", zip, base}, tmp.path);
  }

  // src/ with a file, a directory holding a link and a larger file, and an
  // empty file, all stamped with kStamp.
  void MakeTree() {
    std::string src = tmp / "src";
    mkdir(src.c_str(), 0755);
    mkdir((src + "/a").c_str(), 0750);
    WriteFile(src + "/b.txt", "bee\n");
    chmod((src + "/b.txt").c_str(), 0741);
    WriteFile(src + "/a/z.bin", qvtest::Pattern(100000));
    chmod((src + "/a/z.bin").c_str(), 0644);
    symlink("../b.txt", (src + "/a/link").c_str());
    WriteFile(src + "/empty", "");
    chmod((src + "/empty").c_str(), 0600);
    for (const char* p : {"/b.txt", "/a/z.bin", "/a/link", "/empty", "/a"}) SetTime(src + p);
  }

  TempDir tmp;
};

// --- zip --------------------------------------------------------------------

TEST_F(QvpackTest, ZipKeepsNamesModesLocalTimesAndLinks) {
  if (!Exists(kPython)) GTEST_SKIP() << "python3 is needed to check the archive";
  MakeTree();
  RunResult c = Qvpack({"zip", "out.zip", "-C", "src", "b.txt", "a", "empty"});
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.out + c.err, "");
  RunResult l = PyList("out.zip", "src");
  EXPECT_EQ(l.out,
            "b.txt 0o100741 (2021, 3, 4, 7, 6, 8) 8 3 4 True\n"
            "a/ 0o40750 (2021, 3, 4, 7, 6, 8) 0 3 0 True\n"
            "a/link 0o120777 (2021, 3, 4, 7, 6, 8) 0 3 8 True\n"
            "a/z.bin 0o100644 (2021, 3, 4, 7, 6, 8) 8 3 100000 True\n"
            "empty 0o100600 (2021, 3, 4, 7, 6, 8) 8 3 0 True\n"
            "None\n");
  EXPECT_EQ(l.err, "");
}

TEST_F(QvpackTest, ZipStoresWithDashZeroAndWalksDotInSortedOrder) {
  if (!Exists(kPython)) GTEST_SKIP() << "python3 is needed to check the archive";
  MakeTree();
  RunResult c = Qvpack({"zip", "out.zip", "-0", "-C", "src", "."});
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(PyList("out.zip", "src").out,
            "a/ 0o40750 (2021, 3, 4, 7, 6, 8) 0 3 0 True\n"
            "a/link 0o120777 (2021, 3, 4, 7, 6, 8) 0 3 8 True\n"
            "a/z.bin 0o100644 (2021, 3, 4, 7, 6, 8) 0 3 100000 True\n"
            "b.txt 0o100741 (2021, 3, 4, 7, 6, 8) 0 3 4 True\n"
            "empty 0o100600 (2021, 3, 4, 7, 6, 8) 0 3 0 True\n"
            "None\n");
}

TEST_F(QvpackTest, ZipNamesAreRelativeToEachBase) {
  if (!Exists(kPython)) GTEST_SKIP() << "python3 is needed to check the archive";
  MakeTree();
  mkdir((tmp / "other").c_str(), 0755);
  WriteFile(tmp / "other/x", "x");
  SetTime(tmp / "other/x");
  chmod((tmp / "other/x").c_str(), 0644);
  RunResult c = Qvpack({"zip", "out.zip", "-0", "-C", "src", "./a/link", "-C", "other", "x"});
  ASSERT_EQ(c.status, 0) << c.err;
  // A base holding both, for the comparison.
  std::filesystem::create_directories(tmp / "both/a");
  symlink("../b.txt", (tmp / "both/a/link").c_str());
  WriteFile(tmp / "both/x", "x");
  EXPECT_EQ(PyList("out.zip", "both").out,
            "a/link 0o120777 (2021, 3, 4, 7, 6, 8) 0 3 8 True\n"
            "x 0o100644 (2021, 3, 4, 7, 6, 8) 0 3 1 True\n"
            "None\n");
}

TEST_F(QvpackTest, ZipRefusals) {
  MakeTree();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"zip", "out.zip", "/etc"}, "qvpack zip: PATH '/etc' is absolute; use -C DIR and a relative PATH\n"},
      {{"zip", "out.zip", "-C", "src", "../x"}, "qvpack zip: PATH '../x' leaves its base directory\n"},
      {{"zip", "out.zip", "a/../.."}, "qvpack zip: PATH 'a/../..' leaves its base directory\n"},
      {{"zip", "out.zip", "-C", "src", "nope"}, "qvpack zip: cannot read 'src/nope': No such file or directory\n"},
      {{"zip", "out.zip", "-x", "src"}, "qvpack zip: unknown option '-x'\n"},
      {{"zip", "out.zip", "-C"}, "qvpack zip: -C needs a directory\n"},
      {{"zip", "out.zip"}, "qvpack zip: no PATH given\n"},
      {{"zip", "-C", "src", "out.zip", "b.txt"},
       "qvpack zip: give OUT.zip first, then the options and PATHs ('-C' stands first)\n"},
      {{"zip", "-9", "out.zip", "src"}, "qvpack zip: give OUT.zip first, then the options and PATHs ('-9' stands first)\n"},
      {{"zip", "out.zip", "b.txt", "-C", "src"},
       "qvpack zip: -C src is followed by no PATH; -C applies to the PATHs after it\n"},
      {{"zip", "out.zip", "-10", "src"}, "qvpack zip: unknown option '-10'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    RunResult r = Qvpack(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(Exists(tmp / "out.zip"));
    EXPECT_FALSE(Exists(tmp / "-C"));
    EXPECT_FALSE(Exists(tmp / "-9"));
  }
}

// --- big and list -----------------------------------------------------------

struct Packed {
  std::string image;  // the unpacked probe
  size_t markerAt;
  std::vector<std::pair<std::string, std::string>> members;  // name, data
  size_t dataStart;
};

class BigTest : public QvpackTest {
 protected:
  void SetUp() override {
    QvpackTest::SetUp();
    p.image = ReadFile(kProbe);
    p.markerAt = p.image.find(kKey);
    ASSERT_NE(p.markerAt, std::string::npos);
    WriteFile(tmp / "image", p.image);
    p.members = {{"setup", "#!/bin/sh\nexit 0\n"}, {"f0_001", qvtest::Pattern(70000, 3)}, {"empty", ""},
                 {"patch.inf", "list\n"}};
    p.dataStart = p.image.size() + 8;
    mkdir((tmp / "in").c_str(), 0755);
    for (const auto& [name, data] : p.members) {
      WriteFile(tmp / ("in/" + name), data);
      p.dataStart += 8 + name.size() + 1;
    }
  }

  // The layout tests pack a set of plain files (no ZIP archive among them),
  // so the set's checks are off.
  std::vector<std::string> BigArgs(const std::string& out, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"big", "--image", "image", "-o", out, "--no-check"};
    args.insert(args.end(), extra.begin(), extra.end());
    for (const auto& m : p.members) args.push_back("in/" + m.first);
    return args;
  }

  std::string ExpectedList(unsigned volumes) {
    std::string s = "marker offset: " + std::to_string(p.markerAt) + "\ndirectory offset: " +
                    std::to_string(p.image.size()) + "\ndata start: " + std::to_string(p.dataStart) +
                    "\nvolumes: " + std::to_string(volumes) + "\nmembers: " + std::to_string(p.members.size()) + "\n";
    size_t offset = 0;
    for (const auto& [name, data] : p.members) {
      s += "member: " + std::to_string(offset) + " " + std::to_string(data.size()) + " " + name + "\n";
      offset += data.size();
    }
    return s;
  }

  // Runs a packed installer as the launcher would: it opens its own file and
  // extracts every member into a fresh directory.
  RunResult Extract(const std::string& installer, const std::string& into) {
    chmod(installer.c_str(), 0755);
    mkdir(into.c_str(), 0755);
    return RunProgram({installer, installer}, into);
  }

  void ExpectMembersIn(const std::string& d) {
    for (const auto& [name, data] : p.members) EXPECT_EQ(ReadFile(d + "/" + name), data) << name;
    struct stat st;
    ASSERT_EQ(stat((d + "/setup").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0775u);
  }

  Packed p;
};

mode_t CurrentUmask() {
  mode_t m = umask(022);
  umask(m);
  return m;
}

TEST_F(BigTest, ProbeImageCarriesTheKeyOnceAndReadsZeroUnpacked) {
  EXPECT_EQ(Count(p.image, kKey), 1u);
  EXPECT_EQ(p.image.substr(p.markerAt, 24), kKey + "patchpatchpatch" + '\0');
  RunResult c = RunProgram({kProbe}, tmp.path);
  EXPECT_EQ(c.status, 0);
  EXPECT_EQ(c.out, "0\n");
}

TEST(LauncherImage, CarriesTheKeyOnlyInItsUnwrittenMarker) {
#ifdef LAUNCHER_IMAGE
  std::string image = ReadFile(LAUNCHER_IMAGE);
  ASSERT_FALSE(image.empty());
  ASSERT_EQ(Count(image, kKey), 1u);
  EXPECT_EQ(image.substr(image.find(kKey), 24), kKey + "patchpatchpatch" + '\0');
#else
  GTEST_SKIP() << "the launcher target is not part of this build";
#endif
}

TEST_F(BigTest, PackListAndExtractRoundTrip) {
  RunResult c = Qvpack(BigArgs("inst.bin"));
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.out, "qvpack big: wrote 'inst.bin': 4 members, " + std::to_string(p.dataStart + 70000 + 17 + 5) +
                       " bytes in 1 volume, not checked\n");
  EXPECT_EQ(c.err, "");
  std::string packed = ReadFile(tmp / "inst.bin");
  std::string d = std::to_string(p.image.size());
  EXPECT_EQ(packed.substr(p.markerAt, 24), kKey + d + '\0' + std::string("patchpatchpatch").substr(d.size() + 1) + '\0');
  EXPECT_EQ(packed.substr(p.image.size(), 8), std::string("\1\0\0\0\4\0\0\0", 8));

  RunResult l = Qvpack({"list", "inst.bin"});
  EXPECT_EQ(l.status, 0);
  EXPECT_EQ(l.out, ExpectedList(1));
  EXPECT_EQ(l.err, "");

  // The installer is started by the user as it comes out of the tool.
  struct stat st;
  ASSERT_EQ(stat((tmp / "inst.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0111 & ~CurrentUmask());
  RunResult n = RunProgram({tmp / "inst.bin"}, tmp.path);
  EXPECT_EQ(n.out, d + "\n");

  RunResult x = Extract(tmp / "inst.bin", tmp / "out");
  EXPECT_EQ(x.status, 0) << x.err;
  EXPECT_EQ(x.out + x.err, "");
  ExpectMembersIn(tmp / "out");
}

TEST_F(BigTest, VolumesAreReadBackAcrossTheirBoundaries) {
  // f0_001 starts in volume 0 and runs through volume 1 into volume 2.
  const size_t volumeSize = p.dataStart + 30000;
  p.members[1].second = qvtest::Pattern(2 * volumeSize, 4);
  WriteFile(tmp / "in/f0_001", p.members[1].second);
  RunResult c = Qvpack(BigArgs("set.bin", {"--volume-size", std::to_string(volumeSize)}));
  ASSERT_EQ(c.status, 0) << c.err;
  size_t total = p.dataStart;
  for (const auto& m : p.members) total += m.second.size();
  size_t volumes = (total + volumeSize - 1) / volumeSize;
  ASSERT_EQ(volumes, 3u);
  EXPECT_EQ(c.out, "qvpack big: wrote 'set-000.bin' to 'set-002.bin': 4 members, " + std::to_string(total) +
                       " bytes in 3 volumes, not checked\n");
  for (size_t k = 0; k < volumes; ++k) {
    std::string name = tmp / ("set-00" + std::to_string(k) + ".bin");
    EXPECT_EQ(ReadFile(name).size(), k + 1 < volumes ? volumeSize : total - k * volumeSize) << name;
  }
  EXPECT_FALSE(Exists(tmp / "set.bin"));
  struct stat st;
  ASSERT_EQ(stat((tmp / "set-001.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0u) << "only the first volume is a program";
  EXPECT_FALSE(Exists(tmp / "set-003.bin"));

  RunResult l = Qvpack({"list", "set-000.bin"});
  EXPECT_EQ(l.out, ExpectedList(3));

  RunResult x = Extract(tmp / "set-000.bin", tmp / "out");
  EXPECT_EQ(x.status, 0) << x.err;
  ExpectMembersIn(tmp / "out");

  unlink((tmp / "set-002.bin").c_str());
  RunResult m = Extract(tmp / "set-000.bin", tmp / "out2");
  EXPECT_EQ(m.status, 255);
  EXPECT_EQ(m.out, "");
  EXPECT_EQ(m.err, "\nfile not found '" + tmp.path + "/set-002.bin'" + kMissing);
}

TEST_F(BigTest, OneVolumeKeepsTheVolumeName) {
  RunResult c = Qvpack(BigArgs("one", {"--volume-size", "100000000"}));
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(Qvpack({"list", "one-000.bin"}).out, ExpectedList(1));
  RunResult x = Extract(tmp / "one-000.bin", tmp / "out");
  EXPECT_EQ(x.status, 0) << x.err;
  ExpectMembersIn(tmp / "out");
}

TEST_F(BigTest, RealWorldArchivesSurviveASplitInstaller) {
  const std::string corpus = QV_CORPUS_DIR;
  if (!std::filesystem::is_directory(corpus)) GTEST_SKIP() << "no corpus folder at " << corpus;
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(corpus))
    if (e.is_regular_file()) files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  std::vector<std::string> args = {"big", "--image", "image", "-o", "real.bin", "--no-check", "--volume-size",
                                   std::to_string(p.image.size() + 200000)};
  args.insert(args.end(), files.begin(), files.end());
  args.push_back("in/setup");
  RunResult c = Qvpack(args);
  ASSERT_EQ(c.status, 0) << c.err;
  ASSERT_TRUE(Exists(tmp / "real-002.bin"));  // the corpus fills several volumes
  RunResult x = Extract(tmp / "real-000.bin", tmp / "out");
  EXPECT_EQ(x.status, 0) << x.err;
  for (const std::string& f : files) {
    std::string name = std::filesystem::path(f).filename().string();
    EXPECT_EQ(ReadFile(tmp / ("out/" + name)), ReadFile(f)) << name;
  }
}

TEST_F(BigTest, CutShortInstallerIsReported) {
  ASSERT_EQ(Qvpack(BigArgs("inst.bin")).status, 0);
  std::string packed = ReadFile(tmp / "inst.bin");
  WriteFile(tmp / "inst.bin", packed.substr(0, packed.size() - 100));
  RunResult x = Extract(tmp / "inst.bin", tmp / "out");
  EXPECT_EQ(x.status, 255);
  EXPECT_EQ(x.err, "\nfile not found '" + tmp.path + "/inst.bin-000.bin'" + "\nfile not found '" + tmp.path +
                       "/inst.bin-001.bin'" + "\nthe installer file '" + tmp.path + "/inst.bin" +
                       "' is shorter than its directory says (cut short?)" + kMissing);
}

TEST_F(BigTest, Refusals) {
  ASSERT_EQ(Qvpack(BigArgs("packed.bin")).status, 0);
  WriteFile(tmp / "plain", qvtest::Pattern(5000));
  std::string longName(255, 'n');
  WriteFile(tmp / longName, "x");
  WriteFile(tmp / "SETUP", "x");
  // The placeholder's key ends 3 bytes before the first chunk boundary: no
  // room there for "40000" and its NUL, which the launcher reads from that
  // chunk alone.
  std::string edge = qvtest::Pattern(40000);
  edge.replace(32000 - 3 - 8, 24, kKey + "patchpatchpatch" + '\0');
  WriteFile(tmp / "edge", edge);
  std::string noMarker = "has no unwritten marker (" + kKey + "patchpatchpatch); give an unpacked launcher image\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"big", "--image", "packed.bin", "-o", "out.bin", "in/setup"}, "qvpack big: image 'packed.bin' " + noMarker},
      {{"big", "--image", "plain", "-o", "out.bin", "in/setup"}, "qvpack big: image 'plain' " + noMarker},
      {{"big", "--image", "edge", "-o", "out.bin", "in/setup"},
       "qvpack big: the marker of image 'edge' ends too close to a 32000-byte boundary for the launcher to read "
       "the offset\n"},
      {{"big", "--image", "image", "-o", "out.bin", longName},
       "qvpack big: member name '" + longName + "' is longer than 254 characters or not a file name\n"},
      {{"big", "--image", "image", "-o", "out.bin", "--volume-size", std::to_string(p.image.size() + 8 + 14 - 1),
        "in/setup"},
       "qvpack big: volume size " + std::to_string(p.image.size() + 21) +
           " cannot hold the image and the directory (" + std::to_string(p.image.size() + 22) + " bytes)\n"},
      {{"big", "--image", "image", "-o", "out.bin", "--volume-size", "0", "in/setup"},
       "qvpack big: volume size '0' is not a number of bytes from 1 to 4294967295\n"},
      {{"big", "--image", "image", "-o", "out.bin", "in/setup", "SETUP"},
       "qvpack big: two members are named 'SETUP' (names are compared ignoring case)\n"},
      {{"big", "--image", "image", "-o", "out.bin", "in/none"}, "qvpack big: member 'in/none' is not a readable file\n"},
      {{"big", "--image", "image", "-o", "out.bin", "--bogus", "in/setup"}, "qvpack big: unknown option '--bogus'\n"},
      {{"big", "--image", "image", "-o", "in/setup", "in/setup"}, "qvpack big: output 'in/setup' is one of the members\n"},
      {{"big", "--image", "image", "-o", "./image", "in/setup"}, "qvpack big: output './image' is the launcher image\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    RunResult r = Qvpack(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(Exists(tmp / "out.bin"));
    EXPECT_FALSE(Exists(tmp / "out-000.bin"));
  }
  EXPECT_EQ(ReadFile(tmp / "in/setup"), p.members[0].second);
  EXPECT_EQ(ReadFile(tmp / "image"), p.image);
  RunResult usage = Qvpack({"big", "--image", "image", "in/setup"});  // no -o
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.err.rfind("usage: qvpack big ", 0), 0u);
}

TEST_F(BigTest, ListRefusals) {
  WriteFile(tmp / "plain", qvtest::Pattern(5000));
  // A written marker, and a directory that ends inside its count.
  std::string cut = p.image;
  std::string d = std::to_string(p.image.size());
  cut.replace(p.markerAt + 8, d.size() + 1, d + '\0');
  WriteFile(tmp / "cut", cut + std::string("\1\0\0\0\3\0", 6));
  struct Case {
    std::string file, err;
  } cases[] = {
      {"image", "qvpack list: the marker of 'image' holds no directory offset (an unpacked image?)\n"},
      {"plain", "qvpack list: no marker in 'plain'\n"},
      {"cut", "qvpack list: the directory at offset " + std::to_string(p.image.size()) + " lies past the end of the file\n"},
      {"absent", "qvpack list: cannot open 'absent': No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    RunResult r = Qvpack({"list", c.file});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(QvpackTest, HelpAndUsage) {
  RunResult none = Qvpack({});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.out, "");
  RunResult help = Qvpack({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.out, none.err);
  EXPECT_EQ(help.out.rfind("usage: qvpack MODE", 0), 0u);
  for (const char* mode : {"zip", "big", "list", "verify"}) {
    RunResult h = Qvpack({mode, "-h"});
    EXPECT_EQ(h.status, 0) << mode;
    EXPECT_EQ(h.out.rfind(std::string("usage: qvpack ") + mode + " ", 0), 0u) << mode;
  }
  RunResult version = Qvpack({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "qvpack " QV_PROJECT_VERSION "\n");  // from the project() line
  EXPECT_EQ(version.err, "");
  RunResult bad = Qvpack({"pack"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "qvpack: unknown mode 'pack'\n" + help.out);
}

}  // namespace
