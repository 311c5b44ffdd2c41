// Catches a progress window that looks or behaves wrong on a real X server:
// misplaced or missing border lines, a logo whose transparent pixels hide the
// background or that sits in the wrong place, a bar of the wrong colour,
// width or outline, a redraw that differs from the first drawing, a bar that
// redraws for values it has already shown, phase events that do not survive
// the trip through the server, and a window that stays up after teardown.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/display/x_test_support.h"

namespace {

// What the window must show with the embedded logo and the bar at `percent`:
// built from the window layout and the logo's own colour table.
Image ExpectedWindow(int percent) {
  const int w = 264, h = 54;
  Image image;
  image.width = w;
  image.height = h;
  image.pixels.assign(w * h, kLightGrey);
  for (int x = 53; x < 53 + 2 * percent; x++)
    for (int y = 21; y < 33; y++) image.set(x, y, kNavy);
  for (int x = 53; x <= 253; x++) image.set(x, 21, kBlack), image.set(x, 33, kBlack);
  for (int y = 21; y <= 33; y++) image.set(53, y, kBlack), image.set(253, y, kBlack);
  for (int x = 0; x < w; x++) image.set(x, 0, kWhite);
  for (int y = 0; y < h; y++) image.set(0, y, kWhite);
  for (int x = 0; x < w; x++) image.set(x, h - 1, kBlack);
  for (int y = 0; y < h; y++) image.set(w - 1, y, kBlack);
  // Colour lines are "<key> c <colour>"; pixel rows follow the 23 of them.
  std::vector<std::pair<char, std::string>> colors;
  for (int i = 1; i <= 23; i++) colors.push_back({gaLogoXpm[i][0], gaLogoXpm[i] + 4});
  for (int j = 0; j < 32; j++) {
    for (int i = 0; i < 32; i++) {
      char key = gaLogoXpm[24 + j][i];
      for (const auto& [k, color] : colors)
        if (k == key && color != "None") image.set(11 + i, 11 + j, HexColor(color));
    }
  }
  return image;
}

// Describes the first pixel where two images differ.
std::string FirstDifference(const Image& got, const Image& want) {
  if (got.width != want.width || got.height != want.height) return "sizes differ";
  for (int y = 0; y < got.height; y++)
    for (int x = 0; x < got.width; x++)
      if (got.at(x, y) != want.at(x, y)) {
        char text[96];
        snprintf(text, sizeof(text), "(%d, %d): got %06x, want %06x", x, y, got.at(x, y),
                 want.at(x, y));
        return text;
      }
  return "";
}

int NavyOnRow(const Image& image, int y) {
  return static_cast<int>(std::count_if(image.pixels.begin() + y * image.width,
                                        image.pixels.begin() + (y + 1) * image.width,
                                        [](uint32_t p) { return p == kNavy; }));
}

bool OutlineShown(const Image& image) {
  return image.at(53, 21) == kBlack && image.at(253, 33) == kBlack && image.at(150, 21) == kBlack;
}

using ProgressWindowTest = XServerTest;

TEST_F(ProgressWindowTest, WindowIsCentredUndecoratedAndSeesOnlyExposures) {
  OpenProgressWindow();
  XSync(gpDisplay, False);
  XWindowAttributes a;
  ASSERT_TRUE(XGetWindowAttributes(gpDisplay, gaWin, &a));
  EXPECT_EQ(a.width, 264);
  EXPECT_EQ(a.height, 54);
  EXPECT_EQ(a.x, (640 - 262) / 2 - 1);
  EXPECT_EQ(a.y, (480 - 52) / 2 - 1);
  EXPECT_EQ(a.border_width, 0);
  EXPECT_TRUE(a.override_redirect);
  EXPECT_EQ(a.your_event_mask, ExposureMask);
  EXPECT_EQ(a.map_state, IsViewable);
  EXPECT_EQ(gnWindowWidth, 264);
  EXPECT_EQ(gnWindowHeight, 54);
  EXPECT_EQ(gnLogoWidth, 32);
  EXPECT_EQ(gnLogoHeight, 32);
  EXPECT_NE(gaLogoMask, 0u) << "the logo's ground is transparent";
  EXPECT_NE(gpFont, nullptr);
}

TEST_F(ProgressWindowTest, FirstExposureDrawsBorderLogoAndEmptyBar) {
  OpenProgressWindow();
  std::vector<uint32_t> codes = ServeEvents();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), kEventRedraw), 1);
  EXPECT_EQ(gnLastPercent, 0);
  EXPECT_EQ(FirstDifference(ReadWindow(), ExpectedWindow(0)), "");
}

