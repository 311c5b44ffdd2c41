// Every text the progress display writes, in one place.
#pragma once

// Standard error, followed by exit status 255.
constexpr char kMsgNoXServer[] = "%s: cannot connect to X server %s\n";
constexpr char kMsgNoFont[] = "%s: Cannot open 9x15 font\n";

// Standard output, console progress.
constexpr char kMsgInitializing[] = "\nInitializing installation program";
