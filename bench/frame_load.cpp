// Preloaded after the frame probe, it adds FRAME_LOAD_MS milliseconds of
// the calling thread's processor time to each frame the viewer draws (in
// its glRotatef about +y, once a frame): the extra main-thread work that
// scripts/check-probe makes the probe's "main: frame" figure show.
#include <time.h>

#include <cstdlib>

#include "preload_next.h"

namespace {

double ThreadCpuNow() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

const double kLoadSeconds = [] {
  const char* v = std::getenv("FRAME_LOAD_MS");
  return v != nullptr ? std::atof(v) / 1000.0 : 0.0;
}();

}  // namespace

extern "C" void glRotatef(float angle, float x, float y, float z) {
  static auto next = Next<void (*)(float, float, float, float)>("glRotatef");
  if (x == 0.0f && y == 1.0f && z == 0.0f) {
    const double start = ThreadCpuNow();
    while (ThreadCpuNow() - start < kLoadSeconds) {
    }
  }
  next(angle, x, y, z);
}