TEST_F(ProgressWindowTest, BarAtFortyAndTheSameImageAfterAnExposure) {
  OpenProgressWindow();
  ServeEvents();
  DrawProgress(40);
  Image drawn = ReadWindow();
  EXPECT_EQ(FirstDifference(drawn, ExpectedWindow(40)), "");
  // Clearing with exposures wipes the window and asks for a redraw.
  XClearArea(gpDisplay, gaWin, 0, 0, 0, 0, True);
  XSync(gpDisplay, False);
  EXPECT_NE(FirstDifference(ReadDrawable(gpDisplay, gaWin, 264, 54), drawn), "");
  ServeEvents();
  EXPECT_EQ(gnLastPercent, 40);
  EXPECT_EQ(FirstDifference(ReadWindow(), drawn), "");
}

TEST_F(ProgressWindowTest, BarOnlyMovesForward) {
  OpenProgressWindow();
  ServeEvents();
  struct Step {
    int percent;
    bool clearFirst;  // wipe the bar so that any drawing shows
    int navy;         // fill pixels on a bar row inside the outline
    bool outline;
    int last;
  };
  const Step steps[] = {
      {10, false, 19, true, 10}, {5, true, 0, false, 10},   {10, false, 0, false, 10},
      {11, false, 21, true, 11}, {150, true, 199, true, 100}, {100, true, 0, false, 100},
  };
  for (const Step& s : steps) {
    if (s.clearFirst) XClearArea(gpDisplay, gaWin, 50, 18, 210, 20, False);
    DrawProgress(s.percent);
    Image image = ReadWindow();
    EXPECT_EQ(NavyOnRow(image, 27), s.navy) << s.percent;
    EXPECT_EQ(OutlineShown(image), s.outline) << s.percent;
    EXPECT_EQ(gnLastPercent, s.last) << s.percent;
  }
}

TEST_F(ProgressWindowTest, NegativeFirstValueDrawsTheEmptyOutline) {
  OpenProgressWindow();
  XSync(gpDisplay, False);
  DrawProgress(-5);
  Image image = ReadWindow();
  EXPECT_EQ(gnLastPercent, 0);
  EXPECT_TRUE(OutlineShown(image));
  EXPECT_EQ(NavyOnRow(image, 27), 0);
}

// --- Phase events through the server ----------------------------------------

TEST_F(ProgressWindowTest, PostedEventsComeBackInOrder) {
  OpenProgressWindow();
  ServeEvents();
  SendEvent(4);
  SendEvent(1);
  SendEvent(3);
  SendEvent(9);
  std::vector<uint32_t> codes = ServeEvents();
  codes.erase(std::remove(codes.begin(), codes.end(), 0u), codes.end());
  EXPECT_EQ(codes, (std::vector<uint32_t>{4, 1, 3, 9}));
}

TEST_F(ProgressWindowTest, PostedEventIsAClientMessageToTheWindow) {
  OpenProgressWindow();
  ServeEvents();
  SendEvent(2);
  XEvent event;
  XNextEvent(gpDisplay, &event);
  ASSERT_EQ(event.type, ClientMessage);
  EXPECT_TRUE(event.xclient.send_event);
  EXPECT_EQ(event.xclient.window, gaWin);
  EXPECT_EQ(event.xclient.message_type, 2u);
  EXPECT_EQ(event.xclient.format, 32);
  EXPECT_EQ(event.xclient.data.l[0], 2);
  for (int i = 1; i < 5; i++) EXPECT_EQ(event.xclient.data.l[i], 0) << i;
}

