// Whole launcher runs in patch mode, in temporary directories: the built
// launcher finds a fake installation (through -patch PATH, -patch:PATH, or
// HOME/.qversionrc with the staged runtime library or the launcher's own
// URL decoding), copies the listed files into the staging directory and
// hands the font path and the patch-run zebrc to the demo setup program.
// Catches: files from the wrong directory or under the wrong name, staged
// files overwritten, copies without mode 0700 or the source's times, the
// wrong zebrc line, KOR_FONTPATH_PRIVATE missing or wrong, failure messages
// that differ by a byte, an exit status other than 255 on failure, and a
// runtime library that is not used when staged (or not reported when it
// cannot be loaded).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "patch_test_support.h"
#include "tests/launcher/harness.h"

namespace {

using qvtest::GlibcLine;
using qvtest::InstallSet;
using qvtest::RunResult;
using qvtest::ZipMember;

constexpr char kKorName[] = "libkor.so.3.1.0";
constexpr char kFakeKor[] = "runtime library stand-in\n";  // not a loadable library
constexpr char kPatchZebrc[] = "[bootstrap]\nZEB_TYPES = types.rdb\nZEB_SERVICES = services.rdb";
constexpr char kPlainZebrc[] = "[bootstrap]\nZEB_TYPES = types.rdb\nZEB_SERVICES = setup_services.rdb";
constexpr time_t kProductTime = 1234567890;

off_t SizeOf(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 ? status.st_size : -1;
}

std::string Bytes(off_t size) { return std::to_string(size) + " bytes"; }

class PatchRun : public ::testing::Test {
 protected:
  InstallSet set;
  std::string home, product, resp;
  std::vector<std::string> archives;
  std::vector<std::pair<std::string, std::string>> staged;  // name, what the setup program says

  void SetUp() override {
    set = qvtest::MakeInstallSet();
    home = set.root + "/home";
    product = set.root + "/q61";
    resp = set.root + "/resp.txt";
    qvtest::MakeDir(home);
    qvtest::WriteFile(resp, "");
    MakeProduct(product);
  }
  void TearDown() override { qvtest::RemoveTree(set.root); }

  // A fake installation: program files, a font folder and an instdb.ins
  // without SourcePath. The program files carry a fixed modification time.
  void MakeProduct(const std::string& dir) {
    MakeDirs(dir + "/program/fonts");
    MakeDirs(dir + "/program/share");
    MakeDirs(dir + "/share/fonts/truetype");
    qvtest::WriteFile(dir + "/share/fonts/truetype/font.ttf", "font\n");
    qvtest::WriteFile(dir + "/instdb.ins", "[Installation]\nEnd\n");
    const std::pair<const char*, const char*> files[] = {
        {"libfoo.so", "foo library\n"}, {"fonts/a.ttf", "font a\n"}, {"fonts/b.ttf", "font b!\n"},
        {"fonts/c.pfb", "type 1\n"},    {"share/x.dat", "x data\n"}, {"kept.dat", "from the product\n"}};
    for (const auto& file : files) {
      qvtest::WriteFile(dir + "/program/" + file.first, file.second, 0644);
      SetTimes(dir + "/program/" + file.first, kProductTime, kProductTime);
    }
  }

  // The set's archives: the runtime library (real or a plain file), a
  // support library, the demo setup program, and a product archive that
  // also brings 'kept.dat', which the patch list names as well.
  void MakeArchives(const std::string& kor) {
    const std::string& dir = set.inst;
    archives = {dir + "/f0_001", dir + "/f0_002", dir + "/f0_003", dir + "/f0_004"};
    qvtest::WriteZip(archives[0], {{kKorName, kor, true}});
    qvtest::WriteZip(archives[1], {{"libgcc_s.so.1", "support library stand-in\n"}});
    qvtest::WriteZip(archives[2], {{"setup", qvtest::ReadFile(DEMO_SETUP_BIN), true}});
    qvtest::WriteZip(archives[3], {{"README.txt", "Demo product.\n"}, {"kept.dat", "from the set\n"}});
    staged = {{"README.txt", Bytes(14)},
              {"kept.dat", Bytes(13)},
              {"libgcc_s.so.1", Bytes(25)},
              {"libkor.so.3", "-> " + set.Staging() + "/" + kKorName},
              {kKorName, Bytes(static_cast<off_t>(kor.size()))},
              {"setup", Bytes(SizeOf(DEMO_SETUP_BIN))},
              {"setup.ini", Bytes(0)},  // filled in by Expected
              {"zebrc", Bytes(61)}};
  }

