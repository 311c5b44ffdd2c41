// The progress indicator: a bar in the window under X, a row of dots on the
// console otherwise. It only moves forward, so repeated reports of the same
// value cost nothing.
#include "display/display.h"
#include "display/display_messages.h"

#include <cstdio>

static int ClampPercent(int percent) {
  if (percent > 100) return 100;
  if (percent < 0) return 0;
  return percent;
}

unsigned long NamedPixel(const char* name) {
  XColor screen = {};
  XColor exact = {};
  XAllocNamedColor(gpDisplay, DefaultColormap(gpDisplay, screen_num), name, &screen,
                   &exact);
  return screen.pixel;
}

static void PaintBar(int percent) {
  int x = gnWindowWidth - 211;
  int y = ((gnWindowHeight - 10) / 2) - 1;
  XSetForeground(gpDisplay, gaGC, NamedPixel("#000080"));
  XFillRectangle(gpDisplay, gaWin, gaGC, x, y, 2 * percent, 12);
  XSetForeground(gpDisplay, gaGC, NamedPixel("black"));
  XDrawRectangle(gpDisplay, gaWin, gaGC, x, y, 200, 12);
  XFlush(gpDisplay);
}

// On the console gnLastPercent counts 5-percent steps; one dot per call in
// which the count grew, however far it jumped.
static void PrintDots(int percent) {
  if (percent == 0 && gnLastPercent == -1) {
    gnLastPercent = 0;
    fputs(kMsgInitializing, stdout);
    return;
  }
  int steps = percent / 5;
  if (steps <= gnLastPercent) return;
  gnLastPercent = steps;
  putchar('.');
  if (steps == 20)
    putchar('\n');
  else
    fflush(stdout);
}

int DrawProgress(int percent) {
  int p = ClampPercent(percent);
  if (!m_bUseX) {
    PrintDots(p);
    return 1;
  }
  if (p <= gnLastPercent) return 1;
  gnLastPercent = p;
  PaintBar(p);
  return 1;
}

void RepaintProgress() {
  gnLastPercent = ClampPercent(gnLastPercent);
  PaintBar(gnLastPercent);
}
