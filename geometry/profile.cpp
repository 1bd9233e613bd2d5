#include "profile.h"

#include <cmath>
#include <cstddef>

void Profile::MakePolygonProfile(int n, double r) {
  const std::size_t count = n > 0 ? 2 * static_cast<std::size_t>(n) : 0;
  point.resize(count);

  const double step = 6.283185307179586 / n;
  for (int i = 0; i < n; ++i) {
    const double a = i * step + -0.5 * step;
    const double b = i * step + 0.5 * step;
    point[2 * i].P = Point3(static_cast<float>(r * std::cos(a)), static_cast<float>(r * std::sin(a)), 0.0f);
    point[2 * i + 1].P = Point3(static_cast<float>(r * std::cos(b)), static_cast<float>(r * std::sin(b)), 0.0f);
  }
  ComputeProfileNormals();
}

void Profile::ComputeProfileNormals() {
  const std::size_t count = point.size();
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t prev = (i + count - 1) % count;
    const std::size_t next = (i + 1) % count;
    Point3 n(0.0f, 0.0f, 0.0f);
    // (d.y, -d.x) turns an edge by -90 degrees: outward on a counter-clockwise
    // outline. Not normalised per edge, so the longer edge weighs more.
    // "> 0" skips exactly-zero edges and not-a-number ones alike.
    const Point3 d = point[i].P - point[prev].P;
    if (d.SquaredNorm() > 0.0f) n += Point3(d.y, -d.x, 0.0f);
    const Point3 e = point[next].P - point[i].P;
    if (e.SquaredNorm() > 0.0f) n += Point3(e.y, -e.x, 0.0f);
    n.Normalize();
    point[i].N = n;
  }
}
