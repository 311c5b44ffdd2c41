// Starting a program with standard descriptors closed (RunProgramWith) is
// one of the shared helpers now, for the engine's tests too; this header
// stays for the tests that include it by this name.
#pragma once

#include "tests/support/test_support.h"
