// The state the in-process staging tests start from: the process-wide
// variables of common, staging and display put back, and no X window.
#pragma once

#include "common/common.h"
#include "display/display.h"
#include "staging/staging.h"

namespace qvtest {

inline void ResetAll() {
  ResetCommonState();
  ResetStagingState();
  ResetDisplayState();
  m_bUseX = false;
}

}  // namespace qvtest
