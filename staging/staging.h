// Staging: the staging directory, the two unpack passes with their space
// check and progress accounting, and the preparation of the staged setup
// program (setup.ini, zebrc, version links, permissions, -extract).
#pragma once

#include <dirent.h>

#include <cstdint>

#include "common/common.h"
#include "container/container.h"

// --- Process-wide staging state ---------------------------------------------
extern char gaSetupPath[kPathSize];   // the setup program to run
extern char gaExtractDir[kPathSize];  // target of an -extract run
extern bool m_bDeleteTemp;            // remove the staging directory at the end
extern bool bExtractBIG;              // -extract run
extern int32_t nSetupSize;            // the number behind the container marker

extern bool gbSize;                   // listed sizes count towards the totals
extern uint32_t nMinTempSize;         // bytes (later KiB) needed for staging
extern int32_t gnTotalSize;           // the 100 % mark of the progress display
extern int32_t gnLastBytesWritten;
extern int32_t gnTotalBytesWritten;
extern bool bIsKorLib;                // last listed file is the runtime library
extern bool bUnpackLib;               // last listed file is a support library

void ResetStagingState();

// --- Staging directory ------------------------------------------------------
char* GetTempPath(char* buffer, unsigned size);
void GetTempFile(char* buffer, unsigned size);
void KillDir(DIR* stream);
void KillSetupDir();

// --- Unpack passes and space check ------------------------------------------
void UnpackBIG2Temp(ArchDirectory* record, bool first_pass);
int Unpack2Temp(bool first_pass);
void __EnumFilesCallBack(const char* name, uint32_t size, int32_t extra);
int32_t __UnzipCallback(int32_t position);

// --- Staging the setup program ----------------------------------------------
int InstallBigSetupFile();
int InstallSetupFile(ArchDirectory* record);
int makeSymLink(const char* name);
