// Catches faults in finding an installed product: the wrong key taken from
// .qversionrc, SourcePath from instdb.ins not preferred (or preferred when
// its program directory is missing), URLs not decoded, the runtime library
// not used when it is there, a missing library not reported with the
// loader's text, its strings leaked, or a failed conversion that still
// changes the output.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "patch/patch.h"
#include "patch_test_support.h"

namespace {

constexpr char kLibName[] = "libkor.so.3.1.0";

// A fake installation: '<root>/<name>/program' plus what the test adds.
std::string MakeInstallation(const TempDir& root, const std::string& name) {
  // The name goes into the path as it is, so "My Office" gives a directory with a real space in
  // it.
  std::string dir = root / name;
  MakeDirs(dir + "/program");
  return dir;
}

// Runs inside the child, since the state it sets is global to the process. The two copies come
// after the resets, so nothing a reset does can undo them.
void ResetAll(const std::string& staging) {
  ResetCommonState();
  ResetPatchState();
  CopyBounded(gaTempDir, sizeof gaTempDir, staging.c_str());
  CopyBounded(gaRuntimeLibName, sizeof gaRuntimeLibName, kLibName);
}

// Runs FindInstallPath in a child with HOME and the staging directory set;
// the child prints the found path (or "false") to standard output.
RunResult Find(const std::string& home, const std::string& staging, const std::string& key) {
  return RunInChild([&] {
    ResetAll(staging);
    setenv("HOME", home.c_str(), 1);
    // Status 99 marks a failed setup step. Nothing has been printed by then, so the output is
    // empty and matches neither a path nor "false".
    if (chdir(staging.c_str()) != 0) return 99;
    char out[kPathSize];
    if (FindInstallPath(key.c_str(), out, sizeof out)) {
      printf("%s", out);
    } else {
      printf("false");
    }
    return 0;
  });
}

// The quotes enclose the loader's whole text, which itself begins with the library's full path;
// that is why the closing quote stands after "directory" and not after the file name.
std::string MissingLibMessage(const std::string& staging) {
  return "\ncould not load dll: '" + staging + "/" + kLibName +
         ": cannot open shared object file: No such file or directory'";
}

// Three separate directories: home holds .qversionrc, root the fake installations, and staging
// stays empty unless a test puts a library there. With it empty, the launcher's own URL decoding
// has to do the work.
class FindInstallPathTest : public ::testing::Test {
 protected:
  TempDir home;
  TempDir staging;
  TempDir root;
  void Profile(const std::string& text) { WriteFile(home / ".qversionrc", text); }
};

TEST_F(FindInstallPathTest, InstallationWithoutInstDb) {
  std::string inst = MakeInstallation(root, "q61");
  Profile("[Versions]\nQuorvane 6.1=file://" + inst + "\n");
  RunResult r = Find(home.path, staging.path, "Quorvane 6.1");
  EXPECT_EQ(inst + "/program", r.out);
  // A library that cannot be loaded is reported but is not fatal: the path above is found all the
  // same.
  EXPECT_EQ(MissingLibMessage(staging.path), r.err);
}

TEST_F(FindInstallPathTest, KeyMatchedExactlyAmongSeveral) {
  std::string q61 = MakeInstallation(root, "q61");
  std::string q610 = MakeInstallation(root, "q610");
  std::string other = MakeInstallation(root, "other");
  // Three traps for the key search: the same key in a section other than [Versions], a longer key
  // sharing the prefix ahead of the wanted one, and blanks around the '='.
  Profile("[Other]\nQuorvane 6.1=file://" + other + "\n[Versions]\nQuorvane 6.10=file://" + q610 +
          "\nQuorvane 6.1 = file://" + q61 + "\nMelbrite 6.1=file://" + other + "\n");
  EXPECT_EQ(q61 + "/program", Find(home.path, staging.path, "Quorvane 6.1").out);
  EXPECT_EQ(q610 + "/program", Find(home.path, staging.path, "Quorvane 6.10").out);
  EXPECT_EQ(other + "/program", Find(home.path, staging.path, "Melbrite 6.1").out);
  // "Quorvane 6" is a prefix of two keys but equal to neither, so it must find nothing.
  EXPECT_EQ("false", Find(home.path, staging.path, "Quorvane 6").out);
}

TEST_F(FindInstallPathTest, SourcePathPreferredWhenItsProgramExists) {
  std::string inst = MakeInstallation(root, "q61");
  std::string net = MakeInstallation(root, "net");
  WriteFile(inst + "/instdb.ins", "[Header]\nSourcePath = \"" + net + "\"\nEnd\n");
  Profile("[Versions]\nQuorvane 6.1=file://" + inst + "\n");
  EXPECT_EQ(net + "/program", Find(home.path, staging.path, "Quorvane 6.1").out);
}

TEST_F(FindInstallPathTest, FallsBackWhenSourcePathHasNoProgram) {
  std::string inst = MakeInstallation(root, "q61");
  // The directory itself exists and lacks only "program", so a check of SourcePath alone would
  // wrongly accept it.
  MakeDirs(root / "net");
  WriteFile(inst + "/instdb.ins", "SourcePath = \"" + root.path + "/net\"\n");
  Profile("[Versions]\nQuorvane 6.1=file://" + inst + "\n");
  EXPECT_EQ(inst + "/program", Find(home.path, staging.path, "Quorvane 6.1").out);
}

TEST_F(FindInstallPathTest, EndBeforeSourcePathUsesTheInstallation) {
  std::string inst = MakeInstallation(root, "q61");
  std::string net = MakeInstallation(root, "net");
  // The second installation is complete and would win if reading went on past "End".
  WriteFile(inst + "/instdb.ins", "End\nSourcePath = \"" + net + "\"\n");
  Profile("[Versions]\nQuorvane 6.1=file://" + inst + "\n");
  EXPECT_EQ(inst + "/program", Find(home.path, staging.path, "Quorvane 6.1").out);
}

TEST_F(FindInstallPathTest, EscapedUrlDecodedByTheLauncher) {
  std::string inst = MakeInstallation(root, "My Office");
  std::string url = "file://" + root.path + "/My%20Office";
  Profile("[Versions]\nQuorvane 6.1=" + url + "\n");
  EXPECT_EQ(inst + "/program", Find(home.path, staging.path, "Quorvane 6.1").out);
}

TEST_F(FindInstallPathTest, NoProgramDirectoryAnywhere) {
  MakeDirs(root / "empty");
  Profile("[Versions]\nQuorvane 6.1=file://" + root.path + "/empty\n");
  RunResult r = Find(home.path, staging.path, "Quorvane 6.1");
  EXPECT_EQ("false", r.out);
  // The message appears although the search fails, because the URL is converted before the program
  // directory is looked for.
  EXPECT_EQ(MissingLibMessage(staging.path), r.err);
}

TEST_F(FindInstallPathTest, SilentWithoutProfileOrHome) {
  RunResult r = Find(home.path, staging.path, "Quorvane 6.1");
  EXPECT_EQ("false", r.out);
  // Without an entry there is no URL to convert, so the library is not even tried and no loader
  // message appears.
  EXPECT_EQ("", r.err);
  // Find always sets HOME, so this case needs its own child; the result comes back as the exit
  // status.
  r = RunInChild([&] {
    ResetAll(staging.path);
    unsetenv("HOME");
    char out[kPathSize];
    return FindInstallPath("Quorvane 6.1", out, sizeof out) ? 1 : 0;
  });
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.err);
}

