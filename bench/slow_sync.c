// Makes every fsync and fdatasync of the process that preloads it wait SLOW_SYNC_MS milliseconds
// (default 50) before it syncs: a disk other work keeps busy, for the benchmarks that ask for one
// (terminal_output_load.py with BENCH_SLOW_SYNC_MS). Built by the benchmark itself.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <time.h>

static void wait_a_while(void) {
  const char* text = getenv("SLOW_SYNC_MS");
  const long ms = text ? atol(text) : 50;
  struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&pause, &pause) != 0) {
  }
}

int fsync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  wait_a_while();
  return real(fd);
}

int fdatasync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  wait_a_while();
  return real(fd);
}
