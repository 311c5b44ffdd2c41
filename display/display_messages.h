// Every text the progress display writes, in one place.
#pragma once

// Standard error, followed by exit status 255.
constexpr char kMsgNoXServer[] = "%s: cannot connect to X server %s\n";
// The line behind it: how to go on. Every %s is the program name.
constexpr char kMsgNoXServerHint[] =
    "%s: without X, install unattended with -r or -r:FILE, or set DISPLAY; see %s --installer-help\n";
constexpr char kMsgNoFont[] = "%s: Cannot open 9x15 font\n";

// Standard output, console progress.
constexpr char kMsgInitializing[] = "\nInitializing installation program";
