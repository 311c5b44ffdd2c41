// Faults caught: an option matched over the wrong number of characters or
// case-sensitively, a value consumed where it must not be (or not consumed
// where it must), a value not cut at 1023 characters, and a response-file
// form that fails to switch the X window off (or a look-alike that does).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "display/display.h"
#include "launcher/launcher.h"
#include "patch/patch.h"
#include "staging/staging.h"

namespace {

struct Scan {
  bool extract = false;
  std::string extractDir;
  std::string patch;
  bool deleteTemp = true;
  const char* display = nullptr;
  int useX = 1;
};

Scan ScanOf(std::vector<std::string> args) {
  ResetStagingState();
  ResetPatchState();
  ResetDisplayState();
  args.insert(args.begin(), "setup.bin");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  static std::vector<std::string> keep;  // display_name points into argv
  keep.reserve(64);
  ScanOptions(static_cast<int>(args.size()), argv.data());
  Scan s;
  s.extract = bExtractBIG;
  s.extractDir = gaExtractDir;
  s.patch = gaPatchPath;
  s.deleteTemp = m_bDeleteTemp;
  s.useX = MayUseX(static_cast<int>(args.size()), argv.data());
  if (display_name) {
    keep.push_back(display_name);
    s.display = keep.back().c_str();
  }
  return s;
}

TEST(OptionScan, Extract) {
  Scan s = ScanOf({"-EXTRACT", "/tmp/x"});
  EXPECT_TRUE(s.extract);
  EXPECT_EQ(s.extractDir, "/tmp/x");
  s = ScanOf({"-extractfoo", "/tmp/x"});
  EXPECT_TRUE(s.extract);
  EXPECT_EQ(s.extractDir, "/tmp/x");
  // A value beginning with '-' is not taken, and is scanned as an option.
  s = ScanOf({"-extract", "-dontdeletetemp"});
  EXPECT_TRUE(s.extract);
  EXPECT_EQ(s.extractDir, "");
  EXPECT_FALSE(s.deleteTemp);
  s = ScanOf({"-extract"});
  EXPECT_TRUE(s.extract);
  EXPECT_EQ(s.extractDir, "");
  // Not taken as the directory, "-patch:/x" is scanned as the next option.
  s = ScanOf({"-extract", "-patch:/x"});
  EXPECT_EQ(s.patch, "/x");
  s = ScanOf({"-extrac", "/tmp/x"});
  EXPECT_FALSE(s.extract);
}

TEST(OptionScan, Patch) {
  EXPECT_EQ(ScanOf({"-patch:/opt/q"}).patch, "/opt/q");
  EXPECT_EQ(ScanOf({"-PATCH:/opt/q"}).patch, "/opt/q");
  EXPECT_EQ(ScanOf({"-patch:"}).patch, "");
  // The next argument is taken whatever it begins with, and is then
  // examined by MayUseX all the same.
  Scan s = ScanOf({"-patch", "-r"});
  EXPECT_EQ(s.patch, "-r");
  EXPECT_EQ(s.useX, 0);
  s = ScanOf({"-patch", "-dontdeletetemp"});
  EXPECT_EQ(s.patch, "-dontdeletetemp");
  EXPECT_TRUE(s.deleteTemp);  // consumed, so not an option
  s = ScanOf({"-patchx", "/opt/q"});
  EXPECT_EQ(s.patch, "/opt/q");
  EXPECT_EQ(ScanOf({"-patch"}).patch, "");  // trailing: no effect
  EXPECT_EQ(ScanOf({"-patch:/a", "-patch", "/b"}).patch, "/b");
}

TEST(OptionScan, OverlongValuesKeepTheir1023FirstCharacters) {
  std::string longValue(1500, 'p');
  EXPECT_EQ(ScanOf({"-patch", longValue}).patch, longValue.substr(0, 1023));
  EXPECT_EQ(ScanOf({"-patch:" + longValue}).patch, longValue.substr(0, 1023));
  EXPECT_EQ(ScanOf({"-extract", longValue}).extractDir, longValue.substr(0, 1023));
}

TEST(OptionScan, DontDeleteTempAndDisplay) {
  EXPECT_FALSE(ScanOf({"-DontDeleteTempPlease"}).deleteTemp);
  EXPECT_TRUE(ScanOf({"-dontdeletetem"}).deleteTemp);
  Scan s = ScanOf({"-display", ":1"});
  ASSERT_NE(s.display, nullptr);
  EXPECT_STREQ(s.display, ":1");
  // The value is not consumed: here it is itself an option.
  s = ScanOf({"-display", "-dontdeletetemp"});
  ASSERT_NE(s.display, nullptr);
  EXPECT_STREQ(s.display, "-dontdeletetemp");
  EXPECT_FALSE(s.deleteTemp);
  EXPECT_EQ(ScanOf({"-display"}).display, nullptr);
  EXPECT_EQ(ScanOf({"-displayx", ":2"}).display != nullptr, true);
}

TEST(MayUseX, ResponseFileFormsSwitchXOff) {
  struct Case {
    const char* arg;
    int useX;
  } cases[] = {{"-r", 0},         {"-R", 0},      {"-r:resp.txt", 0}, {"-R:", 0},
               {"-RSP1x", 0},     {"-rsp2", 0},   {"-rsp1", 0},       {"-rx", 1},
               {"-rsp", 1},       {"-rsp3", 1},   {"r", 1},           {"--r", 1},
               {"-dontdeletetemp", 1}};
  for (const Case& c : cases) EXPECT_EQ(ScanOf({c.arg}).useX, c.useX) << c.arg;
  EXPECT_EQ(ScanOf({"-x", "-y"}).useX, 1);
  EXPECT_EQ(ScanOf({"-x", "-r"}).useX, 0);
  EXPECT_EQ(ScanOf({}).useX, 1);
}

TEST(Relaunch, WhenAndWithWhichEntry) {
  EXPECT_TRUE(LibraryPathStartsWithDot("."));
  EXPECT_TRUE(LibraryPathStartsWithDot(".:/usr/lib"));
  EXPECT_TRUE(LibraryPathStartsWithDot(".:"));
  EXPECT_FALSE(LibraryPathStartsWithDot(nullptr));
  EXPECT_FALSE(LibraryPathStartsWithDot(""));
  EXPECT_FALSE(LibraryPathStartsWithDot("./lib"));
  EXPECT_FALSE(LibraryPathStartsWithDot("/usr/lib:."));
  EXPECT_FALSE(LibraryPathStartsWithDot(".."));
  struct Case {
    const char *value, *entry;
  } cases[] = {{nullptr, "LD_LIBRARY_PATH=."},
               {"", "LD_LIBRARY_PATH=.:"},
               {"./lib", "LD_LIBRARY_PATH=.:./lib"},
               {"/usr/lib:.", "LD_LIBRARY_PATH=.:/usr/lib:."}};
  for (const Case& c : cases) {
    char* entry = BuildRelaunchEntry(c.value);
    EXPECT_STREQ(entry, c.entry);
    free(entry);
  }
}

}  // namespace
