/*
 * Puts library files into test directories, overwriting a file already there under that name.
 */
#include "patch_test_support.h"

#include <filesystem>

void InstallLibrary(const std::string& library, const std::string& dir, const std::string& name) {
  std::filesystem::copy_file(library, dir + "/" + name,
                             std::filesystem::copy_options::overwrite_existing);
}
