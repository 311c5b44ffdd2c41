// The launcher driver: command line, absolute program path, relaunch, and
// the phase loop that sequences a run.
#pragma once

int __getFullPath(const char* path, char* out, unsigned outSize);
int MayUseX(int argc, char** argv);
