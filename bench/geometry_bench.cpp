#include <benchmark/benchmark.h>

#include "profile.h"
#include "startup_tube.h"

namespace {

// The sweep of the viewer's start-up tube, from the profile main makes.
void BM_BuildSweepStartup(benchmark::State& state) {
  const SweepRecipe& r = kStartupTube;
  Profile profile;
  Mesh mesh;
  BuildStartupTube(mesh, profile);
  for (auto _ : state) {
    mesh.BuildSweep(profile, r.steps, r.radius, r.twist);
    benchmark::DoNotOptimize(mesh.face.data());
  }
  state.counters["vertices"] = static_cast<double>(mesh.vert.size());
  state.counters["faces"] = static_cast<double>(mesh.face.size());
}
BENCHMARK(BM_BuildSweepStartup)->Unit(benchmark::kMicrosecond);

// The start-up tube with `sides` sides (2 * sides points) swept in `steps`
// steps: (steps + 1) * 2 * sides vertices. per_vertex should stay flat.
void BM_BuildSweepScaled(benchmark::State& state) {
  const SweepRecipe& r = kStartupTube;
  const int sides = static_cast<int>(state.range(0));
  const int steps = static_cast<int>(state.range(1));
  Profile profile;
  profile.MakePolygonProfile(sides, r.profileRadius);
  Mesh mesh;
  for (auto _ : state) {
    mesh.BuildSweep(profile, steps, r.radius, r.twist);
    benchmark::DoNotOptimize(mesh.face.data());
  }
  const double vertices = static_cast<double>(mesh.vert.size());
  state.counters["vertices"] = vertices;
  // Seconds per vertex (printed with an SI prefix: 30n is 30 ns).
  state.counters["per_vertex"] =
      benchmark::Counter(vertices, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BuildSweepScaled)
    ->Args({50, 99})    // 10,000 vertices
    ->Args({50, 999})   // 100,000: more steps
    ->Args({500, 99})   // 100,000: more sides
    ->Args({500, 999})  // 1,000,000
    ->Unit(benchmark::kMillisecond);

}  // namespace
