#pragma once

#include <vector>

#include "mesh.h"

// A closed cross-section in the z = 0 plane: the point after the last is
// the first. Each point uses P and N of its Vertex; T is left alone.
struct Profile {
  std::vector<Vertex> point;

  // A regular n-gon of circumradius r, counter-clockwise seen from +z, with
  // side 0 facing +x. Every corner is stored twice (end of one side, start of
  // the next) so each side keeps its own normal and the swept tube gets a
  // sharp crease there. Ends with ComputeProfileNormals.
  void MakePolygonProfile(int n, double r);

  // In-plane normal of every point from its two edges; zero-length edges are
  // skipped. Outward for a counter-clockwise profile.
  void ComputeProfileNormals();
};
