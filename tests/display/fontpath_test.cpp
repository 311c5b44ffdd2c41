// Catches a font path repair that drops good entries or keeps a vanished
// one, reorders what it keeps, reports a change where there was none, lets
// its own X errors through, or leaves its error handler installed.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/display/x_test_support.h"
#include "tests/support/test_support.h"

namespace {

// Errors that reach CountingHandler add up here. Xlib passes a handler no user data, so the count
// is a global, and SetUp clears it for each test.
int gTestErrors = 0;
int CountingHandler(Display*, XErrorEvent*) {
  gTestErrors++;
  return 0;
}

// Copies the names into strings first, because XFreeFontPath releases the list they sit in.
std::vector<std::string> FontPath(Display* display) {
  int count = 0;
  char** path = XGetFontPath(display, &count);
  std::vector<std::string> result(path, path + count);
  XFreeFontPath(path);
  return result;
}

class FontPathTest : public XServerTest {
 protected:
  void SetUp() override {
    XServerTest::SetUp();
    // A skip in the base SetUp only returns from that function. Without this check the test would
    // go on to connect without a server.
    if (IsSkipped()) return;
    dir_ = qvtest::MakeTempDir();
    display_ = XOpenDisplay(server_.name.c_str());
    ASSERT_NE(display_, nullptr);
    gTestErrors = 0;
    XSetErrorHandler(CountingHandler);
  }
  void TearDown() override {
    // The connection closes before the base class stops the server, since Xlib ends the process
    // when a connection breaks under it.
    if (display_) XCloseDisplay(display_);
    XSetErrorHandler(nullptr);
    qvtest::RemoveTree(dir_);
    XServerTest::TearDown();
  }

  // A font directory the server accepts: a fonts.dir listing no fonts.
  std::string FontDir(const std::string& name) {
    std::string path = dir_ + "/" + name;
    mkdir(path.c_str(), 0755);
    qvtest::WriteFile(path + "/fonts.dir", "0\n");
    return path;
  }

  void SetPath(const std::vector<std::string>& entries) {
    std::vector<char*> list;
    for (const std::string& e : entries) list.push_back(const_cast<char*>(e.c_str()));
    XSetFontPath(display_, list.data(), static_cast<int>(list.size()));
    // XSetFontPath is only queued and its errors arrive later. The round trip makes a refusal show
    // up in gTestErrors before the check.
    XSync(display_, False);
    ASSERT_EQ(gTestErrors, 0) << "the server refused the test's own path";
  }

  std::string dir_;
  Display* display_ = nullptr;
};

TEST_F(FontPathTest, HealthyPathIsLeftAlone) {
  SetPath({MiscFontDir(), FontDir("a"), FontDir("b")});
  std::vector<std::string> before = FontPath(display_);
  ASSERT_EQ(before.size(), 3u);
  EXPECT_EQ(check_fontpath(display_), 0);
  EXPECT_EQ(FontPath(display_), before);
  EXPECT_EQ(gTestErrors, 0);
  // XSetErrorHandler returns the handler it replaces, which shows whether check_fontpath put the
  // test's handler back.
  EXPECT_EQ(XSetErrorHandler(nullptr), CountingHandler);
}

TEST_F(FontPathTest, VanishedDirectoryIsDroppedAndTheRestKeepTheirOrder) {
  SetPath({MiscFontDir(), FontDir("a"), FontDir("b"), FontDir("c")});
  std::vector<std::string> before = FontPath(display_);
  ASSERT_EQ(before.size(), 4u);
  // The directory goes only after the server has accepted the path, so the path still names it. It
  // was entry 2 of 0 to 3, which leaves 0, 1 and 3.
  qvtest::RemoveTree(dir_ + "/b");
  EXPECT_EQ(check_fontpath(display_), 1);
  EXPECT_EQ(FontPath(display_), (std::vector<std::string>{before[0], before[1], before[3]}));
  EXPECT_EQ(gTestErrors, 0) << "the repair's own errors must not reach other handlers";
  EXPECT_EQ(XSetErrorHandler(nullptr), CountingHandler);
  // The fonts of the entries kept are still there for the window.
  XFontStruct* font = XLoadQueryFont(display_, "9x15");
  EXPECT_NE(font, nullptr);
  if (font) XFreeFont(display_, font);
}

TEST_F(FontPathTest, EveryEntryVanishedLeavesThePathAsItWas) {
  SetPath({FontDir("a"), FontDir("b")});
  std::vector<std::string> before = FontPath(display_);
  qvtest::RemoveTree(dir_ + "/a");
  qvtest::RemoveTree(dir_ + "/b");
  // The result is 1 although the path stays the same, so 1 does not prove that entries were
  // removed.
  EXPECT_EQ(check_fontpath(display_), 1);
  EXPECT_EQ(FontPath(display_), before);
  EXPECT_EQ(gTestErrors, 0);
  EXPECT_EQ(XSetErrorHandler(nullptr), CountingHandler);
}

TEST_F(FontPathTest, NoDisplayChangesNothing) {
  EXPECT_EQ(check_fontpath(nullptr), 0);
  EXPECT_EQ(XSetErrorHandler(nullptr), CountingHandler);
}

}  // namespace
