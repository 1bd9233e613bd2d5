#include <cstddef>

#include "matrix44.h"
#include "mesh.h"
#include "profile.h"

namespace {

// Exact equality, no tolerance: an edge between equal points has no length.
bool SamePosition(const Point3& p, const Point3& q) { return p.x == q.x && p.y == q.y && p.z == q.z; }

}  // namespace

void Mesh::BuildSweep(const Profile& profile, int steps, float radius, float twist) {
  Clear();
  // No steps, no ring worth having: steps == 0 would divide by zero below and
  // fill the one ring with not-a-number values, so it gives an empty mesh.
  if (steps <= 0) return;

  const std::vector<Vertex>& pts = profile.point;
  const std::size_t n = pts.size();
  auto next = [n](std::size_t i) { return (i + 1) % n; };

  const float inv = 1.0f / static_cast<float>(steps);
  const float a = -360.0f * inv;  // revolution step, degrees
  const float b = inv * twist;    // twist step, degrees

  float perimeter = 0.0f;
  for (std::size_t i = 0; i < n; ++i) perimeter += (pts[i].P - pts[next(i)].P).Norm();
  // A profile of no length gets t = 0 everywhere rather than 0 * (1 / 0).
  const float invPerimeter = perimeter > 0.0f ? 1.0f / perimeter : 0.0f;

  std::size_t edges = 0;
  for (std::size_t m = 0; m < n; ++m)
    if (!SamePosition(pts[m].P, pts[next(m)].P)) ++edges;

  const std::size_t rings = static_cast<std::size_t>(steps) + 1;
  vert.reserve(rings * n);
  face.reserve(2 * static_cast<std::size_t>(steps) * edges);

  const Point3 yAxis(0.0f, 1.0f, 0.0f);
  const Point3 zAxis(0.0f, 0.0f, 1.0f);
  for (int j = 0; j <= steps; ++j) {
    // Angles come afresh from j on every ring, never summed ring to ring.
    Matrix44 rev;
    rev.SetRotate(static_cast<float>(j) * a, yAxis);
    Matrix44 off;
    off.SetIdentity();
    off.ElementAt(0, 3) = radius;
    off.ElementAt(1, 3) = 0.0f;
    off.ElementAt(2, 3) = 0.0f;
    Matrix44 tw;
    tw.SetRotate(static_cast<float>(j) * b, zAxis);
    // Twist about the profile's own axis, move out to the circle, revolve.
    const Matrix44 M = (rev * off) * tw;

    const float s = static_cast<float>(j) * inv;
    float L = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
      const Point3& p = pts[i].P;
      const Point3& nrm = pts[i].N;
      const Point4 turned = M * Point4(nrm.x, nrm.y, nrm.z, 0.0f);
      Vertex v;
      v.P = M * p;
      v.N = Point3(turned.x, turned.y, turned.z);
      v.T = Point3(s, invPerimeter * L, 0.0f);
      vert.push_back(v);
      L += (p - pts[next(i)].P).Norm();
    }
  }

  // Every vertex exists now; the faces may point into vert.
  for (int j = 0; j < steps; ++j) {
    const std::size_t ring = static_cast<std::size_t>(j) * n;
    for (std::size_t m = 0; m < n; ++m) {
      const std::size_t u = next(m);
      if (SamePosition(pts[m].P, pts[u].P)) continue;  // no area, no faces
      Vertex* A = &vert[ring + m];
      Vertex* B = &vert[ring + u];
      Vertex* C = &vert[ring + n + u];
      Vertex* D = &vert[ring + n + m];
      face.push_back(Face(A, B, C));
      face.push_back(Face(A, C, D));
    }
  }
}
