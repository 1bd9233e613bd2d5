#pragma once

#include <cassert>
#include <cmath>

// Three floats, stored x, y, z and nothing else, so &p.x can be handed to
// glVertex3fv and friends as a three-float array.
struct Point3 {
  float x, y, z;

  Point3() : x(0.0f), y(0.0f), z(0.0f) {}
  Point3(float x_, float y_, float z_) : x(x_), y(y_), z(z_) {}

  // A bad index stops the program with the assertion's own text,
  // "i>=0 && i<3" exactly as written here: no formatter may space it out.
  // clang-format off
  float& operator[](int i) {
    assert(i>=0 && i<3);
    return i == 0 ? x : (i == 1 ? y : z);
  }
  float operator[](int i) const {
    assert(i>=0 && i<3);
    return i == 0 ? x : (i == 1 ? y : z);
  }
  // clang-format on

  Point3& operator+=(const Point3& o) {
    x += o.x;
    y += o.y;
    z += o.z;
    return *this;
  }
  Point3 operator*(float k) const { return Point3(x * k, y * k, z * k); }

  float SquaredNorm() const { return x * x + y * y + z * z; }
  float Norm() const { return std::sqrt(SquaredNorm()); }

  // Leaves zero (and not-a-number) vectors as they are: no tolerance, and
  // never a division by zero.
  void Normalize() {
    const float len = Norm();
    if (len > 0.0f) {
      const float k = 1.0f / len;
      x *= k;
      y *= k;
      z *= k;
    }
  }

  const float* data() const { return &x; }
};

static_assert(sizeof(Point3) == 3 * sizeof(float), "Point3 must be three packed floats");

inline Point3 operator-(const Point3& a, const Point3& b) { return Point3(a.x - b.x, a.y - b.y, a.z - b.z); }

inline Point3 Cross(const Point3& a, const Point3& b) {
  return Point3(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
}
