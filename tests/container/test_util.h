// What only the container and packaging tests need beside the shared
// helpers: filler bytes that never form the marker key.
#pragma once

#include <cstdint>
#include <string>

#include "tests/support/test_support.h"

namespace qvtest {

// Deterministic filler bytes that never form the marker key.
inline std::string Pattern(size_t size, unsigned seed = 1) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>((x >> 16) & 0x7f);
    if (s[i] == 'B') s[i] = 'b';
  }
  return s;
}

}  // namespace qvtest
