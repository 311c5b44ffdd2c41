// The marker that tells a packed launcher where its archive directory starts.
//
// The packaging step finds this object in the executable file and writes the
// directory offset in decimal, followed by a NUL, over the start of the
// placeholder. The object is volatile so that the compiler keeps reading the
// bytes from the image at run time instead of folding in the placeholder it
// saw at build time, and `used` so that it survives even when nothing else
// refers to it.
#include "container/container.h"

#include <cstdlib>

__attribute__((used)) volatile const char gaBigFileMarker[24] = "BIGFILE:" "patchpatchpatch";

int32_t ArchDirectory_MarkerNumber() {
  constexpr unsigned kKeyLength = 8;
  char field[sizeof gaBigFileMarker - kKeyLength + 1];
  for (unsigned i = 0; i + 1 < sizeof field; ++i) field[i] = gaBigFileMarker[kKeyLength + i];
  field[sizeof field - 1] = '\0';
  // Leading digits only; the placeholder has none and reads as 0.
  return static_cast<int32_t>(strtol(field, nullptr, 10));
}
