// Feeds arbitrary bytes to the container as the archive directory and data
// area behind a small image whose marker is written, then copies out every
// member it lists and extracts them all, in a private temporary directory.
//
// A directory that asks for more than one volume makes ArchDirectory_SetArchFile
// check the other volume files and end the process when they are missing,
// which is the intended behaviour and not a finding. So each input's
// directory is first read on its own (ArchDirectory_ReadDirectory and
// ArchDirectory_VolumeCount, the same code SetArchFile uses) and inputs that
// would look for further volumes stop there.
//
// ArchDirectory_OpenArchFile, which the installer's own options use, never
// ends the process: every input is also opened with it, and every member,
// whole and its second half, is copied to a descriptor.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "container/container.h"

namespace {

std::string gBase;  // private temporary directory
std::string gImage;
ArchDirectory gDir;

void EmptyDir(const std::string& path);

void RemoveBase() {
  EmptyDir(gBase + "/out");
  rmdir((gBase + "/out").c_str());
  unlink((gBase + "/inst.bin").c_str());
  rmdir(gBase.c_str());
}

void Setup() {
  const char* tmp = getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz_container.XXXXXX";
  char* made = mkdtemp(&tmpl[0]);
  if (!made) abort();
  gBase = made;
  atexit(RemoveBase);
  // 64 bytes of image with "BIGFILE:64" and its NUL at the start.
  gImage = std::string("BIGF") + "ILE:" + "64";
  gImage.push_back('\0');
  gImage.resize(64, 'i');
}

void EmptyDir(const std::string& path) {
  DIR* d = opendir(path.c_str());
  if (!d) return;
  while (struct dirent* e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) unlink((path + "/" + e->d_name).c_str());
  closedir(d);
}

// True when SetArchFile would go looking for further volume files.
bool WantsMoreVolumes(const std::string& path, uint32_t fileSize) {
  ArchDirectory_Init(&gDir);
  gDir.m_pFile = fopen(path.c_str(), "rb");
  if (!gDir.m_pFile) return true;
  gDir.m_nDirOffset = static_cast<int32_t>(gImage.size());
  gDir.m_nVolumeSize = fileSize;
  bool read = ArchDirectory_ReadDirectory(&gDir);
  uint64_t count = read ? ArchDirectory_VolumeCount(&gDir) : 0;
  ArchDirectory_Deinit(&gDir);
  return read && count > 1 && count <= 65536;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (gBase.empty()) Setup();
  std::string path = gBase + "/inst.bin";
  std::string out = gBase + "/out";
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) abort();
  fwrite(gImage.data(), 1, gImage.size(), f);
  fwrite(data, 1, size, f);
  fclose(f);

  ResetContainerState();
  if (!WantsMoreVolumes(path, static_cast<uint32_t>(gImage.size() + size))) {
    ArchDirectory_Init(&gDir);
    if (ArchDirectory_SetArchFile(&gDir, path.c_str())) {
      mkdir(out.c_str(), 0700);
      ArchEntry** list = ArchDirectory_GetRawList(&gDir);
      for (uint32_t i = 0; i < ArchDirectory_GetCount(&gDir); ++i)
        ArchDirectory_GetFile(&gDir, list[i]->pName, out.c_str());
      EmptyDir(out);
      char cwd[4096];
      if (getcwd(cwd, sizeof cwd) && chdir(out.c_str()) == 0) {
        ArchDirectory_ExtractAll(&gDir);
        if (chdir(cwd) != 0) abort();
      }
      EmptyDir(out);
    }
    ArchDirectory_Deinit(&gDir);
  }
  ResetContainerState();
  ArchDirectory_Init(&gDir);
  bool cutShort = false;
  if (ArchDirectory_OpenArchFile(&gDir, path.c_str(), &cutShort)) {
    std::string copy = gBase + "/copy";
    int fd = open(copy.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) abort();
    unlink(copy.c_str());
    ArchEntry** list = ArchDirectory_GetRawList(&gDir);
    for (uint32_t i = 0; i < ArchDirectory_GetCount(&gDir); ++i) {
      uint32_t half = list[i]->nSize / 2;
      ArchDirectory_CopyMemberPart(&gDir, list[i], 0, list[i]->nSize, fd);
      ArchDirectory_CopyMemberPart(&gDir, list[i], half, list[i]->nSize - half, fd);
      if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) abort();
    }
    close(fd);
    ArchDirectory_StreamEnd(&gDir);
  }
  ArchDirectory_Deinit(&gDir);
  unlink(path.c_str());
  return 0;
}
