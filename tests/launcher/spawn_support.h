// Starting the built launcher the way a shell or a careless parent would:
// with some of the standard descriptors closed, or with the working
// directory taken away between the fork and the start.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace qvtest {

struct SpawnOptions {
  // Of 0, 1 and 2, the ones the program starts without. Output that goes to
  // a closed descriptor is not seen (out or err stays empty).
  std::vector<int> closed;
  // Runs in the child after it has changed into cwd, just before exec.
  std::function<void()> beforeExec;
};

// Like RunProgram(exe, argv, env, cwd): exactly env, standard input from
// /dev/null, unless options say otherwise.
RunResult RunProgramWith(const std::string& exe, const std::vector<std::string>& argv,
                         const std::vector<std::string>& env, const std::string& cwd,
                         const SpawnOptions& options);

}  // namespace qvtest
