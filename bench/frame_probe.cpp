// Preloaded into a program under measurement (LD_PRELOAD), it watches the
// buffer swaps and the spin, and at exit appends one line of figures to the
// file named by PROBE_OUT:
//   frames first_frame_s span_s spin_deg spin_span_s cpu_span_s cpu_total_s wall_s maxrss_kb spin_calls
//   main_frame_cpu_s main_rest_cpu_s
// frames are the program's own swaps: SDL_GL_SwapBuffers, or glXSwapBuffers
// called by the program itself (glxgears). A swap SDL makes on its own
// (sdl12-compat presents a cleared frame when the mode is set, and makes
// every swap through SDL 2, which calls glXSwapBuffers through a pointer it
// looked up in the GL library) is not one of them.
// first_frame_s counts from PROBE_T0 (seconds since the epoch, as bash's
// $EPOCHREALTIME gives it, taken just before the program was started) to
// the return of the first swap. span_s runs from the second swap to the
// last (the first is slow: the window appears), over frames - 2 frames, and
// cpu_span_s is the processor time of all threads over that span. spin_deg
// is the turn about +y between the first and the last glRotatef of the run,
// spin_span_s the time between those two calls, spin_calls the number of
// such calls (one a drawn frame in the viewer).
// cpu_total_s is the processor time of the whole run, children the program
// waited for included (the viewer's texture decoder).
// main_frame_cpu_s and main_rest_cpu_s split the processor time of the
// thread that swaps (the program's main thread) over the same span: from
// the first glClear after a swap to the return of the next swap (the
// frame's own work: drawing, and the swap's share that runs on the caller),
// and from a swap's return to the next glClear (the rest of the pass: the
// event loop, and the wait for the gate, which spins rather than sleeps).
// The frame's part is what the loop cannot hide: extra work there shows in
// it, however much time the spinning has to spare. Processor time of all
// threads (cpu_span_s) does not show it.
//
// Only the process that was started reports. sdl12-compat's SDL 2 starts a
// D-Bus session bus when it finds none (dbus-launch, dbus-daemon); those
// would inherit the probe and write lines of their own, so the probe takes
// itself and its settings out of the environment that children inherit.
//
// With PROBE_PHASES set it also appends the moments of start-up, in ms from
// PROBE_T0 (0 where the program has no such step):
//   main sdl_init_end video_mode_end qapp_start qapp_end texture first_draw first_swap
// main is the call of SDL_Init, the first thing main does; first_draw the
// program's first glClear, which begins its first frame.
#include <dlfcn.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "preload_next.h"

namespace {

struct Probe {
  // Read at load, before the program can start a child.
  std::string out, phases;
  double start = 0;
  pid_t pid = 0;

  long frames = 0, spinCalls = 0;
  double firstSwap = 0, secondSwap = 0, lastSwap = 0;
  double cpuSecond = 0, cpuLast = 0;
  bool haveSpin = false;
  double lastSpin = 0, spin = 0;
  double firstRotate = 0, lastRotate = 0, firstClear = 0;
  // Start-up moments, seconds since the epoch; 0 until they happen.
  double sdlInit = 0, sdlInitEnd = 0, videoModeEnd = 0, qappStart = 0, qappEnd = 0, texture = 0;
  bool inSdlSwap = false;
  // The swapping thread's own processor time: where the frame began (its
  // first glClear) and where the last swap returned.
  pthread_t swapper{};
  bool inFrame = false;
  double frameBegan = 0, lastSwapEnd = 0, mainFrame = 0, mainRest = 0;

  Probe();
  ~Probe();
};

double WallNow() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return tv.tv_sec + tv.tv_usec * 1e-6;
}

double ThreadCpuNow() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

double CpuSeconds(const rusage& ru) {
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec * 1e-6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec * 1e-6;
}

double CpuNow() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return CpuSeconds(ru);
}

// The process's and its children's that it has waited for (the viewer's
// texture decoder and its workers), as time(1) counts them.
double CpuWithChildrenNow() {
  rusage children;
  getrusage(RUSAGE_CHILDREN, &children);
  return CpuNow() + CpuSeconds(children);
}

// Removes this library from the LD_PRELOAD list (separated by blanks or
// colons), leaving the others.
void LeaveChildrenUnprobed() {
  Dl_info self;
  const char* preload = std::getenv("LD_PRELOAD");
  if (preload == nullptr || dladdr(reinterpret_cast<void*>(&LeaveChildrenUnprobed), &self) == 0 ||
      self.dli_fname == nullptr)
    return;
  const std::string me = self.dli_fname;
  std::string kept, list = preload;
  std::size_t from = 0;
  while (from <= list.size()) {
    const std::size_t to = list.find_first_of(": ", from);
    const std::string entry = list.substr(from, to == std::string::npos ? std::string::npos : to - from);
    if (!entry.empty() && entry != me) kept += (kept.empty() ? "" : ":") + entry;
    if (to == std::string::npos) break;
    from = to + 1;
  }
  if (kept.empty())
    unsetenv("LD_PRELOAD");
  else
    setenv("LD_PRELOAD", kept.c_str(), 1);
}

Probe::Probe() {
  if (const char* v = std::getenv("PROBE_OUT")) out = v;
  if (const char* v = std::getenv("PROBE_PHASES")) phases = v;
  if (const char* v = std::getenv("PROBE_T0")) start = std::atof(v);
  pid = getpid();
  unsetenv("PROBE_OUT");
  unsetenv("PROBE_PHASES");
  unsetenv("PROBE_T0");
  LeaveChildrenUnprobed();
}

