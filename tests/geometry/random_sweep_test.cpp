#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "profile.h"

namespace {

bool Finite(const Point3& p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z); }

bool SameSpot(const Point3& a, const Point3& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

// Profiles of the awkward kinds: repeated points, points on one line, points
// far off, single points, empty ones.
Profile HandMade(std::mt19937& random) {
  std::uniform_int_distribution<int> count(0, 12), kind(0, 3);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  Profile p;
  const int n = count(random);
  const int shape = kind(random);
  for (int i = 0; i < n; ++i) {
    Vertex v;
    switch (shape) {
      case 0:  // anywhere near the origin, now and then the same point again
        v.P = (i > 0 && random() % 3 == 0) ? p.point.back().P : Point3(unit(random), unit(random), unit(random));
        break;
      case 1:  // all on one line
        v.P = Point3(0.5f * i, 0.25f * i, 0.0f);
        break;
      case 2:  // far off, a million units out
        v.P = Point3(1e6f * unit(random), 1e6f * unit(random), 0.0f);
        break;
      default:  // every point the same
        v.P = Point3(0.3f, -0.2f, 0.1f);
        break;
    }
    p.point.push_back(v);
  }
  p.ComputeProfileNormals();
  return p;
}

TEST(RandomSweep, CountsReferencesAndNumbersHoldForAnyInput) {
  std::uniform_int_distribution<int> sides(0, 40), steps(-5, 60), which(0, 1);
  std::uniform_real_distribution<float> radius(0.0f, 1000.0f), twist(-720.0f, 720.0f);
  for (unsigned seed = 1; seed <= 3000; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    Profile profile;
    if (which(random) == 0) {
      profile.MakePolygonProfile(sides(random), radius(random) * 0.01);
    } else {
      profile = HandMade(random);
    }
    const int s = steps(random);
    const float r = seed % 17 == 0 ? 0.0f : radius(random);
    const float t = twist(random);
    for (const Vertex& v : profile.point) ASSERT_TRUE(Finite(v.P) && Finite(v.N));

    Mesh mesh;
    mesh.BuildSweep(profile, s, r, t);

    const size_t n = profile.point.size();
    size_t edges = 0;
    for (size_t m = 0; m < n; ++m) edges += SameSpot(profile.point[m].P, profile.point[(m + 1) % n].P) ? 0 : 1;
    const size_t rings = s > 0 ? static_cast<size_t>(s) + 1 : 0;
    ASSERT_EQ(mesh.vert.size(), rings * n);
    ASSERT_EQ(mesh.face.size(), s > 0 ? 2 * static_cast<size_t>(s) * edges : 0u);

    const Vertex* first = mesh.vert.data();
    for (const Face& f : mesh.face) {
      for (const Vertex* v : f.V) ASSERT_TRUE(v >= first && v < first + mesh.vert.size());
      ASSERT_TRUE(Finite(f.N));
    }
    for (const Vertex& v : mesh.vert) ASSERT_TRUE(Finite(v.P) && Finite(v.N) && Finite(v.T));
  }
}

TEST(RandomSweep, NotANumberInGivesNotANumberOutButNoCrash) {
  Profile p;
  p.MakePolygonProfile(3, 1.0);
  p.point[2].P.x = std::numeric_limits<float>::quiet_NaN();
  p.ComputeProfileNormals();
  Mesh mesh;
  mesh.BuildSweep(p, 8, 3.0f, 120.0f);
  EXPECT_EQ(mesh.vert.size(), 54u);
  // NaN equals nothing: the doubled corner 1-2 now counts as an edge, so
  // four of the six edges make faces instead of three.
  EXPECT_EQ(mesh.face.size(), 2u * 8u * 4u);
  EXPECT_TRUE(std::isnan(mesh.vert[2].P.x));
  EXPECT_FALSE(std::isnan(mesh.vert[0].P.x));
}

}  // namespace
