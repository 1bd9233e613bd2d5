#pragma once

#include "mesh.h"
#include "profile.h"

// How the viewer's one surface is made: a polygon profile of `sides` sides
// and circumradius `profileRadius`, swept in `steps` steps around the y axis
// on a circle of radius `radius`, turning by `twist` degrees on the way.
struct SweepRecipe {
  int sides;
  double profileRadius;
  int steps;
  float radius;
  float twist;
};

// Three sides, radius 1; 36 steps, radius 3, twist 120. A third of a turn
// matches the triangle's symmetry, so the last ring meets the first one side
// on and the tube closes.
constexpr SweepRecipe kStartupTube = {3, 1.0, 36, 3.0f, 120.0f};

// MakePolygonProfile on profile, then BuildSweep of it into mesh, both from
// kStartupTube. The caller keeps the profile; the mesh does not refer to it.
void BuildStartupTube(Mesh& mesh, Profile& profile);