  void PlainSet(const std::string& patch_list, const std::string& kor = "") {
    MakeArchives(kor.empty() ? qvtest::ReadFile(KOR_STANDIN_LIBRARY) : kor);
    qvtest::InstallPlainLauncher(set);
    qvtest::WriteFile(set.inst + "/patch.inf", patch_list);
    staged.push_back({"patch.inf", Bytes(static_cast<off_t>(patch_list.size()))});
  }

  void BigSet(const std::string& patch_list) {
    MakeArchives(qvtest::ReadFile(KOR_STANDIN_LIBRARY));
    std::string list = set.root + "/patch.inf";
    qvtest::WriteFile(list, patch_list);
    std::vector<std::string> members = archives;
    members.push_back(list);
    qvtest::InstallBigLauncher(set, members);
    staged.push_back({"patch.inf", Bytes(static_cast<off_t>(patch_list.size()))});
  }

  void Versions(const std::string& entries) {
    qvtest::WriteFile(home + "/.qversionrc", "[Versions]\n" + entries);
  }

  RunResult Run(const std::vector<std::string>& args) {
    return qvtest::RunLauncher(set, args, {"HOME=" + home});
  }

  std::string PlainIni() const { return "[source]\npath=" + set.inst + "\n"; }
  std::string BigIni() const {
    return "[source]\npath=" + set.Launcher() + "\nbig=1\noffset=" +
           std::to_string(SizeOf(SETUP_BIN)) + "\n";
  }

  // Everything the demo setup program prints for a run with these
  // arguments, font path, setup.ini and staged files.
  std::string Expected(const std::vector<std::string>& args, const std::string& font,
                       const std::string& ini, const std::string& zebrc) {
    std::string out = "setup: argv[0]=" + set.Launcher() + "\n";
    for (size_t i = 0; i < args.size(); ++i) {
      out += "setup: argv[" + std::to_string(i + 1) + "]=" + args[i] + "\n";
    }
    out += "setup: cwd=" + set.inst + "\nsetup: LD_LIBRARY_PATH=.\nsetup: KOR_PSPRINT=(unset)\n";
    out += "setup: KOR_FONTPATH_PRIVATE=" + font + "\n";
    out += "setup: staging=" + set.Staging() + "\n";
    out += "setup: --- setup.ini (" + std::to_string(ini.size()) + " bytes)\n" + ini +
           "\nsetup: --- end of setup.ini\n";
    out += "setup: --- zebrc (" + std::to_string(zebrc.size()) + " bytes)\n" + zebrc +
           "\nsetup: --- end of zebrc\n";
    auto files = staged;
    for (auto& file : files) {
      if (file.first == "setup.ini") file.second = Bytes(static_cast<off_t>(ini.size()));
      if (file.first == "zebrc") file.second = Bytes(static_cast<off_t>(zebrc.size()));
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) out += qvtest::StagedLine(file.first, file.second);
    return out;
  }

  void Stage(const std::string& name, off_t size) { staged.push_back({name, Bytes(size)}); }
  // What kListWithAllKinds copies from the product.
  void AddCopiedFiles() {
    Stage("libfoo.so", 12);
    Stage("x.dat", 7);
    Stage("a.ttf", 7);
    Stage("b.ttf", 8);
  }
};

// Standard output is the host check's line, the progress dots and then the
// setup program's report; the dots depend on the sizes, and so does the
// heading before them, which only a first report below 1 % shows (the demo
// setup program in the set is a ninth as large in a Release build);
// everything else is compared as it stands.
void ExpectOutput(const RunResult& r, const std::string& setup_report) {
  std::string head = GlibcLine();
  ASSERT_EQ(0u, r.out.find(head)) << r.out;
  const std::string heading = "\nInitializing installation program";
  if (r.out.compare(head.size(), heading.size(), heading) == 0) head += heading;
  size_t dots_end = r.out.find_first_not_of('.', head.size());
  if (dots_end == std::string::npos) dots_end = r.out.size();
  EXPECT_EQ(setup_report.empty() ? "" : "\n" + setup_report, r.out.substr(dots_end));
}

const char kListWithAllKinds[] =
    "Quorvane 6.1\nlibfoo.so\n\n  share/x.dat\r\nfonts/*.ttf\nkept.dat\n";

TEST_F(PatchRun, PlainModeWithPatchOption) {
  PlainSet(kListWithAllKinds);
  AddCopiedFiles();
  std::vector<std::string> args = {"-r:" + resp, "-patch", product, "-dontdeletetemp"};
  RunResult r = Run(args);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(set.Staging() + " will not delete.", r.err);
  ExpectOutput(r, Expected(args, product + "/share/fonts/truetype", PlainIni(), kPatchZebrc));

  // The copies: mode 0700 and the product's modification time; the file
  // that pass 2 had already unpacked is the set's, not the product's.
  for (const char* name : {"libfoo.so", "x.dat", "a.ttf", "b.ttf"}) {
    std::string path = set.Staging() + "/" + name;
    struct stat status;
    ASSERT_EQ(0, stat(path.c_str(), &status)) << name;
    EXPECT_EQ(0700u, status.st_mode & 07777) << name;
    EXPECT_EQ(kProductTime, status.st_mtime) << name;
  }
  EXPECT_EQ("x data\n", qvtest::ReadFile(set.Staging() + "/x.dat"));
  EXPECT_EQ("from the set\n", qvtest::ReadFile(set.Staging() + "/kept.dat"));
  EXPECT_FALSE(qvtest::Exists(set.Staging() + "/c.pfb"));
}

TEST_F(PatchRun, PatchOptionInOneArgument) {
  PlainSet(kListWithAllKinds);
  AddCopiedFiles();
  std::vector<std::string> args = {"-r:" + resp, "-patch:" + product};
  RunResult r = Run(args);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.err);
  ExpectOutput(r, Expected(args, product + "/share/fonts/truetype", PlainIni(), kPatchZebrc));
  EXPECT_EQ(std::vector<std::string>{}, qvtest::ListDir(set.tmp));
}

