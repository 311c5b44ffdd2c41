// What only the patch tests need beside the shared helpers: the built
// stand-in runtime libraries copied into a test's directory.
#pragma once

#include <string>

#include "tests/support/test_support.h"

using qvtest::Exists;
using qvtest::MakeDirs;
using qvtest::ReadFile;
using qvtest::RunInChild;
using qvtest::RunResult;
using qvtest::SetTimes;
using qvtest::TempDir;
using qvtest::WriteFile;

// Copies a built stand-in library into dir under the given name.
void InstallLibrary(const std::string& library, const std::string& dir, const std::string& name);
