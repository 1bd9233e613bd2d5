// Draw, DrawFrame and Reshape of the viewer in the window the viewer uses:
// SDL 1.2 full-screen 640 x 480 OpenGL, on whatever display DISPLAY names.
#include <GL/gl.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "SDL.h"
#include "frame.h"
#include "gl_setup.h"
#include "mesh.h"
#include "profile.h"
#include "startup_tube.h"
#include "window_system.h"

namespace {

std::uint32_t gTicks = 0;
// Ten milliseconds a call: every DrawFrame passes the gate.
std::uint32_t StepTicks() { return gTicks += 10; }

void BM_Draw(benchmark::State& state) {
  for (auto _ : state) gMesh.Draw();
  glFinish();
  state.counters["triangles"] = static_cast<double>(gMesh.face.size());
}
BENCHMARK(BM_Draw)->Unit(benchmark::kMicrosecond);

// Draw, then wait until llvmpipe has rasterised it.
void BM_DrawFinished(benchmark::State& state) {
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  for (auto _ : state) {
    gMesh.Draw();
    glFinish();
  }
}
BENCHMARK(BM_DrawFinished)->Unit(benchmark::kMicrosecond);

// One whole drawn frame: clear, state, camera, mesh, swap.
void BM_DrawFrame(benchmark::State& state) {
  SetFrameTickSource(StepTicks);
  DrawFrame();  // the first call only starts the clock
  for (auto _ : state) DrawFrame();
  glFinish();
  SetFrameTickSource(nullptr);
}
BENCHMARK(BM_DrawFrame)->Unit(benchmark::kMicrosecond);

// Projection, GL state and the texture read again from Texture.png.
void BM_Reshape(benchmark::State& state) {
  // Each call prints the size line; keep it out of the report.
  std::fflush(stdout);
  const int saved = dup(1);
  const int devnull = open("/dev/null", O_WRONLY);
  dup2(devnull, 1);
  for (auto _ : state) Reshape(640, 480);
  glFinish();
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  close(devnull);
}
BENCHMARK(BM_Reshape)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (chdir(PROJECT_DIR) != 0) return 1;  // where Texture.png is
  if (const int status = OpenViewerWindow("render_bench")) return status;
  Profile profile;
  BuildStartupTube(gMesh, profile);
  Reshape(640, 480);
  std::fflush(stdout);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  SDL_Quit();
  return 0;
}