TEST_F(ProgressWindowTest, OnlyTheLastExposureOfASeriesRedraws) {
  OpenProgressWindow();
  ServeEvents();
  auto sendExpose = [](int count) {
    XEvent e;
    memset(&e, 0, sizeof(e));
    e.xexpose.type = Expose;
    e.xexpose.window = gaWin;
    e.xexpose.width = 10;
    e.xexpose.height = 10;
    e.xexpose.count = count;
    XSendEvent(gpDisplay, gaWin, False, ExposureMask, &e);
  };
  sendExpose(2);
  sendExpose(1);
  sendExpose(0);
  XEvent key;
  memset(&key, 0, sizeof(key));
  key.xkey.type = KeyPress;
  key.xkey.window = gaWin;
  XSendEvent(gpDisplay, gaWin, False, 0, &key);
  SendEvent(5);
  XSync(gpDisplay, False);
  std::vector<uint32_t> codes;
  for (int i = 0; i < 5; i++) codes.push_back(NextEvent());
  EXPECT_EQ(codes, (std::vector<uint32_t>{0, 0, 6, 0, 5}));
}

// --- Hide and teardown -------------------------------------------------------

TEST_F(ProgressWindowTest, HideUnmapsAndTeardownDestroysTheWindow) {
  Display* observer = XOpenDisplay(server_.name.c_str());
  ASSERT_NE(observer, nullptr);
  XSelectInput(observer, DefaultRootWindow(observer), SubstructureNotifyMask);
  XSync(observer, False);
  OpenProgressWindow();
  ServeEvents();
  Window win = gaWin;
  HideProgressWindow();
  XSync(gpDisplay, False);
  XWindowAttributes a;
  ASSERT_TRUE(XGetWindowAttributes(observer, win, &a));
  EXPECT_EQ(a.map_state, IsUnmapped);
  CloseProgressWindow();
  EXPECT_EQ(gpDisplay, nullptr);
  EXPECT_FALSE(EventsUntilDestroyed(observer, win).empty());
  XCloseDisplay(observer);
}

// --- Other logos -------------------------------------------------------------

TEST(WindowGeometry, FollowsTheLogoSizeAndCentres) {
  struct Case {
    int w, h, sw, sh;
    WindowGeometry want;
  };
  const Case cases[] = {
      {32, 32, 640, 480, {188, 213, 264, 54}},
      {32, 32, 641, 481, {188, 213, 264, 54}},
      {32, 20, 640, 480, {188, 219, 264, 42}},  // 20 + 20 > 32
      {32, 10, 640, 480, {188, 223, 264, 34}},  // at least 32 inside
      {32, 12, 640, 480, {188, 223, 264, 34}},  // 12 + 20 is not above 32
      {10, 32, 1024, 768, {391, 357, 242, 54}},
  };
  for (const Case& c : cases) {
    WindowGeometry g = ProgressWindowGeometry(c.w, c.h, c.sw, c.sh);
    EXPECT_EQ(g.x, c.want.x) << c.w << "x" << c.h;
    EXPECT_EQ(g.y, c.want.y) << c.w << "x" << c.h;
    EXPECT_EQ(g.width, c.want.width) << c.w << "x" << c.h;
    EXPECT_EQ(g.height, c.want.height) << c.w << "x" << c.h;
  }
}

TEST_F(ProgressWindowTest, OpaqueLogoIsCopiedWithoutMask) {
  // 4 x 20, every pixel coloured: no mask, and the whole block is copied.
  std::vector<std::string> rows = {"4 20 2 1", "r c #FF0000", "g c #00FF00"};
  for (int j = 0; j < 20; j++) rows.push_back(j % 2 ? "rgrg" : "gggr");
  std::vector<const char*> xpm;
  for (const std::string& row : rows) xpm.push_back(row.c_str());
  gpDisplay = XOpenDisplay(display_name);
  ASSERT_NE(gpDisplay, nullptr);
  BuildProgressWindow(xpm.data());
  EXPECT_EQ(gaLogoMask, 0u);
  EXPECT_EQ(gnWindowWidth, 4 + 232);
  EXPECT_EQ(gnWindowHeight, 42);
  ServeEvents();
  Image image = ReadWindow();
  for (int j = 0; j < 20; j++)
    for (int i = 0; i < 4; i++)
      EXPECT_EQ(image.at(11 + i, 11 + j), rows[3 + j][i] == 'r' ? 0xFF0000u : 0x00FF00u)
          << i << "," << j;
  EXPECT_EQ(image.at(15, 11), kLightGrey);
}

}  // namespace
