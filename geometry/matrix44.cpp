/*
 * Builds identity and rotation matrices and applies them to other matrices, points and
 * four-component vectors. Rotations and matrix products are worked out in double and rounded to
 * float when stored, while the point and vector products accumulate in float. The setters
 * overwrite all sixteen elements; the products leave their operands alone and return new values.
 */
#include "matrix44.h"

#include <cmath>

void Matrix44::SetIdentity() {
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) ElementAt(r, c) = (r == c) ? 1.0f : 0.0f;
}

void Matrix44::SetRotate(float angle, const Point3& axis) {
  // Float pi and float 1/180, multiplied (never a division by 180); the
  // product is kept in double, like the sine and cosine taken from it.
  const double theta =
      (static_cast<double>(angle) * static_cast<double>(3.1415927f)) * static_cast<double>(0.0055555557f);
  const double c = std::cos(theta);
  const double s = std::sin(theta);
  const double t = 1.0 - c;

  double x = axis.x, y = axis.y, z = axis.z;
  const double len = std::sqrt(x * x + y * y + z * z);
  // A zero axis skips this and leaves x, y and z at 0, so the upper 3x3 becomes cos(theta) times
  // the identity, which scales instead of rotating.
  if (len > 0.0) {
    const double k = 1.0 / len;
    x *= k;
    y *= k;
    z *= k;
  }

  // Row by row, as the matrix reads.
  // clang-format off
  const double e[16] = {
      t * x * x + c,     t * x * y - z * s, t * x * z + y * s, 0.0,
      t * x * y + z * s, t * y * y + c,     t * y * z - x * s, 0.0,
      t * x * z - y * s, t * y * z + x * s, t * z * z + c,     0.0,
      0.0,               0.0,               0.0,               1.0,
  };
  // clang-format on
  for (int i = 0; i < 16; ++i) m[i] = static_cast<float>(e[i]);
}

Matrix44 Matrix44::operator*(const Matrix44& b) const {
  // Filled apart from both operands, so a = a * b still reads unchanged elements.
  Matrix44 r;
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      double sum = 0.0;
      for (int k = 0; k < 4; ++k) sum += static_cast<double>(ElementAt(i, k)) * static_cast<double>(b.ElementAt(k, j));
      r.ElementAt(i, j) = static_cast<float>(sum);
    }
  }
  return r;
}

Point3 Matrix44::operator*(const Point3& p) const {
  Point3 r;
  for (int i = 0; i < 3; ++i) {
    // Starts from the translation, as if p had w = 1; reordering these float additions can change
    // the last bits.
    float acc = ElementAt(i, 3);
    acc += ElementAt(i, 0) * p.x;
    acc += ElementAt(i, 1) * p.y;
    acc += ElementAt(i, 2) * p.z;
    r[i] = acc;
  }
  return r;
}

Point4 Matrix44::operator*(const Point4& v) const {
  Point4 r;
  for (int i = 0; i < 4; ++i) {
    float acc = 0.0f;
    acc += ElementAt(i, 0) * v.x;
    acc += ElementAt(i, 1) * v.y;
    acc += ElementAt(i, 2) * v.z;
    acc += ElementAt(i, 3) * v.w;
    r[i] = acc;
  }
  return r;
}
