// Font path repair. A server whose font path names a directory that has
// gone away refuses every later font path request and may fail to open
// fonts; resetting the path one entry at a time finds the entries the server
// still accepts. The change is made on the server and outlasts the launcher.
#include "display/display.h"

#include <vector>

int NewErrorHandler(Display*, XErrorEvent*) {
  b_xerror = 1;
  return 0;
}

// Sets the path and waits until any error it causes has been handled.
static bool FontPathAccepted(Display* display, char** entries, int count) {
  b_xerror = 0;
  XSetFontPath(display, entries, count);
  XSync(display, False);
  return !b_xerror;
}

static int RebuildFontPath(Display* display, char** path, int count) {
  std::vector<char*> kept;
  kept.reserve(count);
  int dropped = 0;
  for (int i = 0; i < count; i++) {
    kept.push_back(path[i]);
    if (!FontPathAccepted(display, kept.data(), static_cast<int>(kept.size()))) {
      kept.pop_back();
      dropped = 1;
    }
  }
  return dropped;
}

int check_fontpath(Display* display) {
  if (!display) return 0;
  OldErrorHandler = XSetErrorHandler(NewErrorHandler);
  int count = 0;
  char** path = XGetFontPath(display, &count);
  int dropped = 0;
  if (!FontPathAccepted(display, path, count)) dropped = RebuildFontPath(display, path, count);
  if (path) XFreeFontPath(path);
  XSetErrorHandler(OldErrorHandler);
  return dropped;
}