TEST_F(PatchRun, BigModeWithPatchOption) {
  BigSet(kListWithAllKinds);
  AddCopiedFiles();
  std::vector<std::string> args = {"-r:" + resp, "-patch", product};
  RunResult r = Run(args);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.err);
  ExpectOutput(r, Expected(args, product + "/share/fonts/truetype", BigIni(), kPatchZebrc));
}

// The version file names the installation with a 'localhost' URL, which only
// the staged runtime library understands; instdb.ins then points at a
// second installation, whose program directory and fonts are used.
TEST_F(PatchRun, InstallationFoundThroughVersionFileAndRuntimeLibrary) {
  std::string source = set.root + "/net61";
  MakeProduct(source);
  qvtest::WriteFile(source + "/program/libfoo.so", "net library\n");
  qvtest::WriteFile(product + "/instdb.ins", "[Installation]\nSourcePath = \"" + source + "\"\nEnd\n");
  Versions("Quorvane 6.10=file:///nowhere\nQuorvane 6.1=file://localhost" + product + "\n");
  PlainSet("Quorvane 6.1\nlibfoo.so\n");
  Stage("libfoo.so", 12);
  std::vector<std::string> args = {"-r:" + resp, "-dontdeletetemp"};
  RunResult r = Run(args);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(set.Staging() + " will not delete.", r.err);
  ExpectOutput(r, Expected(args, source + "/share/fonts/truetype", PlainIni(), kPatchZebrc));
  EXPECT_EQ("net library\n", qvtest::ReadFile(set.Staging() + "/libfoo.so"));
}

TEST_F(PatchRun, BigModeThroughVersionFile) {
  Versions("Quorvane 6.1=file://" + product + "\n");
  BigSet("Melbrite 6.1;Quorvane 6.1\nfonts/*.ttf\n");
  Stage("a.ttf", 7);
  Stage("b.ttf", 8);
  std::vector<std::string> args = {"-r:" + resp};
  RunResult r = Run(args);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.err);
  ExpectOutput(r, Expected(args, product + "/share/fonts/truetype", BigIni(), kPatchZebrc));
}

// A runtime library that cannot be loaded is reported by both patch steps
// and the launcher decodes the URL itself: '%20' becomes a space.
TEST_F(PatchRun, UnloadableRuntimeLibraryFallsBackToOwnDecoding) {
  std::string spaced = set.root + "/My Office";
  MakeProduct(spaced);
  Versions("Quorvane 6.1=file://" + set.root + "/My%20Office\n");
  PlainSet("Quorvane 6.1\nlibfoo.so\n", kFakeKor);
  Stage("libfoo.so", 12);
  std::vector<std::string> args = {"-r:" + resp};
  RunResult r = Run(args);
  EXPECT_EQ(0, r.status);
  std::string dll = "\ncould not load dll: '" + set.Staging() + "/" + kKorName + ": file too short'";
  EXPECT_EQ(dll + dll, r.err);
  ExpectOutput(r, Expected(args, spaced + "/share/fonts/truetype", PlainIni(), kPatchZebrc));
}

