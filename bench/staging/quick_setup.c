/* The setup program of the staging benchmark: it ends at once. Before that
 * it records, into the file named by QV_BENCH_HWM, its parent's peak
 * resident memory (VmHWM; for the launcher it then covers all of staging)
 * and the monotonic clock at its end, which splits a run into unpacking
 * and clean-up. */
#include <stdio.h>
#include <time.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(void) {
  const char* out = getenv("QV_BENCH_HWM");
  if (!out) return 0;
  char path[64], line[256];
  snprintf(path, sizeof path, "/proc/%d/status", (int)getppid());
  FILE* status = fopen(path, "r");
  FILE* dest = fopen(out, "w");
  if (!status || !dest) return 1;
  while (fgets(line, sizeof line, status))
    if (strncmp(line, "VmHWM:", 6) == 0) fputs(line + 6, dest);
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  fprintf(dest, "%lld.%09ld\n", (long long)now.tv_sec, now.tv_nsec);
  fclose(status);
  fclose(dest);
  return 0;
}