// The stand-in understands a 'localhost' host part, the launcher's own
// decoding does not: the installation is found only through the library.
TEST_F(FindInstallPathTest, RuntimeLibraryUsedWhenStaged) {
  std::string inst = MakeInstallation(root, "viahost");
  Profile("[Versions]\nQuorvane 6.1=file://localhost" + inst + "\n");
  // The run without a library must fail first; otherwise the success below would not prove that
  // the library did the conversion.
  EXPECT_EQ("false", Find(home.path, staging.path, "Quorvane 6.1").out);
  InstallLibrary(KOR_STANDIN_LIBRARY, staging.path, kLibName);
  RunResult r = Find(home.path, staging.path, "Quorvane 6.1");
  EXPECT_EQ(inst + "/program", r.out);
  EXPECT_EQ("", r.err);
}

TEST_F(FindInstallPathTest, ResultCutToTheOutputSize) {
  std::string inst = MakeInstallation(root, "q61");
  Profile("[Versions]\nQuorvane 6.1=file://" + inst + "\n");
  RunResult r = RunInChild([&] {
    ResetAll(staging.path);
    setenv("HOME", home.path.c_str(), 1);
    char out[kPathSize];
    // Room for the installation but not for all of "/program".
    unsigned size = static_cast<unsigned>(inst.size() + 4);
    bool found = FindInstallPath("Quorvane 6.1", out, size);
    printf("%d %s", found ? 1 : 0, out);
    return 0;
  });
  EXPECT_EQ("0 " + inst + "/pr", r.out);
}

// --- conversion through the runtime library ----------------------------------

int32_t LiveStrings(const std::string& library) {
  // The handle is not closed, so from the first call on the library and its counter stay loaded
  // for the later cases in the same child.
  void* handle = dlopen(library.c_str(), RTLD_LAZY);
  auto live = reinterpret_cast<int32_t (*)()>(dlsym(handle, "kor_standin_live_strings"));
  // -1 means the counter function was not found; it cannot be mistaken for the expected 0.
  return live != nullptr ? live() : -1;
}

struct ConversionCase {
  const char* url;
  bool converted;
  const char* path;
};