// A library that loads but lacks a function is passed over silently.
TEST_F(PatchRun, IncompleteRuntimeLibraryFallsBackSilently) {
  std::string spaced = set.root + "/My Office";
  MakeProduct(spaced);
  Versions("Quorvane 6.1=file://" + set.root + "/My%20Office\n");
  std::string incomplete = qvtest::ReadFile(KOR_STANDIN_INCOMPLETE_LIBRARY);
  PlainSet("Quorvane 6.1\nlibfoo.so\n", incomplete);
  Stage("libfoo.so", 12);
  std::vector<std::string> args = {"-r:" + resp};
  RunResult r = Run(args);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.err);
  ExpectOutput(r, Expected(args, spaced + "/share/fonts/truetype", PlainIni(), kPatchZebrc));
}

TEST_F(PatchRun, NoPatchListIsAnOrdinaryRun) {
  MakeArchives(qvtest::ReadFile(KOR_STANDIN_LIBRARY));
  qvtest::InstallPlainLauncher(set);
  std::vector<std::string> args = {"-r:" + resp, "-patch", product};
  RunResult r = Run(args);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.err);
  ExpectOutput(r, Expected(args, "(unset)", PlainIni(), kPlainZebrc));
}

struct FailureCase {
  const char* name;
  const char* patch_list;
  const char* patch_arg;  // "" for none; '@R' stands for the test's root
  const char* versions;
  const char* err;        // '@S' staging directory, '@R' root, '@L' launcher
};

std::string Fill(std::string text, const InstallSet& set) {
  const std::pair<const char*, std::string> keys[] = {
      {"@S", set.Staging()}, {"@R", set.root}, {"@L", set.Launcher()}};
  for (const auto& key : keys) {
    for (size_t at; (at = text.find(key.first)) != std::string::npos;) {
      text.replace(at, 2, key.second);
    }
  }
  return text;
}

const FailureCase kFailures[] = {
    {"first line empty", "\nlibfoo.so\n", "@R/q61", "", "\nerror in patch file '@S/patch.inf'"},
    {"-patch without program", "Quorvane 6.1\nlibfoo.so\n", "@R/home", "",
     "\nPath to office installation is invalid '@R/home'!\n"},
    {"not found", "Quorvane 6.1;Melbrite 6.1\nlibfoo.so\n", "", "Quorvane 6.10=file://@R/q61\n",
     "\nQuorvane 6.1 / Melbrite 6.1 was not found on your system."
     "\nTo specify the folder manually use:\n"
     "\n@L -patch <path to installation>\n"},
    {"last entry missing", "Quorvane 6.1\nlibfoo.so\nmissing.dat\n", "@R/q61", "",
     "\nerror copying file 'missing.dat'\nfrom: @R/q61/program\nto: @S\n"},
    {"last wildcard matching nothing", "Quorvane 6.1\nlibfoo.so\nfonts/*.otf\n", "@R/q61", "",
     "\nerror copying file 'fonts/*.otf'\nfrom: @R/q61/program\nto: @S\n"},
    {"entry missing in copy mode", "Quorvane 6.1\nlibfoo.so\nmissing.dat\nshare/x.dat\n", "@R/q61", "",
     "\nerror copying file 'missing.dat'\nfrom: @R/q61/program\nto: @S\n"},
    {"wildcard without match", "Quorvane 6.1\n*.res\nlibfoo.so\n", "@R/q61", "",
     "\nerror copying file '*.res'\nfrom: @R/q61/program\nto: @S\n"},
};

// Each failure ends the run with 255 and its message; the staging directory
// is removed, and the setup program never runs.
TEST_F(PatchRun, FailuresEndWith255) {
  for (const FailureCase& c : kFailures) {
    SCOPED_TRACE(c.name);
    qvtest::RemoveTree(set.tmp);
    qvtest::MakeDir(set.tmp);
    Versions(Fill(c.versions, set));
    PlainSet(c.patch_list);
    std::vector<std::string> args = {"-r:" + resp};
    if (*c.patch_arg != '\0') args.push_back("-patch:" + Fill(c.patch_arg, set));
    RunResult r = Run(args);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(255, r.status);
    EXPECT_EQ(Fill(c.err, set), r.err);
    ExpectOutput(r, "");
    EXPECT_EQ(std::vector<std::string>{}, qvtest::ListDir(set.tmp));
  }
}

// -dontdeletetemp keeps the staging directory of a failed patch run and
// says so behind the patch step's message.
TEST_F(PatchRun, AFailureWithDontDeleteTempKeepsTheStagingDirectory) {
  PlainSet("Quorvane 6.1\nmissing.dat\n");
  RunResult r = Run({"-r:" + resp, "-patch", product, "-dontdeletetemp"});
  EXPECT_EQ(255, r.status);
  EXPECT_EQ("\nerror copying file 'missing.dat'\nfrom: " + product + "/program\nto: " + set.Staging() +
                "\n" + set.Staging() + " will not delete.",
            r.err);
  EXPECT_TRUE(qvtest::IsDir(set.Staging()));
}

}  // namespace
