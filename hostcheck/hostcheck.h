// Host checks: the loader must find the C library, which must be 2.2 or newer.
#pragma once

struct LibCheckEntry {
  int bFound;
  const char* pName;
};
extern LibCheckEntry staticLibCheckList[1];
void ResetHostcheckState();

void check_system();
void check_glibc();
const char* CheckSuSE();
void ChopNewline(char* text);
