// Shared pieces of the tests that run against a private Xvfb: a fixture that
// starts the server with the misc fonts, and helpers to read back what the
// server holds.
#pragma once

// gtest before Xlib: Xlib defines None and Bool as macros.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <sys/select.h>

#include <cstdint>
#include <string>
#include <vector>

#include "display/display.h"
#include "tests/support/test_support.h"

using qvtest::MiscFontDir;
using qvtest::StartXvfb;
using qvtest::StopXvfb;
using qvtest::XvfbServer;
using qvtest::XvfbUnavailableReason;

// 0xRRGGBB values as the 24-bit TrueColor screen of the test server stores them.
constexpr uint32_t kLightGrey = 0xD3D3D3;
constexpr uint32_t kWhite = 0xFFFFFF;
constexpr uint32_t kBlack = 0x000000;
constexpr uint32_t kNavy = 0x000080;

struct Image {
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;
  uint32_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
  void set(int x, int y, uint32_t v) { pixels[static_cast<size_t>(y) * width + x] = v; }
};

inline Image ReadDrawable(Display* display, Drawable drawable, int width, int height) {
  XSync(display, False);
  XImage* image = XGetImage(display, drawable, 0, 0, width, height, AllPlanes, ZPixmap);
  Image result;
  result.width = width;
  result.height = height;
  result.pixels.resize(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x++) result.set(x, y, XGetPixel(image, x, y) & 0xFFFFFF);
  XDestroyImage(image);
  return result;
}

// The 0xRRGGBB value of an XPM colour word of the form #RRRRGGGGBBBB.
inline uint32_t HexColor(const std::string& word) {
  auto byte = [&](int i) { return static_cast<uint32_t>(std::stoul(word.substr(1 + 4 * i, 2), nullptr, 16)); };
  return byte(0) << 16 | byte(1) << 8 | byte(2);
}

// Events reach the observer when the server gets round to them (after
// another client's disconnect, for example), so the helpers below wait for
// them; a long grace period turns a window that never changes into a failure
// instead of a hang.
inline bool WaitForEvents(Display* observer) {
  if (XPending(observer) > 0) return true;
  fd_set fds;
  FD_ZERO(&fds);
  FD_SET(ConnectionNumber(observer), &fds);
  timeval grace = {30, 0};
  return select(ConnectionNumber(observer) + 1, &fds, nullptr, nullptr, &grace) > 0 &&
         XPending(observer) > 0;
}

// Collects the observer's events up to and including the DestroyNotify of
// `win` (any window when win is 0); empty if it never comes.
inline std::vector<XEvent> EventsUntilDestroyed(Display* observer, Window win) {
  std::vector<XEvent> events;
  while (WaitForEvents(observer)) {
    while (XPending(observer) > 0) {
      XEvent e;
      XNextEvent(observer, &e);
      events.push_back(e);
      if (e.type == DestroyNotify && (win == 0 || e.xdestroywindow.window == win)) return events;
    }
  }
  return {};
}

// A server of our own with the fonts the window needs; the display state is
// reset and points at it.
class XServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason = XvfbUnavailableReason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    ASSERT_TRUE(StartXvfb(&server_, MiscFontDir())) << "Xvfb did not start";
    ResetDisplayState();
    gpProgramName = "setup.bin";
    display_name = server_.name.c_str();
    m_bUseX = true;
  }
  void TearDown() override {
    if (gpDisplay) XCloseDisplay(gpDisplay);
    ResetDisplayState();
    StopXvfb(&server_);
  }

  // Fetches every event already on its way (all requests so far have been
  // processed once XSync returns) and acts on it as the phase loop does for
  // the redraw; returns the codes NextEvent gave.
  std::vector<uint32_t> ServeEvents() {
    std::vector<uint32_t> codes;
    XSync(gpDisplay, False);
    while (XPending(gpDisplay) > 0) {
      uint32_t code = NextEvent();
      codes.push_back(code);
      if (code == kEventRedraw) RedrawWindow();
      if (XPending(gpDisplay) == 0) XSync(gpDisplay, False);
    }
    return codes;
  }

  Image ReadWindow() { return ReadDrawable(gpDisplay, gaWin, gnWindowWidth, gnWindowHeight); }

  XvfbServer server_;
};
