// Catches XPM conversion faults: a transparent colour ("None" in any case)
// or a pixel without a colour line painted instead of left out of the mask,
// a mask kept for a picture that has no transparent pixel, keys of more than
// one character compared wrongly, and colour words taken from the wrong
// entry of a colour line.
#include <string>
#include <vector>

#include "tests/display/x_test_support.h"

namespace {

struct Converted {
  int width = 0, height = 0;
  bool hasMask = false;
  Image pixels;
  Image mask;  // 1 where the pixel is opaque
};

class ConvertXpmTest : public XServerTest {
 protected:
  void SetUp() override {
    XServerTest::SetUp();
    if (IsSkipped()) return;
    gpDisplay = XOpenDisplay(display_name);
    ASSERT_NE(gpDisplay, nullptr);
  }

  Converted Convert(const std::vector<const char*>& xpm) {
    Converted c;
    Pixmap pixmap = 0, mask = 0;
    ConvertXpm(gpDisplay, const_cast<const char**>(xpm.data()), &pixmap, &mask, &c.width,
               &c.height);
    c.pixels = ReadDrawable(gpDisplay, pixmap, c.width, c.height);
    c.hasMask = mask != 0;
    if (mask) {
      c.mask = ReadDrawable(gpDisplay, mask, c.width, c.height);
      XFreePixmap(gpDisplay, mask);
    }
    XFreePixmap(gpDisplay, pixmap);
    return c;
  }
};

TEST_F(ConvertXpmTest, OpaquePictureHasNoMask) {
  Converted c = Convert({"3 2 3 1", "r c #FF0000", "g c #00FF00", "b c #0000FF", "rgb", "bbr"});
  EXPECT_EQ(c.width, 3);
  EXPECT_EQ(c.height, 2);
  EXPECT_FALSE(c.hasMask);
  EXPECT_EQ(c.pixels.pixels,
            (std::vector<uint32_t>{0xFF0000, 0x00FF00, 0x0000FF, 0x0000FF, 0x0000FF, 0xFF0000}));
}

TEST_F(ConvertXpmTest, NoneInAnyCaseIsTransparent) {
  for (const char* none : {"t c None", "t c none", "t c NONE", "t c nOnE"}) {
    Converted c = Convert({"2 2 2 1", "w c white", none, "tw", "wt"});
    ASSERT_TRUE(c.hasMask) << none;
    EXPECT_EQ(c.mask.pixels, (std::vector<uint32_t>{0, 1, 1, 0})) << none;
    // Transparent pixels stay black in the picture itself.
    EXPECT_EQ(c.pixels.pixels, (std::vector<uint32_t>{kBlack, kWhite, kWhite, kBlack})) << none;
  }
}

TEST_F(ConvertXpmTest, PixelWithoutColourLineIsTransparent) {
  Converted c = Convert({"3 1 1 1", "r c red", "rqr"});
  ASSERT_TRUE(c.hasMask);
  EXPECT_EQ(c.mask.pixels, (std::vector<uint32_t>{1, 0, 1}));
  EXPECT_EQ(c.pixels.pixels, (std::vector<uint32_t>{0xFF0000, kBlack, 0xFF0000}));
}

TEST_F(ConvertXpmTest, KeysOfTwoCharacters) {
  Converted c = Convert({"3 1 2 2", "aa c #00FF00", "ab c #FFFF00", "abaaba"});
  ASSERT_TRUE(c.hasMask) << "'ba' has no colour line";
  EXPECT_EQ(c.mask.pixels, (std::vector<uint32_t>{1, 1, 0}));
  EXPECT_EQ(c.pixels.pixels, (std::vector<uint32_t>{0xFFFF00, 0x00FF00, kBlack}));
}

TEST_F(ConvertXpmTest, ColourComesFromTheStandaloneCEntry) {
  // The key itself may be 'c'; other visual keys come first; a line without
  // a "c" entry is skipped, which leaves its pixels transparent.
  Converted c = Convert({"4 1 4 1", "c c #FF0000", "m m white c #00FF00",
                         "s s mycolor c  #0000FF", "x m white", "cmsx"});
  ASSERT_TRUE(c.hasMask);
  EXPECT_EQ(c.mask.pixels, (std::vector<uint32_t>{1, 1, 1, 0}));
  EXPECT_EQ(c.pixels.pixels, (std::vector<uint32_t>{0xFF0000, 0x00FF00, 0x0000FF, kBlack}));
}

TEST_F(ConvertXpmTest, EmbeddedLogoHasTransparentBorderRows) {
  std::vector<const char*> logo(gaLogoXpm, gaLogoXpm + 1 + 23 + 32);
  Converted c = Convert(logo);
  EXPECT_EQ(c.width, 32);
  EXPECT_EQ(c.height, 32);
  ASSERT_TRUE(c.hasMask);
  int opaque = 0;
  for (int x = 0; x < 32; x++) {
    EXPECT_EQ(c.mask.at(x, 0), 0u) << x;
    EXPECT_EQ(c.mask.at(x, 31), 0u) << x;
  }
  for (uint32_t bit : c.mask.pixels) opaque += bit;
  EXPECT_GT(opaque, 200) << "the emblem should be more than a few dots";
}

}  // namespace
