// A program linked against libX11 the ordinary way (no search path of its
// own): the control that shows a planted library of a libX11 dependency is
// loaded from "." in LD_LIBRARY_PATH. It only has to start.
#include <X11/Xlib.h>

int main(int argc, char**) {
  // Never true; keeps the reference to libX11 without calling it.
  if (argc > 1000) XCloseDisplay(XOpenDisplay(nullptr));
  return 0;
}
