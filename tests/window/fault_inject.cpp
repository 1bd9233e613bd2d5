// Preloaded into the real twistview by the signal tests: after the tenth
// presented frame the viewer's own main thread really faults, the way a
// bug would, with FAULT one of segv, bus, fpe, ill or abrt. With
// FAULT_HOLDING_XLIB=1 it first takes Xlib's display lock, as a fault in
// the middle of a buffer swap would find it, so that anything in the
// crash path that talks to the X server waits on that lock for good.
#include <GL/glx.h>
#include <X11/Xlib.h>
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

int gFrames = 0;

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

extern "C" void SDL_GL_SwapBuffers(void) {
  static auto next = reinterpret_cast<void (*)(void)>(dlsym(RTLD_NEXT, "SDL_GL_SwapBuffers"));
  next();
  const char* kind = std::getenv("FAULT");
  if (kind == nullptr || ++gFrames < 10) return;
  if (const char* holding = std::getenv("FAULT_HOLDING_XLIB"); holding != nullptr && holding[0] == '1') {
    if (Display* display = glXGetCurrentDisplay()) XLockDisplay(display);
  }
  Fault(kind);
}
