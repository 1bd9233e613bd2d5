#pragma once

#include <cassert>

// Four floats; with w = 0 it carries a direction through a Matrix44
// without picking up the translation.
struct Point4 {
  float x, y, z, w;

  Point4() : x(0.0f), y(0.0f), z(0.0f), w(0.0f) {}
  Point4(float x_, float y_, float z_, float w_) : x(x_), y(y_), z(z_), w(w_) {}

  // A bad index stops the program with the assertion's own text,
  // "i>=0 && i<4" exactly as written here: no formatter may space it out.
  // clang-format off
  float& operator[](int i) {
    assert(i>=0 && i<4);
    return i == 0 ? x : (i == 1 ? y : (i == 2 ? z : w));
  }
  float operator[](int i) const {
    assert(i>=0 && i<4);
    return i == 0 ? x : (i == 1 ? y : (i == 2 ? z : w));
  }
  // clang-format on
};

static_assert(sizeof(Point4) == 4 * sizeof(float), "Point4 must be four packed floats");