Probe gProbe;

double Since(double start, double t) { return t > 0 ? 1000.0 * (t - start) : 0.0; }

void Swapped() {
  const double now = WallNow();
  const double cpu = CpuNow();
  const double own = ThreadCpuNow();
  if (gProbe.frames == 0) gProbe.swapper = pthread_self();
  // Over the span: the third swap onwards, each with the glClear that began
  // it and the return of the swap before.
  if (gProbe.frames >= 2 && gProbe.inFrame) {
    gProbe.mainFrame += own - gProbe.frameBegan;
    gProbe.mainRest += gProbe.frameBegan - gProbe.lastSwapEnd;
  }
  gProbe.inFrame = false;
  gProbe.lastSwapEnd = own;
  if (gProbe.frames == 0) gProbe.firstSwap = now;
  if (gProbe.frames == 1) {
    gProbe.secondSwap = now;
    gProbe.cpuSecond = cpu;
  }
  gProbe.lastSwap = now;
  gProbe.cpuLast = cpu;
  ++gProbe.frames;
}

Probe::~Probe() {
  // A child forked without exec runs this too: it is not the program.
  if (out.empty() || getpid() != pid) return;
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  if (std::FILE* f = std::fopen(out.c_str(), "a")) {
    std::fprintf(f, "%ld %.6f %.6f %.4f %.6f %.6f %.6f %.6f %ld %ld %.6f %.6f\n", frames, firstSwap - start,
                 lastSwap - secondSwap, spin, lastRotate - firstRotate, cpuLast - cpuSecond, CpuWithChildrenNow(),
                 WallNow() - start, ru.ru_maxrss, spinCalls, mainFrame, mainRest);
    std::fclose(f);
  }
  if (phases.empty()) return;
  if (std::FILE* f = std::fopen(phases.c_str(), "a")) {
    std::fprintf(f, "%.2f %.2f %.2f %.2f %.2f %.2f %.2f %.2f\n", Since(start, sdlInit), Since(start, sdlInitEnd),
                 Since(start, videoModeEnd), Since(start, qappStart), Since(start, qappEnd), Since(start, texture),
                 Since(start, firstClear), Since(start, firstSwap));
    std::fclose(f);
  }
}

}  // namespace

struct QApplication;

extern "C" {

int SDL_Init(unsigned flags) {
  static auto next = Next<int (*)(unsigned)>("SDL_Init");
  if (gProbe.sdlInit == 0) gProbe.sdlInit = WallNow();
  const int result = next(flags);
  if (gProbe.sdlInitEnd == 0) gProbe.sdlInitEnd = WallNow();
  return result;
}

void* SDL_SetVideoMode(int w, int h, int bpp, unsigned flags) {
  static auto next = Next<void* (*)(int, int, int, unsigned)>("SDL_SetVideoMode");
  void* surface = next(w, h, bpp, flags);
  if (gProbe.videoModeEnd == 0) gProbe.videoModeEnd = WallNow();
  return surface;
}

// QApplication::QApplication(int&, char**, int)
void _ZN12QApplicationC1ERiPPci(QApplication* self, int& argc, char** argv, int flags) {
  static auto next = Next<void (*)(QApplication*, int&, char**, int)>("_ZN12QApplicationC1ERiPPci");
  gProbe.qappStart = WallNow();
  next(self, argc, argv, flags);
  gProbe.qappEnd = WallNow();
}

// The viewer names its texture once the image is read and converted.
void glGenTextures(int n, unsigned* names) {
  static auto next = Next<void (*)(int, unsigned*)>("glGenTextures");
  if (gProbe.texture == 0) gProbe.texture = WallNow();
  next(n, names);
}

// Called by the program itself; SDL 2 makes its own GL calls through
// pointers, past the probe.
void glClear(unsigned mask) {
  static auto next = Next<void (*)(unsigned)>("glClear");
  if (gProbe.firstClear == 0) gProbe.firstClear = WallNow();
  if (!gProbe.inFrame && gProbe.frames > 0 && pthread_equal(pthread_self(), gProbe.swapper)) {
    gProbe.inFrame = true;
    gProbe.frameBegan = ThreadCpuNow();
  }
  next(mask);
}

void SDL_GL_SwapBuffers(void) {
  static auto next = Next<void (*)(void)>("SDL_GL_SwapBuffers");
  gProbe.inSdlSwap = true;
  next();
  gProbe.inSdlSwap = false;
  Swapped();
}

void glXSwapBuffers(void* dpy, unsigned long drawable) {
  static auto next = Next<void (*)(void*, unsigned long)>("glXSwapBuffers");
  next(dpy, drawable);
  if (!gProbe.inSdlSwap) Swapped();
}

// The viewer turns the mesh by minus its spin once a frame; unwrap it.
void glRotatef(float angle, float x, float y, float z) {
  static auto next = Next<void (*)(float, float, float, float)>("glRotatef");
  next(angle, x, y, z);
  if (x != 0.0f || y != 1.0f || z != 0.0f) return;
  const double spin = -angle;
  const double now = WallNow();
  if (!gProbe.haveSpin) gProbe.firstRotate = now;
  gProbe.lastRotate = now;
  ++gProbe.spinCalls;
  if (gProbe.haveSpin) {
    double step = spin - gProbe.lastSpin;
    while (step < 0) step += 360.0;
    gProbe.spin += step;
  }
  gProbe.haveSpin = true;
  gProbe.lastSpin = spin;
}

}  // extern "C"
