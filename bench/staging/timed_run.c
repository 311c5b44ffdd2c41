/* Runs one side of the staging benchmark and reports its time and peak
 * memory:  timed-run REPORT PROGRAM [ARG]...
 * writes "START SECONDS STATUS MAXRSS_KIB" to REPORT: the monotonic clock
 * just before the fork, the seconds until wait4 returned, the exit status
 * (128 + signal when killed) and ru_maxrss of the program and everything
 * it waited for.
 *
 * The benchmark script does not start the program itself because a child
 * inherits its parent's peak memory: the kernel keeps the larger of the
 * peaks of every image a process has had, and a forked child starts as a
 * copy of the script. This program is small, so its child's figure is the
 * program's own. */
#include <stdio.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fputs("usage: timed-run REPORT PROGRAM [ARG]...\n", stderr);
    return 2;
  }
  double start = now();
  pid_t pid = fork();
  if (pid < 0) return 2;
  if (pid == 0) {
    execvp(argv[2], argv + 2);
    _exit(127);
  }
  int status;
  struct rusage ru;
  if (wait4(pid, &status, 0, &ru) != pid) return 2;
  double seconds = now() - start;
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  FILE* out = fopen(argv[1], "w");
  if (!out) return 2;
  fprintf(out, "%.9f %.9f %d %ld\n", start, seconds, code, ru.ru_maxrss);
  return fclose(out) == 0 ? 0 : 2;
}