// The accepted cases cover an escaped blank, a local host part, two- and four-byte UTF-8 sequences
// and an escaped colon. The refused ones have another scheme, a foreign host or an escape that is
// not hexadecimal.
const ConversionCase kConversions[] = {
    {"file:///home/u/My%20Office", true, "/home/u/My Office"},
    {"file://localhost/opt/q", true, "/opt/q"},
    {"file:///caf%C3%A9/%F0%9F%98%80", true, "/caf\xc3\xa9/\xf0\x9f\x98\x80"},
    {"file:///a%3Ab", true, "/a:b"},
    {"http://host/x", false, ""},
    {"file://otherhost/x", false, ""},
    {"file:///bad%zz", false, ""},
};

TEST(GetSystemPathFromFileURL, ConvertsWithTheStagedLibrary) {
  TempDir staging;
  InstallLibrary(KOR_STANDIN_LIBRARY, staging.path, kLibName);
  RunResult r = RunInChild([&] {
    ResetAll(staging.path);
    std::string library = staging / kLibName;
    for (const ConversionCase& c : kConversions) {
      // Filled anew for each case, so a result left by the previous one cannot pass for this
      // one's.
      char out[kPathSize] = "untouched";
      bool ok = GetSystemPathFromFileURL(c.url, out);
      // The child prints its results and the parent compares them, because a failed expectation
      // inside the child would not reach the parent's test report.
      printf("%s -> %d %s live %d\n", c.url, ok ? 1 : 0, out, LiveStrings(library));
    }
    return 0;
  });
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.err);
  std::string expected;
  for (const ConversionCase& c : kConversions) {
    // For refused URLs the table's path is ignored and "untouched" expected; the count of live
    // strings must be 0 after failures too.
    expected += std::string(c.url) + " -> " + (c.converted ? "1 " : "0 ") +
                (c.converted ? c.path : "untouched") + " live 0\n";
  }
  EXPECT_EQ(expected, r.out);
}

TEST(GetSystemPathFromFileURL, MissingLibraryIsReported) {
  TempDir staging;
  RunResult r = RunInChild([&] {
    ResetAll(staging.path);
    char out[kPathSize] = "untouched";
    bool ok = GetSystemPathFromFileURL("file:///x", out);
    printf("%d %s", ok ? 1 : 0, out);
    return 0;
  });
  EXPECT_EQ("0 untouched", r.out);
  EXPECT_EQ(MissingLibMessage(staging.path), r.err);
}

// The library is the file recorded while listing, whatever its version
// suffix, and nothing else in the staging directory.
TEST(GetSystemPathFromFileURL, LoadsTheRecordedFileName) {
  TempDir staging;
  InstallLibrary(KOR_STANDIN_LIBRARY, staging.path, "libkor.so.3.2");
  RunResult r = RunInChild([&] {
    ResetAll(staging.path);
    CopyBounded(gaRuntimeLibName, sizeof gaRuntimeLibName, "libkor.so.3.2");
    char out[kPathSize] = "untouched";
    bool ok = GetSystemPathFromFileURL("file://localhost/q", out);
    printf("%d %s\n", ok ? 1 : 0, out);
    // Now a name that is not staged is recorded. The second call fails and leaves the buffer
    // alone, so it still shows "/q" from the first.
    CopyBounded(gaRuntimeLibName, sizeof gaRuntimeLibName, kLibName);
    ok = GetSystemPathFromFileURL("file://localhost/q", out);
    printf("%d %s\n", ok ? 1 : 0, out);
    return 0;
  });
  EXPECT_EQ("1 /q\n0 /q\n", r.out);
  EXPECT_EQ(MissingLibMessage(staging.path), r.err);
}

TEST(GetSystemPathFromFileURL, LibraryWithoutConversionIsSilentlySkipped) {
  TempDir staging;
  InstallLibrary(KOR_STANDIN_INCOMPLETE_LIBRARY, staging.path, kLibName);
  RunResult r = RunInChild([&] {
    ResetAll(staging.path);
    char out[kPathSize] = "untouched";
    bool ok = GetSystemPathFromFileURL("file:///x", out);
    printf("%d %s", ok ? 1 : 0, out);
    return 0;
  });
  EXPECT_EQ("0 untouched", r.out);
  // Only a failed load is reported; a library that loads but lacks the conversion gives a plain
  // false.
  EXPECT_EQ("", r.err);
}

TEST(GetSystemPathFromFileURL, LongPathCutTo1023Characters) {
  TempDir staging;
  InstallLibrary(KOR_STANDIN_LIBRARY, staging.path, kLibName);
  std::string long_path = "/" + std::string(1500, 'p');
  RunResult r = RunInChild([&] {
    ResetAll(staging.path);
    char out[kPathSize + 16];
    // With no zero bytes beforehand, a length of 1023 shows that the conversion itself ended the
    // string there. The path has 1501 characters, and cutting it still counts as success.
    memset(out, 'X', sizeof out);
    if (!GetSystemPathFromFileURL(("file://" + long_path).c_str(), out)) return 1;
    printf("%zu", strlen(out));
    return 0;
  });
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("1023", r.out);
}

}  // namespace
