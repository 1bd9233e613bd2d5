#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "profile.h"

inline void ExpectNear(const Point3& actual, const Point3& expected, float tol) {
  EXPECT_NEAR(actual.x, expected.x, tol);
  EXPECT_NEAR(actual.y, expected.y, tol);
  EXPECT_NEAR(actual.z, expected.z, tol);
}

// A profile through the given points, with normals computed from them (the
// (9, 9, 9) placeholder shows a normal that was never written).
inline Profile FromPoints(const std::vector<Point3>& points) {
  Profile p;
  for (const Point3& q : points) {
    Vertex v;
    v.P = q;
    v.N = Point3(9, 9, 9);
    p.point.push_back(v);
  }
  p.ComputeProfileNormals();
  return p;
}
