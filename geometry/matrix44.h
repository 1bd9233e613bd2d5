#pragma once

#include "point3.h"
#include "point4.h"

// 4x4 float matrix.
//   - Row-major storage: element (r, c) lives at m[4 * r + c].
//   - Acts on column vectors: p' = M * p, so in A * B the factor B acts first.
//   - Translation sits in column 3 of rows 0..2; row 3 is (0, 0, 0, 1) for
//     every matrix this program builds.
//   - Angles are degrees at the interface; rotations are right-handed.
// It is used only on the CPU while the mesh is built; GL keeps its own stack.
struct Matrix44 {
  float m[16];

  Matrix44() : m{} {}

  void SetIdentity();
  float& ElementAt(int r, int c) { return m[4 * r + c]; }
  float ElementAt(int r, int c) const { return m[4 * r + c]; }

  // Rotation by angle (degrees) about axis; the axis is normalised first
  // unless its length is zero. Overwrites all sixteen elements.
  void SetRotate(float angle, const Point3& axis);

  Matrix44 operator*(const Matrix44& b) const;
  // Point transform: M * (p, 1), rows 0..2, no division by w.
  Point3 operator*(const Point3& p) const;
  Point4 operator*(const Point4& v) const;
};
