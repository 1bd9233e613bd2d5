// Preloaded into the real twistview by the signal tests: after the tenth
// presented frame the viewer's own main thread really faults, the way a
// bug would, with FAULT one of segv, bus, fpe, ill or abrt. With
// FAULT_IN_XLIB=1 the fault comes instead inside the next X request that
// waits for its reply (libxcb's poll), in the middle of Xlib's bookkeeping,
// as a fault or a signal during a buffer swap finds it: anything in the
// crash path that waits for an X reply in turn then waits for good.
// With FAULT=hang-mode instead, SDL_SetVideoMode never returns, as it does
// not where the window system never answers; with FAULT=slow-mode it works
// for 12 s of processor time first, as a viewer under valgrind does.
#include <poll.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "preload_next.h"

namespace {

int gFrames = 0;
bool gArmed = false;  // fault in the main thread's next poll

[[noreturn]] void Fault(const char* kind) {
  if (std::strcmp(kind, "segv") == 0) {
    *static_cast<volatile int*>(nullptr) = 1;
  } else if (std::strcmp(kind, "fpe") == 0) {
    volatile int one = 1, zero = 0;  // both unknown: a real division (1 / x alone compiles to none)
    volatile int quotient = one / zero;
    (void)quotient;
  } else if (std::strcmp(kind, "ill") == 0) {
    __builtin_trap();
  } else if (std::strcmp(kind, "bus") == 0) {
    // A mapped page whose file has been cut short.
    char name[] = "/tmp/fault-inject-XXXXXX";
    const int fd = mkstemp(name);
    unlink(name);
    if (fd >= 0 && ftruncate(fd, 4096) == 0) {
      volatile char* page = static_cast<volatile char*>(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
      if (ftruncate(fd, 0) == 0 && page != MAP_FAILED) (void)page[0];
    }
  }
  std::abort();  // "abrt", and any fault that did not happen
}

}  // namespace

extern "C" {

void SDL_GL_SwapBuffers(void) {
  static auto next = Next<void (*)(void)>("SDL_GL_SwapBuffers");
  next();
  const char* kind = std::getenv("FAULT");
  if (kind == nullptr || ++gFrames < 10) return;
  const char* inXlib = std::getenv("FAULT_IN_XLIB");
  if (inXlib != nullptr && inXlib[0] == '1') {
    gArmed = true;
    return;
  }
  Fault(kind);
}

// SDL's types are not needed: only the symbol's name counts.
void* SDL_SetVideoMode(int width, int height, int bpp, unsigned flags) {
  static auto next = Next<void* (*)(int, int, int, unsigned)>("SDL_SetVideoMode");
  const char* kind = std::getenv("FAULT");
  while (kind != nullptr && std::strcmp(kind, "hang-mode") == 0) pause();
  if (kind != nullptr && std::strcmp(kind, "slow-mode") == 0) {
    timespec t{};
    volatile unsigned long spins = 0;
    do {
      for (int i = 0; i < 100000; ++i) spins = spins + 1;
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    } while (t.tv_sec < 12);
  }
  return next(width, height, bpp, flags);
}

int poll(pollfd* fds, nfds_t count, int timeout) {
  static auto next = Next<int (*)(pollfd*, nfds_t, int)>("poll");
  if (gArmed && gettid() == getpid()) {
    gArmed = false;  // once: the crash path's own requests go through
    Fault(std::getenv("FAULT"));
  }
  return next(fds, count, timeout);
}

}  // extern "C"
