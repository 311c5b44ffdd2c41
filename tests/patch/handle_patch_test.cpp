// Catches faults in the patch step as staging drives it: a missing patch.inf
// that is not treated as "no patch run", failure messages that differ by a
// byte, size-only and copy-mode calls that report the wrong entry (a missing
// file in line 3 of 5 must surface only in the copy-mode call), sizes not
// reported, files copied from the wrong program directory, empty version
// keys not skipped, the font path not published (or published in size-only
// mode, or for an overlong program directory), and the container's copy of
// patch.inf not used in big mode.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "patch/patch.h"
#include "patch_test_support.h"

namespace {

constexpr char kLibName[] = "libkor.so.3.1.0";
constexpr char kProgramName[] = "./setup.bin";

uint32_t gnListedBytes = 0;
int gnProgressCalls = 0;
void CountEnum(const char*, uint32_t size, int32_t) { gnListedBytes += size; }
int32_t CountUnzip(int32_t) {
  ++gnProgressCalls;
  return 0;
}

// Appends a little-endian 32-bit number.
void Put32(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A launcher image with the marker and an archive directory holding the
// given members, laid out as the packaging step writes it.
std::string BigFile(const std::vector<std::pair<std::string, std::string>>& members) {
  const uint32_t dir_offset = 64;
  std::string image = "image...BIGFILE:" + std::to_string(dir_offset);
  image.push_back('\0');
  image.resize(dir_offset, 'i');
  Put32(image, 1);                                        // header word
  Put32(image, static_cast<uint32_t>(members.size()));   // entry count
  uint32_t offset = 0;
  for (const auto& member : members) {
    Put32(image, offset);                                          // offset in the data area
    Put32(image, static_cast<uint32_t>(member.second.size()));     // size
    image += member.first;                                         // name and its NUL
    image.push_back('\0');
    offset += static_cast<uint32_t>(member.second.size());
  }
  for (const auto& member : members) image += member.second;
  return image;
}

class HandlePatchTest : public ::testing::Test {
 protected:
  TempDir set;      // the installation set beside the launcher (plain mode)
  TempDir staging;  // the staging directory
  TempDir home;     // HOME with .qversionrc
  TempDir root;     // installed products
  std::string patch_path;
  std::string archive;  // big-mode launcher file, when set
  bool library = true;

  // '<root>/<name>' with a program directory holding the given files.
  std::string Installation(const std::string& name,
                           const std::vector<std::pair<std::string, std::string>>& files) {
    std::string dir = root / name;
    MakeDirs(dir + "/program");
    for (const auto& file : files) {
      std::string path = dir + "/program/" + file.first;
      MakeDirs(path.substr(0, path.rfind('/')));
      WriteFile(path, file.second);
    }
    return dir;
  }
  void Versions(const std::string& entries) { WriteFile(home / ".qversionrc", "[Versions]\n" + entries); }
  void PatchList(const std::string& text) { WriteFile(set / "patch.inf", text); }

  // Runs the two patch steps in a child the way staging calls them: the
  // size-only step, and the copy-mode step only when the first one did not
  // fail with a patch list. Prints one line per step and the font path.
  RunResult Run() {
    if (library) InstallLibrary(KOR_STANDIN_LIBRARY, staging.path, kLibName);
    return RunInChild([&] {
      ResetCommonState();
      ResetPatchState();
      gpProgramName = kProgramName;
      CopyBounded(gaTempDir, sizeof gaTempDir, staging.path.c_str());
      CopyBounded(gaProgramDir, sizeof gaProgramDir, set.path.c_str());
      CopyBounded(gaProgramPath, sizeof gaProgramPath, archive.c_str());
      CopyBounded(gaRuntimeLibName, sizeof gaRuntimeLibName, kLibName);
      CopyBounded(gaPatchPath, sizeof gaPatchPath, patch_path.c_str());
      gpPatchEnumCallBack = CountEnum;
      gpPatchUnzipCallBack = CountUnzip;
      setenv("HOME", home.path.c_str(), 1);
      unsetenv("KOR_FONTPATH_PRIVATE");
      if (chdir(staging.path.c_str()) != 0) return 99;
      ArchDirectory* record = nullptr;
      static ArchDirectory directory;
      if (!archive.empty()) {
        ArchDirectory_Init(&directory);
        if (!ArchDirectory_SetArchFile(&directory, archive.c_str())) return 98;
        record = &directory;
      }
      for (bool size_only : {true, false}) {
        unsigned char flag = 7;
        gnListedBytes = 0;
        bool ok = HandlePatch(record, &flag, size_only);
        printf("%s: result %d flag %d listed %u\n", size_only ? "size" : "copy", ok ? 1 : 0, flag,
               gnListedBytes);
        if (!ok && flag) break;
      }
      const char* font = getenv("KOR_FONTPATH_PRIVATE");
      printf("font: %s\n", font != nullptr ? font : "(unset)");
      return 0;
    });
  }
};

TEST_F(HandlePatchTest, NoPatchListIsNoPatchRun) {
  RunResult r = Run();
  EXPECT_EQ("size: result 1 flag 0 listed 0\ncopy: result 1 flag 0 listed 0\nfont: (unset)\n", r.out);
  EXPECT_EQ("", r.err);
  EXPECT_FALSE(Exists(staging / "patch.inf"));
}

TEST_F(HandlePatchTest, PatchOptionCopiesFromItsProgramDirectory) {
  patch_path = Installation("q6", {{"libfoo.so", "foo"},
                                   {"share/x.dat", "xx"},
                                   {"fonts/a.ttf", "aaa"},
                                   {"fonts/b.ttf", "bbbb"},
                                   {"fonts/c.pfb", "c"},
                                   {"kept.res", "new"}});
  WriteFile(staging / "kept.res", "staged");
  PatchList("Quorvane 6.1\nlibfoo.so\n\n  share/x.dat\r\nfonts/*.ttf\nkept.res\n");
  RunResult r = Run();
  EXPECT_EQ("size: result 1 flag 1 listed 15\ncopy: result 1 flag 1 listed 0\nfont: " + patch_path +
                "/share/fonts/truetype\n",
            r.out);
  EXPECT_EQ("", r.err);
  EXPECT_EQ("foo", ReadFile(staging / "libfoo.so"));
  EXPECT_EQ("xx", ReadFile(staging / "x.dat"));
  EXPECT_EQ("aaa", ReadFile(staging / "a.ttf"));
  EXPECT_EQ("bbbb", ReadFile(staging / "b.ttf"));
  EXPECT_FALSE(Exists(staging / "c.pfb"));
  EXPECT_EQ("staged", ReadFile(staging / "kept.res"));
}

TEST_F(HandlePatchTest, InstallationFoundThroughVersionFile) {
  std::string other = Installation("q610", {{"a.dat", "wrong"}});
  std::string inst = Installation("q61", {{"a.dat", "right"}});
  Versions("Quorvane 6.10=file://" + root.path + "/none\nQuorvane 6.1=file://" + inst +
           "\nMelbrite 6.1=file://" + other + "\n");
  // Empty keys are skipped; the first key that leads to a program directory wins.
  PatchList(";Quorvane 6.10;;Quorvane 6.1;Melbrite 6.1;\na.dat\n");
  RunResult r = Run();
  EXPECT_EQ("size: result 1 flag 1 listed 5\ncopy: result 1 flag 1 listed 0\nfont: " + inst +
                "/share/fonts/truetype\n",
            r.out);
  EXPECT_EQ("", r.err);
  EXPECT_EQ("right", ReadFile(staging / "a.dat"));
}

TEST_F(HandlePatchTest, SourcePathGivesTheFontPath) {
  std::string inst = Installation("local", {});
  std::string net = Installation("net", {{"a.dat", "net"}});
  WriteFile(inst + "/instdb.ins", "SourcePath = \"" + net + "\"\n");
  Versions("Quorvane 6.1=file://" + inst + "\n");
  PatchList("Quorvane 6.1\na.dat\n");
  RunResult r = Run();
  EXPECT_EQ("size: result 1 flag 1 listed 3\ncopy: result 1 flag 1 listed 0\nfont: " + net +
                "/share/fonts/truetype\n",
            r.out);
  EXPECT_EQ("net", ReadFile(staging / "a.dat"));
}

TEST_F(HandlePatchTest, WithoutRuntimeLibraryTheLauncherDecodes) {
  library = false;
  std::string inst = Installation("My Office", {{"a.dat", "a"}});
  Versions("Quorvane 6.1=file://" + root.path + "/My%20Office\n");
  PatchList("Quorvane 6.1\na.dat\n");
  RunResult r = Run();
  std::string dll = "\ncould not load dll: '" + staging.path + "/" + kLibName +
                    ": cannot open shared object file: No such file or directory'";
  EXPECT_EQ("size: result 1 flag 1 listed 1\ncopy: result 1 flag 1 listed 0\nfont: " + inst +
                "/share/fonts/truetype\n",
            r.out);
  EXPECT_EQ(dll + dll, r.err);
}

// A missing file in line 3 of 5: the size-only step goes on and succeeds
// because line 5 does; the copy-mode step stops there and says so.
TEST_F(HandlePatchTest, FailingEntryReportedOnlyInCopyMode) {
  patch_path = Installation("q6", {{"one", "1"}, {"two", "22"}, {"four", "4444"}, {"five", "55555"}});
  PatchList("Quorvane 6.1\none\nmissing\nfour\nfive\n");
  RunResult r = Run();
  EXPECT_EQ("size: result 1 flag 1 listed 10\ncopy: result 0 flag 1 listed 0\nfont: (unset)\n", r.out);
  EXPECT_EQ("\nerror copying file 'missing'\nfrom: " + patch_path + "/program\nto: " + staging.path +
                "\n",
            r.err);
  EXPECT_EQ("1", ReadFile(staging / "one"));
  EXPECT_FALSE(Exists(staging / "four"));
}

TEST_F(HandlePatchTest, UnmatchedWildcardInCopyMode) {
  patch_path = Installation("q6", {{"a.dat", "a"}});
  PatchList("Quorvane 6.1\n*.res\na.dat\n");
  RunResult r = Run();
  EXPECT_EQ("size: result 1 flag 1 listed 1\ncopy: result 0 flag 1 listed 0\nfont: (unset)\n", r.out);
  EXPECT_EQ("\nerror copying file '*.res'\nfrom: " + patch_path + "/program\nto: " + staging.path +
                "\n",
            r.err);
}

// The size-only step decides by the last entry; when that one fails, it
// says so with the copy-mode text (it once ended the run without a word).
TEST_F(HandlePatchTest, LastEntryFailingInSizeOnlyModeIsReported) {
  patch_path = Installation("q6", {{"a.dat", "a"}, {"fonts/sub/x.ttf", "x"}});
  for (const char* last : {"missing.dat", "fonts/*.ttf"}) {
    SCOPED_TRACE(last);
    unlink((staging / "patch.inf").c_str());
    PatchList(std::string("Quorvane 6.1\na.dat\n") + last);
    RunResult r = Run();
    EXPECT_EQ("size: result 0 flag 1 listed 1\nfont: (unset)\n", r.out);
    EXPECT_EQ(std::string("\nerror copying file '") + last + "'\nfrom: " + patch_path +
                  "/program\nto: " + staging.path + "\n",
              r.err);
  }
}

// A line must stay inside the program directory, and its copy inside the
// staging directory: a '..' component (behind either separator) or a
// leading '/' is refused as a copy error, in either step.
TEST_F(HandlePatchTest, EntriesLeavingTheirFoldersAreRefused) {
  patch_path = Installation("q6", {{"a.dat", "a"}, {"share/s.dat", "s"}});
  WriteFile(root / "q6/outside.dat", "outside the program directory");
  const char* const lines[] = {"../outside.dat", "share/../../outside.dat", "share\\../../outside.dat",
                               "share/..", "/etc/hostname", "../*.dat"};
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    for (bool last : {false, true}) {
      unlink((staging / "patch.inf").c_str());
      PatchList(std::string("Quorvane 6.1\n") + line + (last ? "\n" : "\na.dat\n"));
      RunResult r = Run();
      EXPECT_EQ(last ? "size: result 0 flag 1 listed 0\nfont: (unset)\n"
                     : "size: result 1 flag 1 listed 1\ncopy: result 0 flag 1 listed 0\nfont: (unset)\n",
                r.out);
      EXPECT_EQ(std::string("\nerror copying file '") + line + "'\nfrom: " + patch_path +
                    "/program\nto: " + staging.path + "\n",
                r.err);
    }
  }
  EXPECT_FALSE(Exists(root / "outside.dat"));
  EXPECT_FALSE(Exists(staging / "outside.dat"));
  EXPECT_FALSE(Exists(staging / "hostname"));
}

struct FailureRow {
  const char* name;
  const char* patch_list;  // nullptr: none in the set
  const char* patch_path;  // relative to the products folder, "" for none
  const char* versions;
  std::string err;         // with @S for the staging directory, @P for the products folder
};

std::string Expand(std::string text, const std::string& staging, const std::string& products) {
  for (size_t at; (at = text.find("@S")) != std::string::npos;) text.replace(at, 2, staging);
  for (size_t at; (at = text.find("@P")) != std::string::npos;) text.replace(at, 2, products);
  return text;
}

const FailureRow kFailureRows[] = {
    {"first line empty", "\nfoo\n", "", "", "\nerror in patch file '@S/patch.inf'"},
    {"first line only blanks", " \t \nfoo\n", "", "", "\nerror in patch file '@S/patch.inf'"},
    {"patch.inf empty", "", "", "", "\nerror in patch file '@S/patch.inf'"},
    {"-patch without program", "Quorvane 6.1\nfoo\n", "noprogram", "",
     "\nPath to office installation is invalid '@P/noprogram'!\n"},
    {"-patch to nothing", "Quorvane 6.1\nfoo\n", "nothing", "",
     "\nPath to office installation is invalid '@P/nothing'!\n"},
    {"no key leads anywhere", "Quorvane 6.1;Melbrite 6.1\nfoo\n", "",
     "Quorvane 6.10=file:///nowhere\nMelbrite 6.1=file://@P/noprogram\n",
     "\nQuorvane 6.1 / Melbrite 6.1 was not found on your system."
     "\nTo specify the folder manually use:\n"
     "\n./setup.bin -patch <path to installation>\n"},
    // An entry with an empty key would lead somewhere if empty keys were looked up.
    {"only empty keys", ";;\nfoo\n", "", "=file://@P/q\n",
     "\nQuorvane 6.1 / Melbrite 6.1 was not found on your system."
     "\nTo specify the folder manually use:\n"
     "\n./setup.bin -patch <path to installation>\n"},
};

// Every one of these ends the run in the size-only step, before pass 2.
TEST_F(HandlePatchTest, FailureRowsWithTheirMessages) {
  MakeDirs(root / "noprogram");
  MakeDirs(root / "q/program");
  for (const FailureRow& row : kFailureRows) {
    PatchList(row.patch_list);
    unlink((staging / "patch.inf").c_str());
    patch_path = *row.patch_path != '\0' ? root / row.patch_path : "";
    Versions(Expand(row.versions, staging.path, root.path));
    RunResult r = Run();
    EXPECT_EQ("size: result 0 flag 1 listed 0\nfont: (unset)\n", r.out) << row.name;
    EXPECT_EQ(Expand(row.err, staging.path, root.path), r.err) << row.name;
  }
}

// The set's patch.inf is staged once; the copy-mode step reads the staged copy.
TEST_F(HandlePatchTest, StagedPatchListIsKept) {
  patch_path = Installation("q6", {{"a.dat", "a"}});
  PatchList("Quorvane 6.1\na.dat\n");
  WriteFile(staging / "patch.inf", "Quorvane 6.1\nmissing\n");
  RunResult r = Run();
  EXPECT_EQ("size: result 0 flag 1 listed 0\nfont: (unset)\n", r.out);
}

// 21 characters of "KOR_FONTPATH_PRIVATE=" plus a program directory of more
// than 1002 characters do not fit: the files are copied, no font path is set.
TEST_F(HandlePatchTest, OverlongProgramDirectoryLeavesFontPathUnset) {
  std::string deep = root.path;
  while (deep.size() < 1002 - 8 - 200) deep += "/" + std::string(200, 'd');
  deep += "/" + std::string(1002 - 8 - deep.size() - 1 + 1, 'e');  // '<deep>/program' is 1003 long
  MakeDirs(deep + "/program");
  WriteFile(deep + "/program/a.dat", "a");
  ASSERT_EQ(1003u, (deep + "/program").size());
  patch_path = deep;
  PatchList("Quorvane 6.1\na.dat\n");
  RunResult r = Run();
  EXPECT_EQ("size: result 1 flag 1 listed 1\ncopy: result 1 flag 1 listed 0\nfont: (unset)\n", r.out);
  EXPECT_EQ("a", ReadFile(staging / "a.dat"));

  // One character less and the step runs; the assignment is cut to 1023
  // characters like every launcher path.
  std::string shorter = deep.substr(0, deep.size() - 1);
  MakeDirs(shorter + "/program");
  WriteFile(shorter + "/program/b.dat", "b");
  patch_path = shorter;
  PatchList("Quorvane 6.1\nb.dat\n");
  unlink((staging / "patch.inf").c_str());
  r = Run();
  std::string font = (shorter + "/share/fonts/truetype").substr(0, 1023 - 21);
  EXPECT_EQ("size: result 1 flag 1 listed 1\ncopy: result 1 flag 1 listed 0\nfont: " + font + "\n",
            r.out);
}

TEST_F(HandlePatchTest, BigModeTakesPatchListFromTheContainer) {
  patch_path = Installation("q6", {{"a.dat", "abc"}});
  archive = set / "setup.bin";
  WriteFile(archive, BigFile({{"f0_001", "zip"}, {"patch.inf", "Quorvane 6.1\na.dat\n"}}));
  RunResult r = Run();
  EXPECT_EQ("size: result 1 flag 1 listed 3\ncopy: result 1 flag 1 listed 0\nfont: " + patch_path +
                "/share/fonts/truetype\n",
            r.out);
  EXPECT_EQ("abc", ReadFile(staging / "a.dat"));
}

TEST_F(HandlePatchTest, BigModeWithoutPatchList) {
  archive = set / "setup.bin";
  WriteFile(archive, BigFile({{"f0_001", "zip"}}));
  PatchList("Quorvane 6.1\na.dat\n");  // beside the launcher, but not in the container
  RunResult r = Run();
  EXPECT_EQ("size: result 1 flag 0 listed 0\ncopy: result 1 flag 0 listed 0\nfont: (unset)\n", r.out);
}

// A staging directory of 250 characters leaves the container's copy of
// patch.inf its whole name (it was once cut to 254 characters, so that the
// list could not be opened and the patch step failed without a word).
TEST_F(HandlePatchTest, LongStagingDirectoryStillGetsThePatchList) {
  patch_path = Installation("q6", {{"a.dat", "abc"}});
  archive = set / "setup.bin";
  WriteFile(archive, BigFile({{"patch.inf", "Quorvane 6.1\na.dat\n"}}));
  std::string long_staging = staging.path + "/" + std::string(250 - staging.path.size() - 1, 's');
  ASSERT_EQ(250u, long_staging.size());
  MakeDirs(long_staging);
  std::string saved = staging.path;
  staging.path = long_staging;
  RunResult r = Run();
  staging.path = saved;
  EXPECT_EQ("size: result 1 flag 1 listed 3\ncopy: result 1 flag 1 listed 0\nfont: " + patch_path +
                "/share/fonts/truetype\n",
            r.out);
  EXPECT_EQ("", r.err);
  EXPECT_EQ("abc", ReadFile(long_staging + "/a.dat"));
}

// A patch list that the set has but that cannot be staged fails the step
// with the reason; it once counted as no patch list, and the run went on as
// an ordinary installation.
TEST_F(HandlePatchTest, APatchListThatCannotBeStagedFailsTheStep) {
  patch_path = Installation("q6", {{"a.dat", "abc"}});
  MakeDirs(staging / "patch.inf");  // a folder stands where the copy goes
  PatchList("Quorvane 6.1\na.dat\n");
  RunResult r = Run();  // plain mode: the folder counts as the staged list
  EXPECT_EQ("size: result 0 flag 1 listed 0\nfont: (unset)\n", r.out);
  EXPECT_EQ("\nerror in patch file '" + staging.path + "/patch.inf'", r.err);

  archive = set / "setup.bin";
  WriteFile(archive, BigFile({{"patch.inf", "Quorvane 6.1\na.dat\n"}}));
  r = Run();
  EXPECT_EQ("size: result 0 flag 1 listed 0\nfont: (unset)\n", r.out);
  EXPECT_EQ("\nerror copying file 'patch.inf'\nfrom: " + archive + "\nto: " + staging.path + "\n",
            r.err);
}

}  // namespace
