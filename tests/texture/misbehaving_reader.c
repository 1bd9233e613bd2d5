// A picture reader gone wrong, for the decoder's tests. Preloaded into the
// decoder, it takes over libpng's png_read_info in the decoder's workers
// (and nowhere else) for PNG pictures of the widths below, which the tests
// write: each does there what some reader has done. It also stops a worker
// as the worker's first thread starts, while the file that
// MISBEHAVING_STOP_MARK names exists: as a shell's Ctrl+Z can stop it there.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

enum {
  kOpensThenWorks = 1001,   // opens a file it may not, then goes on working
  kAbortsOnEnomem = 1002,   // aborts right after a failed allocation
  kSaysAllocFailed = 1003,  // prints that an allocation failed, gives up
  kPrintsALot = 1004,       // prints 2 MB, then reads the picture
  kOpensThenEnds = 1005,    // opens a file it may not, works, then exits
};

// How long kOpensThenEnds works after its open was refused before it exits
// by itself (status 7): half a second past the worker's grace (1 s), by the
// worker's own clock.
static const double kWorksOnSeconds = 1.5;

// libpng's own, reached through the loader: the toolkit's PNG reader
// links it, so its headers are not needed here.
typedef void* Png;
typedef void* PngInfo;

// Work nobody reads, kept by volatile so the compiler cannot drop the loop.
static volatile unsigned long busy_work;

static void* Next(const char* name) { return dlsym(RTLD_NEXT, name); }

static double Now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int InWorker(void) {
  char name[17] = "";
  prctl(PR_GET_NAME, name);
  return strcmp(name, "twistview-wrk") == 0;
}

void png_read_info(Png png, PngInfo info) {
  ((void (*)(Png, PngInfo))Next("png_read_info"))(png, info);
  if (!InWorker()) return;
  switch (((unsigned (*)(Png, PngInfo))Next("png_get_image_width"))(png, info)) {
    case kOpensThenWorks: {
      const int fd = open("misbehaving-reader-wants-this", O_RDONLY);
      (void)fd;
      for (;;) ++busy_work;
    }
    case kOpensThenEnds: {
      const int fd = open("misbehaving-reader-wants-this", O_RDONLY);
      (void)fd;
      // The refusal set the worker's timer before open returned, so once
      // this clock has passed the grace the timer has too, and the signal
      // it sent is taken before this code runs on, however busy the
      // machine: a worker ended at its grace never gets to the exit.
      const double refused = Now();
      while (Now() - refused < kWorksOnSeconds) ++busy_work;
      _exit(7);
    }
    case kAbortsOnEnomem:
      errno = ENOMEM;
      abort();
    case kSaysAllocFailed:
      fputs("Failed to allocate the row pointers\n", stderr);
      ((void (*)(Png, const char*))Next("png_error"))(png, "out of rows");
      abort();  // png_error does not return
    case kPrintsALot: {
      static const char line[] = "a reader's warning, over and over\n";
      for (int i = 0; i < (2 << 20) / (int)(sizeof line - 1); ++i) fputs(line, stderr);
      return;
    }
    default:
      return;
  }
}

struct ThreadStart {
  void* (*routine)(void*);
  void* argument;
};

// Whether the worker's main thread waits in a futex (system call 202 on
// x86-64, 98 on arm64): for the thread that is starting, by then.
static int MainThreadWaits(void) {
  char path[64], call[32] = "";
  snprintf(path, sizeof path, "/proc/self/task/%d/syscall", (int)getpid());
  const int fd = open(path, O_RDONLY);
  if (fd < 0) return 1;  // nothing to wait for
  const ssize_t got = read(fd, call, sizeof call - 1);
  close(fd);
  if (got <= 0) return 1;
  call[got] = '\0';
#if defined(__aarch64__)
  return strncmp(call, "98 ", 3) == 0;
#else
  return strncmp(call, "202 ", 4) == 0;
#endif
}

static void* StopThenStart(void* start) {
  const struct ThreadStart s = *(struct ThreadStart*)start;
  free(start);
  const double from = Now();
  while (!MainThreadWaits() && Now() - from < 10) usleep(1000);
  kill(getpid(), SIGSTOP);
  return s.routine(s.argument);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*), void* argument) {
  typedef int (*Create)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  const Create create = (Create)Next("pthread_create");
  static int started;  // each worker is a fresh copy of the decoder
  const char* mark = getenv("MISBEHAVING_STOP_MARK");
  if (!InWorker() || started++ > 0 || mark == NULL || access(mark, F_OK) != 0)
    return create(thread, attributes, routine, argument);
  struct ThreadStart* start = malloc(sizeof *start);
  if (start == NULL) return EAGAIN;
  start->routine = routine;
  start->argument = argument;
  const int status = create(thread, attributes, StopThenStart, start);
  if (status != 0) free(start);
  return status;
}
