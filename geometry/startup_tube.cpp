/*
 * Turns the fixed recipe into a mesh, profile first because BuildSweep reads its points.
 */
#include "startup_tube.h"

void BuildStartupTube(Mesh& mesh, Profile& profile) {
  const SweepRecipe& r = kStartupTube;
  profile.MakePolygonProfile(r.sides, r.profileRadius);
  mesh.BuildSweep(profile, r.steps, r.radius, r.twist);
}
