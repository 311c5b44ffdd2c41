// The progress window: a light grey, undecorated window centred on the
// screen with a raised border, the logo at the left and the bar at the right.
#include "display/display.h"
#include "display/display_messages.h"

#include <cstdio>
#include <cstdlib>

// Builds, paints and tears down the progress window through the shared display globals.
// OpenProgressWindow connects and has the font path repaired before BuildProgressWindow loads the
// font. Mapping the window brings an exposure event, which NextEvent turns into the redraw code;
// RedrawWindow then paints border, logo and bar. CloseProgressWindow comes last, since it ends the
// connection the others draw on.
WindowGeometry ProgressWindowGeometry(int logoWidth, int logoHeight, int screenWidth,
                                      int screenHeight) {
  // A logo 100 wide gives a window of 332: the logo covers 11 to 110 and PaintBar starts the bar
  // at 332 - 211 = 121.
  int innerWidth = logoWidth + 230;
  int innerHeight = logoHeight + 20 > 32 ? logoHeight + 20 : 32;
  WindowGeometry g;
  g.x = ((screenWidth - innerWidth) / 2) - 1;
  g.y = ((screenHeight - innerHeight) / 2) - 1;
  // One extra pixel on each side holds the border lines.
  g.width = innerWidth + 2;
  g.height = innerHeight + 2;
  return g;
}

void load_font(XFontStruct** font) {
  *font = XLoadQueryFont(gpDisplay, "9x15");
  if (!*font) {
    fprintf(stderr, kMsgNoFont, gpProgramName);
    exit(255);
  }
}

static void CreateLogoGC() {
  XGCValues values = {};
  values.function = GXcopy;
  values.foreground = ~0UL;
  unsigned long valueMask = GCFunction | GCForeground;
  if (gaLogoMask) {
    values.clip_mask = gaLogoMask;
    // The clip origin must equal the copy position in RedrawWindow, or the mask would be shifted
    // against the picture.
    values.clip_x_origin = kLogoX;
    values.clip_y_origin = kLogoY;
    valueMask |= GCClipXOrigin | GCClipYOrigin | GCClipMask;
  }
  gaLogoGC = XCreateGC(gpDisplay, gaWin, valueMask, &values);
}

void BuildProgressWindow(const char** xpm) {
  // NamedPixel reads screen_num, so it is set before any colour is looked up.
  screen_num = DefaultScreen(gpDisplay);
  ConvertXpm(gpDisplay, xpm, &gaLogoPixmap, &gaLogoMask, &gnLogoWidth, &gnLogoHeight);
  WindowGeometry g = ProgressWindowGeometry(gnLogoWidth, gnLogoHeight,
                                            DisplayWidth(gpDisplay, screen_num),
                                            DisplayHeight(gpDisplay, screen_num));
  gnWindowWidth = g.width;
  gnWindowHeight = g.height;

  XSetWindowAttributes attributes = {};
  attributes.background_pixel = NamedPixel("lightgrey");
  attributes.override_redirect = True;
  attributes.event_mask = ExposureMask;
  gaWin = XCreateWindow(gpDisplay, RootWindow(gpDisplay, screen_num), g.x, g.y, g.width,
                        g.height, 0, DefaultDepth(gpDisplay, screen_num), InputOutput,
                        DefaultVisual(gpDisplay, screen_num),
                        CWBackPixel | CWOverrideRedirect | CWEventMask, &attributes);
  // This GC is shared with ConvertXpm and PaintBar, so each user sets the foreground before
  // drawing. It belongs to Xlib and is not freed at teardown.
  gaGC = DefaultGC(gpDisplay, screen_num);
  CreateLogoGC();
  load_font(&gpFont);
  XMapWindow(gpDisplay, gaWin);
  XFlush(gpDisplay);
}

void OpenProgressWindow() {
  gpDisplay = XOpenDisplay(display_name);
  if (!gpDisplay) {
    fprintf(stderr, kMsgNoXServer, gpProgramName, XDisplayName(display_name));
    fprintf(stderr, kMsgNoXServerHint, gpProgramName, gpProgramName);
    exit(255);
  }
  check_fontpath(gpDisplay);
  BuildProgressWindow(gaLogoXpm);
}

void RedrawWindow() {
  int w = gnWindowWidth;
  int h = gnWindowHeight;
  XSetForeground(gpDisplay, gaGC, WhitePixel(gpDisplay, screen_num));
  XDrawLine(gpDisplay, gaWin, gaGC, 0, 0, w - 1, 0);
  XDrawLine(gpDisplay, gaWin, gaGC, 0, 0, 0, h - 1);
  // Black is drawn after white and so owns the two corners both colours touch.
  XSetForeground(gpDisplay, gaGC, BlackPixel(gpDisplay, screen_num));
  XDrawLine(gpDisplay, gaWin, gaGC, w - 1, h - 1, 0, h - 1);
  XDrawLine(gpDisplay, gaWin, gaGC, w - 1, h - 1, w - 1, 0);
  XCopyArea(gpDisplay, gaLogoPixmap, gaWin, gaLogoGC, 0, 0, gnLogoWidth, gnLogoHeight, kLogoX,
            kLogoY);
  // Before any progress this turns -1 into 0 and draws an empty bar.
  RepaintProgress();
}

void HideProgressWindow() {
  XUnmapWindow(gpDisplay, gaWin);
  XFlush(gpDisplay);
}

void CloseProgressWindow() {
  if (gpFont) XUnloadFont(gpDisplay, gpFont->fid);
  XFreePixmap(gpDisplay, gaLogoPixmap);
  if (gaLogoMask) XFreePixmap(gpDisplay, gaLogoMask);
  XFreeGC(gpDisplay, gaLogoGC);
  // Closing the connection also destroys gaWin, so the frees above must precede it.
  XCloseDisplay(gpDisplay);
  gpDisplay = nullptr;
}
