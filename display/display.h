// Progress display: the phase events, the progress indicator (X bar or
// console dots), the X11 progress window with its logo, and the X font path
// repair.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>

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

// Puts all of the above back to the values the program starts with.
void ResetDisplayState();

// --- Phase events -----------------------------------------------------------
// Codes 1 to 5 are the phases, 6 redraws the window, 0 means "nothing to do".
void SendEvent(uint32_t code);
uint32_t NextEvent();

// --- Progress indicator -----------------------------------------------------
int DrawProgress(int percent);
void RepaintProgress();  // redraw the bar at the last value shown

// --- Progress window --------------------------------------------------------
extern const char* gaLogoXpm[];
void ConvertXpm(Display* display, const char** xpm, Pixmap* pixmap, Pixmap* mask,
                int* width, int* height);
void load_font(XFontStruct** font);
// main's X set-up: connect (or end with status 255), repair the font path,
// build and map the window.
void OpenProgressWindow();
void RedrawWindow();         // phase event 6
void HideProgressWindow();   // phase event 3
void CloseProgressWindow();  // phase event 5 teardown

// --- Font path repair -------------------------------------------------------
int check_fontpath(Display* display);
int NewErrorHandler(Display* display, XErrorEvent* error);
