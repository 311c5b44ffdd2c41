// Starts and stops a private Xvfb for one test: a free display number, a font
// path the test chooses, and no server reset when the last client leaves (a
// reset would put the font path back and hide what a test changed).
#pragma once

#include <sys/types.h>

#include <string>

struct XvfbServer {
  pid_t pid = -1;
  std::string name;  // ":<number>"
};

// Why X tests cannot run here (Xvfb or the 9x15 font missing), or "".
std::string XvfbUnavailableReason();

// Starts the server and waits until it accepts connections. fontPath is the
// server's comma-separated font path. Returns false if no server came up.
bool StartXvfb(XvfbServer* server, const std::string& fontPath);
void StopXvfb(XvfbServer* server);

// The directory that holds the "9x15" font.
const char* MiscFontDir();
