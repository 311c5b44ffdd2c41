// The process-wide display state and its reset.
#include "display/display.h"

#include <cstdlib>

// Holds the state that the event, progress, font path and window code share, and puts it back to
// its starting values on request.
bool m_bUseX = true;
const char* display_name = nullptr;
Display* gpDisplay = nullptr;
int screen_num = 0;
Window gaWin = 0;
GC gaGC = nullptr;
int32_t gnWindowWidth = 0;
int32_t gnWindowHeight = 0;
int32_t gnLastPercent = -1;
EventNode* m_pEventList = nullptr;
int b_xerror = 0;
XErrorHandler OldErrorHandler = nullptr;

Pixmap gaLogoPixmap = 0;
Pixmap gaLogoMask = 0;
GC gaLogoGC = nullptr;
int gnLogoWidth = 0;
int gnLogoHeight = 0;
XFontStruct* gpFont = nullptr;

// Queued console events are freed, but X handles are only forgotten, so with a window open
// CloseProgressWindow has to run first.
void ResetDisplayState() {
  while (m_pEventList) {
    EventNode* node = m_pEventList;
    m_pEventList = node->pNext;
    free(node);
  }
  m_bUseX = true;
  display_name = nullptr;
  gpDisplay = nullptr;
  screen_num = 0;
  gaWin = 0;
  gaGC = nullptr;
  gnWindowWidth = 0;
  gnWindowHeight = 0;
  gnLastPercent = -1;
  b_xerror = 0;
  OldErrorHandler = nullptr;
  gaLogoPixmap = 0;
  gaLogoMask = 0;
  gaLogoGC = nullptr;
  gnLogoWidth = 0;
  gnLogoHeight = 0;
  gpFont = nullptr;
}
