// Every text the host checks write (all to standard output), in one place.
#pragma once

// Wording for the library, loader and glibc version checks. Three texts are printf formats taking
// one string each; the others contain no conversions.
constexpr char kMsgCheckFailed[] = "\nERROR: setup system check failed:\n";
constexpr char kMsgLibNotFound[] = "\t%s   library not found\n";
// Written one per line after the missing libraries.
constexpr const char* kMsgGlibcExplanation[] = {
    "\nQuorvane 5.0 uses the new glibc2 (=libc6).",
    "The libraries above could not be found.\n",
    "The glibc_inst.tar package includes a README file which describes",
    "how to install these libraries. It will be made available on the Pellworth",
    "ftp mirror sites in the same directory as the Quorvane installation files.\n",
};
constexpr char kMsgNoLoader[] =
    "Since there is no /lib/ld-linux.so.2 your system probably\n"
    "does not support glibc2. Please install the glibc_inst.tar package.";
// The %s sits between quotes, so a release line that kept its newline would push the closing quote
// onto the next line.
constexpr char kMsgKnownDistribution[] =
    "Since you seem to use\n\t\"%s\"\nas distribution this is probably not a problem.\n\n";
// Ends without a newline; the one opening kMsgProceedQuestion finishes this line when the question
// follows directly.
constexpr char kMsgTryAnyway[] =
    "You can try to run setup (and Quorvane) anyway. If it does\n"
    "not work or you experience strange crashes or get unresolved symbol errors\n"
    "we recommend installing the glibc_inst.tar package.";
constexpr char kMsgProceedQuestion[] = "\nDo you want to proceed anyway ? <y/n> ";

constexpr char kMsgGlibcVersion[] = "glibc version: %s\n";
// Names the same minimum as CheckGlibcVersionText, 2.2, so the two must change together.
constexpr char kMsgWrongGlibc[] = "error: wrong glibc version, you need at least 2.2.0";
