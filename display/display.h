// Progress display: the phase events, the progress indicator (X bar or
// console dots), the X11 progress window with its logo, and the X font path
// repair.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>

#include "common/common.h"

// --- Process-wide display state ---------------------------------------------
extern bool m_bUseX;                // X window and X phase events in use
extern const char* display_name;    // X display to open; null = default
extern Display* gpDisplay;
extern int screen_num;
extern Window gaWin;
extern GC gaGC;
extern int32_t gnWindowWidth, gnWindowHeight;
extern int32_t gnLastPercent;       // last progress shown; -1 = nothing yet

struct EventNode {
  uint32_t nEvent;
  EventNode* pNext;
};
extern EventNode* m_pEventList;     // console-mode phase event queue

extern int b_xerror;
extern XErrorHandler OldErrorHandler;

// The logo and font, held from the window set-up to the teardown.
extern Pixmap gaLogoPixmap;
extern Pixmap gaLogoMask;           // 0 when the logo has no transparent pixel
extern GC gaLogoGC;
extern int gnLogoWidth, gnLogoHeight;
extern XFontStruct* gpFont;

// Puts all of the above back to the values the program starts with.
void ResetDisplayState();

// --- Phase events -----------------------------------------------------------
// Codes 1 to 5 are the phases, 6 redraws the window, 0 means "nothing to do".
constexpr uint32_t kEventStart = 1;
constexpr uint32_t kEventInstall = 2;
constexpr uint32_t kEventHide = 3;
constexpr uint32_t kEventRunSetup = 4;
constexpr uint32_t kEventCleanUp = 5;   // also what an empty console list gives
constexpr uint32_t kEventRedraw = 6;
void SendEvent(uint32_t code);
uint32_t NextEvent();

// --- Progress indicator -----------------------------------------------------
int DrawProgress(int percent);
// The pixel of a named colour in the default colormap of gpDisplay.
unsigned long NamedPixel(const char* name);
void RepaintProgress();  // redraw the bar at the last value shown

// --- Progress window --------------------------------------------------------
extern const char* gaLogoXpm[];
void ConvertXpm(Display* display, const char** xpm, Pixmap* pixmap, Pixmap* mask,
                int* width, int* height);
void load_font(XFontStruct** font);
// main's X set-up: connect (or end with status 255), repair the font path,
// build and map the window.
void OpenProgressWindow();
// The window part of the set-up on an open gpDisplay, with any logo.
void BuildProgressWindow(const char** xpm);
// Where the window goes and how big it is, for a logo and a screen size.
struct WindowGeometry {
  int x, y, width, height;
};
WindowGeometry ProgressWindowGeometry(int logoWidth, int logoHeight, int screenWidth,
                                      int screenHeight);
constexpr int kLogoX = 11, kLogoY = 11;  // logo position inside the window
void RedrawWindow();         // phase event 6
void HideProgressWindow();   // phase event 3
void CloseProgressWindow();  // phase event 5 teardown

// --- Font path repair -------------------------------------------------------
int check_fontpath(Display* display);
int NewErrorHandler(Display* display, XErrorEvent* error);
