// Catches the window set-up ending the wrong way when the X server cannot be
// reached or lacks the font: messages that differ from the fixed text, the
// wrong display name in them, a missing line on how to go on without X, or a
// status other than 255.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "display/display.h"
#include "tests/display/x_test_support.h"
#include "tests/support/test_support.h"

using qvtest::RunResult;
using qvtest::RunInChild;

namespace {

// A display number with no server behind it.
std::string UnusedDisplay() {
  for (int n = 59000; n < 59999; n++) {
    std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
    // Appended rather than "literal" + string: GCC 12 at -O3 takes the
    // insert at the front of a temporary for an overlapping copy (-Wrestrict).
    if (access(socket.c_str(), F_OK) != 0) return std::string(":").append(std::to_string(n));
  }
  return ":59999";
}

TEST(ConnectToServer, FailureNamesTheDisplayAndEndsWith255) {
  const std::string unused = UnusedDisplay();
  struct Case {
    const char* name;
    const char* option;      // -display value, or null
    const char* environment; // DISPLAY, or null for unset
    std::string shown;
  };
  const Case cases[] = {
      {"option", unused.c_str(), ":0.0", unused},
      {"environment", nullptr, unused.c_str(), unused},
      {"neither", nullptr, nullptr, ""},
  };
  for (const Case& c : cases) {
    RunResult r = RunInChild([&] {
      ResetDisplayState();
      gpProgramName = "./setup.bin";
      display_name = c.option;
      if (c.environment)
        setenv("DISPLAY", c.environment, 1);
      else
        unsetenv("DISPLAY");
      OpenProgressWindow();
    });
    EXPECT_EQ(r.status, 255) << c.name;
    EXPECT_EQ(r.err, "./setup.bin: cannot connect to X server " + c.shown + "\n" +
                         "./setup.bin: without X, install unattended with -r or -r:FILE, or set "
                         "DISPLAY; see ./setup.bin --installer-help\n")
        << c.name;
    EXPECT_EQ(r.out, "") << c.name;
  }
}

using FontTest = XServerTest;

TEST_F(FontTest, MissingFontEndsWith255) {
  std::string dir = qvtest::MakeTempDir();
  qvtest::WriteFile(dir + "/fonts.dir", "0\n");
  RunResult r = RunInChild([&] {
    gpDisplay = XOpenDisplay(display_name);
    if (!gpDisplay) exit(3);
    char* path[] = {dir.data()};
    XSetFontPath(gpDisplay, path, 1);
    XSync(gpDisplay, False);
    XFontStruct* font = nullptr;
    load_font(&font);
  });
  qvtest::RemoveTree(dir);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "setup.bin: Cannot open 9x15 font\n");
}

TEST_F(FontTest, FontFoundOnTheServer) {
  gpDisplay = XOpenDisplay(display_name);
  ASSERT_NE(gpDisplay, nullptr);
  XFontStruct* font = nullptr;
  load_font(&font);
  ASSERT_NE(font, nullptr);
  EXPECT_EQ(font->max_bounds.width, 9);
  EXPECT_EQ(font->ascent + font->descent, 15);
  XFreeFont(gpDisplay, font);
}

}  // namespace
