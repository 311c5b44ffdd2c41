// Every text the patch step writes, in one place. All of them go to standard
// error; they begin with a line feed because they follow the progress dots
// or the window without a line break of their own.
#pragma once

// Runtime library cannot be loaded (with the loader's error text).
constexpr const char kMsgCouldNotLoadDll[] = "\ncould not load dll: '%s'";
// First line of patch.inf is empty (with the staged patch.inf's path).
constexpr const char kMsgPatchFileError[] = "\nerror in patch file '%s'";
// -patch path without a "program" subdirectory (with the -patch path).
constexpr const char kMsgInvalidInstallPath[] = "\nPath to office installation is invalid '%s'!\n";
// No version key leads to an installation: three texts, the last with the program name.
constexpr const char kMsgNotFound[] = "\nQuorvane 6.1 / Melbrite 6.1 was not found on your system.";
constexpr const char kMsgSpecifyManually[] = "\nTo specify the folder manually use:\n";
constexpr const char kMsgUsagePatch[] = "\n%s -patch <path to installation>\n";
// An entry could not be copied (line, program directory, staging directory).
constexpr const char kMsgCopyError[] = "\nerror copying file '%s'\nfrom: %s\nto: %s\n";
// putenv refused the font path assignment (with the assignment).
constexpr const char kMsgFontPath[] = "\ncould not set fontpath: '%s'";
