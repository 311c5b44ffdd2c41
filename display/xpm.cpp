// ConvertXpm: turns the small subset of XPM that the embedded logo uses into
// a pixmap and a clip mask. Only the header numbers, one "c" colour word per
// colour line and plain pixel rows are understood.
#include "display/display.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// One opaque colour: the key characters used in the pixel rows and the server pixel they stand
// for.
struct XpmColor {
  std::string key;
  unsigned long pixel;
};

// The colour word behind the first "c" that stands alone after the key, or
// an empty text when the line has none.
std::string ColorWord(const char* line, size_t keyLength) {
  if (strlen(line) < keyLength) return "";
  const char* p = line + keyLength;
  // The search starts behind the key, so a key that itself contains "c" is not taken for the
  // marker. With key length 1, "a c #FF0000" gives "#FF0000".
  for (; *p; p++) {
    if (*p == 'c' && isspace(static_cast<unsigned char>(p[1]))) break;
  }
  if (!*p) return "";
  p++;
  while (isspace(static_cast<unsigned char>(*p))) p++;
  const char* end = p;
  while (*end && !isspace(static_cast<unsigned char>(*end))) end++;
  return std::string(p, end);
}

bool IsTransparent(const std::string& color) {
  return color.size() >= 4 && strncasecmp(color.c_str(), "none", 4) == 0;
}

std::vector<XpmColor> ReadColors(Display* display, const char** xpm, int count,
                                 int keyLength) {
  int screen = DefaultScreen(display);
  std::vector<XpmColor> colors;
  colors.reserve(count);
  for (int i = 1; i <= count; i++) {
    std::string word = ColorWord(xpm[i], keyLength);
    // Such colours get no entry; ConvertXpm treats a key it cannot find as transparent.
    if (word.empty() || IsTransparent(word)) continue;
    XColor screenColor = {};
    XColor exact = {};
    XAllocNamedColor(display, DefaultColormap(display, screen), word.c_str(), &screenColor,
                     &exact);
    // A non-empty word proves that the line is longer than the key, so this reads keyLength
    // characters within it.
    colors.push_back({std::string(xpm[i], keyLength), screenColor.pixel});
  }
  return colors;
}

const XpmColor* FindColor(const std::vector<XpmColor>& colors, const char* key,
                          int keyLength) {
  // The key points into a pixel row and has no end of its own, hence the explicit length. With
  // duplicate keys the first colour line wins.
  for (const XpmColor& color : colors)
    if (color.key.compare(0, keyLength, key, keyLength) == 0) return &color;
  return nullptr;
}

}  // namespace

// Draws the picture and its mask side by side, one point in each per opaque pixel. The caller owns
// the resulting pixmaps; CloseProgressWindow frees them.
void ConvertXpm(Display* display, const char** xpm, Pixmap* pixmap, Pixmap* mask,
                int* width, int* height) {
  int w = 0, h = 0, count = 0, keyLength = 0;
  sscanf(xpm[0], "%d %d %d %d", &w, &h, &count, &keyLength);
  int screen = DefaultScreen(display);
  Window root = RootWindow(display, screen);
  GC gc = DefaultGC(display, screen);
  std::vector<XpmColor> colors = ReadColors(display, xpm, count, keyLength);

  Pixmap picture = XCreatePixmap(display, root, w, h, DefaultDepth(display, screen));
  XSetForeground(display, gc, BlackPixel(display, screen));
  // A new pixmap has undefined contents, so pixels that are skipped below need this black ground.
  XFillRectangle(display, picture, gc, 0, 0, w, h);

  Pixmap bits = XCreatePixmap(display, root, w, h, 1);
  XGCValues values = {};
  // The mask starts with all bits 0, and the later switch to GXset makes each drawn point 1. It
  // needs its own GC because a GC only fits drawables of its depth, here 1.
  values.function = GXclear;
  values.foreground = ~0UL;
  GC maskGC = XCreateGC(display, bits, GCFunction | GCForeground, &values);
  XFillRectangle(display, bits, maskGC, 0, 0, w, h);
  XSetFunction(display, maskGC, GXset);

  bool transparent = false;
  for (int j = 0; j < h; j++) {
    // Rows follow the header and the colour lines: with 3 colours, row 0 is xpm[4].
    const char* row = xpm[count + 1 + j];
    size_t rowLength = strlen(row);
    for (int i = 0; i < w; i++) {
      const char* key = row + static_cast<size_t>(i) * keyLength;
      // A short row leaves its missing pixels transparent.
      const XpmColor* color = static_cast<size_t>(i + 1) * keyLength <= rowLength
                                  ? FindColor(colors, key, keyLength)
                                  : nullptr;
      if (!color) {
        transparent = true;
        continue;
      }
      XSetForeground(display, gc, color->pixel);
      XDrawPoint(display, picture, gc, i, j);
      XDrawPoint(display, bits, maskGC, i, j);
    }
  }
  XFreeGC(display, maskGC);
  // A mask of 0 tells CreateLogoGC to leave clipping off.
  if (!transparent) {
    XFreePixmap(display, bits);
    bits = 0;
  }
  *pixmap = picture;
  *mask = bits;
  *width = w;
  *height = h;
}
