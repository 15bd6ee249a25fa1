/* Preloaded into the daemon by heap_soak.sh: a thread that writes the live
 * heap (glibc's in-use plus mmapped bytes, the figure the watchdog checks)
 * to the file named by HEAP_PROBE_OUT every HEAP_PROBE_INTERVAL seconds.
 * It reads the process from inside, so nothing has to stop the daemon. */
#define _GNU_SOURCE
#include <malloc.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static char path[4096];
static unsigned interval = 30;

static void* probe(void* unused) {
  (void)unused;
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    struct mallinfo2 info = mallinfo2();
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    FILE* out = fopen(path, "a");
    if (out != NULL) {
      fprintf(out, "%ld %zu\n", (long)(now.tv_sec - start.tv_sec), info.uordblks + info.hblkhd);
      fclose(out);
    }
    sleep(interval);
  }
  return NULL;
}

__attribute__((constructor)) static void startProbe(void) {
  const char* out = getenv("HEAP_PROBE_OUT");
  if (out == NULL) return;
  snprintf(path, sizeof path, "%s", out);
  const char* every = getenv("HEAP_PROBE_INTERVAL");
  if (every != NULL && atoi(every) > 0) interval = (unsigned)atoi(every);
  /* Only the daemon itself is probed, not the tools it starts. */
  unsetenv("HEAP_PROBE_OUT");
  unsetenv("LD_PRELOAD");
  pthread_t thread;
  if (pthread_create(&thread, NULL, probe, NULL) == 0) pthread_detach(thread);
}
