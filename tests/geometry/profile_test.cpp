/*
 * Checks the cross-sections that get swept into a tube: regular polygons with each corner stored
 * twice, once per adjoining side, and free-form outlines whose normals come from neighbouring
 * points. Polygon tests look at positions, winding, outward normals and reuse of a filled profile.
 * The normals tests feed point lists through FromPoints and compare each result with a value
 * worked out by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "point_helpers.h"
#include "profile.h"
#include "startup_tube.h"

namespace {

// Stricter than ==: it tells 0 from -0, and accepts a NaN with the same bits.
bool SameBits(const Point3& a, const Point3& b) { return std::memcmp(&a, &b, sizeof(Point3)) == 0; }

// The cross-section the viewer sweeps: a triangle of circumradius 1.
Profile StartupProfile() {
  Profile p;
  // BuildStartupTube fills both arguments; only the profile is wanted, so the mesh is dropped.
  Mesh tube;
  BuildStartupTube(tube, p);
  return p;
}

TEST(PolygonProfile, StartupTriangleHasSixPointsWithOneNormalPerSide) {
  const Profile p = StartupProfile();
  ASSERT_EQ(p.point.size(), 6u);

  struct Expected {
    Point3 P, N;
  };
  // Points 2k and 2k + 1 are the ends of side k and share its normal. A corner therefore appears
  // twice in a row with different normals, which keeps the edge between two sides sharp.
  const Expected expected[] = {
      {{0.5f, -0.8660254f, 0}, {1, 0, 0}},
      {{0.5f, 0.8660254f, 0}, {1, 0, 0}},
      {{0.5f, 0.8660254f, 0}, {-0.5f, 0.8660254f, 0}},
      {{-1, 0, 0}, {-0.5f, 0.8660254f, 0}},
      {{-1, 0, 0}, {-0.5f, -0.8660254f, 0}},
      {{0.5f, -0.8660254f, 0}, {-0.5f, -0.8660254f, 0}},
  };
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(testing::Message() << "point " << i);
    const Vertex& v = p.point[i];
    EXPECT_EQ(v.P.x, expected[i].P.x);
    if (i == 3 || i == 4) {
      // sin(pi) in double, about 1.2e-16: tiny, not zero.
      EXPECT_NEAR(v.P.y, 0.0f, 1e-15f);
      EXPECT_NE(v.P.y, 0.0f);
    } else {
      EXPECT_EQ(v.P.y, expected[i].P.y);
    }
    EXPECT_EQ(v.P.z, 0.0f);
    EXPECT_NEAR(v.N.x, expected[i].N.x, 1e-7f);
    EXPECT_NEAR(v.N.y, expected[i].N.y, 1e-7f);
    EXPECT_EQ(v.N.z, 0.0f);
  }
  // The side facing +x is vertical: no y in its normal at all.
  EXPECT_EQ(p.point[0].N.y, 0.0f);
  EXPECT_EQ(p.point[1].N.y, 0.0f);
}

TEST(PolygonProfile, DoubledCornersAreBitwiseEqual) {
  const Profile p = StartupProfile();
  ASSERT_EQ(p.point.size(), 6u);
  EXPECT_TRUE(SameBits(p.point[1].P, p.point[2].P));
  EXPECT_TRUE(SameBits(p.point[3].P, p.point[4].P));
  // Point 5 lies a full turn on from point 0, where a recomputed angle could round differently;
  // the outline must still close on identical bits.
  EXPECT_TRUE(SameBits(p.point[5].P, p.point[0].P));
}

TEST(PolygonProfile, CornersLieOnTheCircleAndRunCounterClockwise) {
  const int sides[] = {1, 2, 4, 5, 12};
  for (int n : sides) {
    SCOPED_TRACE(testing::Message() << n << " sides");
    Profile p;
    p.MakePolygonProfile(n, 2.5);
    ASSERT_EQ(p.point.size(), static_cast<size_t>(2 * n));
    for (int i = 0; i < 2 * n; ++i) {
      EXPECT_NEAR(p.point[i].P.Norm(), 2.5f, 1e-6f);
      EXPECT_EQ(p.point[i].P.z, 0.0f);
    }
    // One side begins and ends at the same corner, and two sides run back and forth through the
    // centre, so neither has a winding or an outside to test.
    if (n >= 3) {
      // Side 0 is centred on +x; each side turns left of the last.
      EXPECT_NEAR(p.point[0].P.y, -p.point[1].P.y, 1e-6f);
      EXPECT_GT(p.point[0].P.x, 0.0f);
      for (int i = 0; i < n; ++i) {
        const Point3 a = p.point[2 * i].P, b = p.point[2 * i + 1].P;
        // A positive z means that b lies counter-clockwise from a as seen from the centre.
        EXPECT_GT(Cross(a, b).z, 0.0f);
        // The normal of a side points away from the centre.
        const Point3 mid((a.x + b.x) / 2, (a.y + b.y) / 2, 0);
        const Point3 n0 = p.point[2 * i].N;
        // The midpoint is also the direction outwards from the centre, so a positive dot product
        // means the normal points out.
        EXPECT_GT(mid.x * n0.x + mid.y * n0.y, 0.0f);
      }
    }
  }
}

TEST(PolygonProfile, ZeroSidesEmptiesTheProfile) {
  Profile p;
  // Fills the profile first, so that the second call has eight points to remove.
  p.MakePolygonProfile(4, 1.0);
  p.MakePolygonProfile(0, 1.0);
  EXPECT_TRUE(p.point.empty());
}

TEST(PolygonProfile, ReplacesAnOverLongProfile) {
  Profile p;
  // 20 points must shrink to 6, and any leftover 7 in a position or normal would differ from the
  // fresh profile.
  p.point.resize(20);
  for (Vertex& v : p.point) {
    v.P = Point3(7, 7, 7);
    v.N = Point3(7, 7, 7);
  }
  p.MakePolygonProfile(3, 1.0);
  Profile fresh;
  fresh.MakePolygonProfile(3, 1.0);
  ASSERT_EQ(p.point.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(testing::Message() << "point " << i);
    EXPECT_TRUE(SameBits(p.point[i].P, fresh.point[i].P));
    EXPECT_TRUE(SameBits(p.point[i].N, fresh.point[i].N));
  }
}

struct NormalsCase {
  const char* name;
  std::vector<Point3> points;
  std::vector<Point3> normals;
};

TEST(ProfileNormals, FromTheTwoAdjacentEdges) {
  const float d = 0.70710677f;
  // An edge (dx, dy) contributes (dy, -dx); each point adds its incoming and outgoing edge,
  // wrapping at the ends, and normalises the sum. In the coincident case point 0 gets (-1, -2) +
  // (2, 0) = (1, -2), which over the root of 5 is (0.447, -0.894). Two points cancel because the
  // way back is the opposite edge.
  const NormalsCase cases[] = {
      {"one point", {{1, 2, 0}}, {{0, 0, 0}}},
      {"two distinct points cancel", {{0, 0, 0}, {1, 0, 0}}, {{0, 0, 0}, {0, 0, 0}}},
      {"square, counter-clockwise: outward diagonals",
       {{1, 1, 0}, {-1, 1, 0}, {-1, -1, 0}, {1, -1, 0}},
       {{d, d, 0}, {-d, d, 0}, {-d, -d, 0}, {d, -d, 0}}},
      {"square, clockwise: inward diagonals",
       {{1, 1, 0}, {1, -1, 0}, {-1, -1, 0}, {-1, 1, 0}},
       {{-d, -d, 0}, {-d, d, 0}, {d, d, 0}, {d, -d, 0}}},
      {"a coincident neighbour leaves the other edge's normal",
       {{1, -1, 0}, {1, 1, 0}, {1, 1, 0}, {-1, 0, 0}},
       {{0.4472136f, -0.8944272f, 0}, {1, 0, 0}, {-0.4472136f, 0.8944272f, 0}, {-1, 0, 0}}},
      {"points off the plane: normals stay in it",
       {{1, 0, 5}, {0, 1, -3}, {-1, 0, 2}, {0, -1, 0}},
       {{1, 0, 0}, {0, 1, 0}, {-1, 0, 0}, {0, -1, 0}}},
  };
  for (const NormalsCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Profile p = FromPoints(c.points);
    ASSERT_EQ(p.point.size(), c.normals.size());
    for (size_t i = 0; i < c.normals.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "point " << i);
      EXPECT_NEAR(p.point[i].N.x, c.normals[i].x, 1e-6f);
      EXPECT_NEAR(p.point[i].N.y, c.normals[i].y, 1e-6f);
      EXPECT_EQ(p.point[i].N.z, 0.0f);
      EXPECT_TRUE(SameBits(p.point[i].P, c.points[i]));  // positions untouched
    }
  }
}

TEST(ProfileNormals, LongerEdgeWeighsMore) {
  // Corner at the origin between a long edge along +x and a short one up +y.
  const Profile p = FromPoints({{0, 0, 0}, {10, 0, 0}, {0, 1, 0}});
  const Point3 n = p.point[0].N;
  // Incoming (0,1)->(0,0) gives (-1, 0); outgoing (0,0)->(10,0) gives (0, -10).
  EXPECT_NEAR(n.x, -1.0f / std::sqrt(101.0f), 1e-6f);
  // The sum (-1, -10) has length sqrt(101), giving about (-0.0995, -0.995). Edges scaled to unit
  // length before adding would give equal parts instead.
  EXPECT_NEAR(n.y, -10.0f / std::sqrt(101.0f), 1e-6f);
}

TEST(ProfileNormals, EmptyProfileIsLeftEmpty) {
  Profile p;
  // Neighbours wrap round the number of points, so with none there is no valid index to reach for.
  p.ComputeProfileNormals();
  EXPECT_TRUE(p.point.empty());
}

}  // namespace
