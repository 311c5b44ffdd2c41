// How many workers a run may use: QV_JOBS, else one per core this process
// may run on. Pass 2 and the removal of the staging directory read it the
// same way.
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "staging/staging.h"

namespace {

// taskset and cgroup limits narrow the affinity mask; the online count is
// only the fall-back.
int CoresAvailable() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace

int JobsWanted(int most, bool* bad) {
  if (bad) *bad = false;
  int jobs = CoresAvailable();
  const char* value = getenv("QV_JOBS");
  if (value && *value) {
    char* end = nullptr;
    errno = 0;
    long n = strtol(value, &end, 10);
    if (errno != 0 || end == value || *end != '\0' || n < 1) {
      if (bad) *bad = true;
    } else {
      jobs = n > most ? most : static_cast<int>(n);
    }
  }
  return jobs > most ? most : jobs;
}

void ChooseJobs() {
  bool bad;
  gnJobs = JobsWanted(kMaxJobs, &bad);
  if (bad) fprintf(stderr, kMsgBadJobs, gpProgramName, getenv("QV_JOBS"));
}
