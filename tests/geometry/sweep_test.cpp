/*
 * Checks the mesh made by sweeping a closed profile round the y axis while twisting it: positions,
 * normals, texture coordinates and face corners. The StartupTube fixture builds the viewer's tube
 * afresh before each test, and its helpers read the flat vertex array as rows of six points to
 * measure ring centres and angles. The Sweep tests call BuildSweep with other profiles, step
 * counts and twists to pin down counts, empty input and repeated calls.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "point_helpers.h"
#include "profile.h"
#include "startup_tube.h"

namespace {

float Dot(const Point3& a, const Point3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

float Distance(const Point3& a, const Point3& b) { return (a - b).Norm(); }

bool HasNaN(const Point3& p) { return std::isnan(p.x) || std::isnan(p.y) || std::isnan(p.z); }

// a - b in degrees, brought into [-180, 180].
double AngleBetween(double a, double b) { return std::remainder(a - b, 360.0); }

// atan2 answers within [-180, 180], so callers compare through AngleBetween: ring 19 is expected
// at 190 degrees but measures -170, and the difference of -360 comes down to 0.
double Degrees(double y, double x) { return std::atan2(y, x) * 180.0 / 3.14159265358979323846; }

// Faces keep raw pointers, so a reallocated vertex array would leave them aimed at old storage
// while the counts still matched. The ASSERT leaves only this helper; the calling test carries on.
void ExpectFacesPointIntoVert(const Mesh& m) {
  const Vertex* first = m.vert.data();
  const Vertex* end = first + m.vert.size();
  for (const Face& f : m.face)
    for (const Vertex* v : f.V) ASSERT_TRUE(v >= first && v < end);
}

// The tube as the viewer builds it. The figures below are facts about that
// tube (six points a ring, 37 rings, a circle of radius 3, a third of a turn
// of twist), not a second computation of it: a change to how the viewer's
// tube is made shows here.
class StartupTube : public ::testing::Test {
 protected:
  void SetUp() override { BuildStartupTube(mesh, profile); }
  const Vertex& V(int ring, int point) const { return mesh.vert.at(ring * 6 + point); }
  // Mean of a ring's six points: the doubled corners keep it on the centre line.
  Point3 Centre(int ring) const {
    Point3 c(0, 0, 0);
    for (int i = 0; i < 6; ++i) c += V(ring, i).P * (1.0f / 6);
    return c;
  }
  // Where the centre line passes nearest to p: the circle of radius 3 about
  // the y axis, in the y = 0 plane.
  static Point3 OnCentreLine(const Point3& p) {
    const float r = std::hypot(p.x, p.z);
    return Point3(p.x * 3.0f / r, 0, p.z * 3.0f / r);
  }
  Profile profile;
  Mesh mesh;
};

// 37 rings of 6 points give 222 vertices. Corners are doubled, so only three of a ring's six edges
// have length: 36 gaps x 3 edges x 2 triangles = 216 faces.
TEST_F(StartupTube, Has222VerticesAnd216Faces) {
  EXPECT_EQ(profile.point.size(), 6u);
  EXPECT_EQ(mesh.vert.size(), 222u);
  EXPECT_EQ(mesh.face.size(), 216u);
  ExpectFacesPointIntoVert(mesh);
}

TEST_F(StartupTube, FirstRingIsTheProfileMovedOutByThree) {
  ASSERT_EQ(profile.point.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(testing::Message() << "point " << i);
    const Vertex& p = profile.point[i];
    const Vertex& v = V(0, i);
    // Ring 0 is neither revolved nor twisted: exactly a shift along x.
    EXPECT_EQ(v.P.x, p.P.x + 3.0f);
    EXPECT_EQ(v.P.y, p.P.y);
    EXPECT_EQ(v.P.z, p.P.z);
    EXPECT_EQ(v.N.x, p.N.x);
    EXPECT_EQ(v.N.y, p.N.y);
    EXPECT_EQ(v.N.z, p.N.z);
  }

  const Vertex& v0 = mesh.vert[0];
  EXPECT_EQ(v0.P.x, 3.5f);
  EXPECT_EQ(v0.P.y, -0.8660254f);
  EXPECT_EQ(v0.P.z, 0.0f);
  EXPECT_NEAR(v0.N.x, 1.0f, 1e-7f);
  EXPECT_EQ(v0.N.y, 0.0f);
  EXPECT_EQ(v0.N.z, 0.0f);
  EXPECT_EQ(v0.T.x, 0.0f);
  EXPECT_EQ(v0.T.y, 0.0f);
  EXPECT_EQ(v0.T.z, 0.0f);

  struct Expected {
    int index;
    Point3 P;
    float t;
  };
  // T.y is the share of the outline walked so far: 1/3 after one side, 2/3 after two. Point 5 lies
  // where point 0 does but holds 1 instead of 0, which one shared vertex could not do.
  const Expected ring0[] = {
      {1, {3.5f, 0.8660254f, 0}, 1.0f / 3},
      {2, {3.5f, 0.8660254f, 0}, 1.0f / 3},
      {3, {2, 0, 0}, 2.0f / 3},
      {4, {2, 0, 0}, 2.0f / 3},
      {5, {3.5f, -0.8660254f, 0}, 1.0f},
  };
  for (const Expected& e : ring0) {
    SCOPED_TRACE(testing::Message() << "vert[" << e.index << "]");
    ExpectNear(mesh.vert[e.index].P, e.P, 1e-6f);
    EXPECT_NEAR(mesh.vert[e.index].T.y, e.t, 1e-6f);
    EXPECT_EQ(mesh.vert[e.index].T.x, 0.0f);
    EXPECT_EQ(mesh.vert[e.index].T.z, 0.0f);
  }
}

TEST_F(StartupTube, SecondRingLeavesTheXAxisTowardsPositiveZ) {
  // Ring 1, point 0: a twist of 120 / 36 = 3.333 degrees moves the corner from -60 to -56.667
  // degrees, so it lies 3.5495 from the axis at height -0.8355. Revolving by 10 degrees gives x =
  // 3.5495 cos 10 = 3.4956 and z = 3.5495 sin 10 = 0.6164.
  const Vertex& v = mesh.vert[6];
  // Figures to six places.
  ExpectNear(v.P, Point3(3.49558f, -0.835488f, 0.616366f), 1e-5f);
  ExpectNear(v.N, Point3(0.983142f, 0.0581448f, 0.173354f), 1e-6f);
  ExpectNear(v.T, Point3(0.0277778f, 0, 0), 1e-7f);
}

TEST_F(StartupTube, SeamRingLandsOnTheFirstRingShiftedByOneSide) {
  // On an empty mesh, size() - 6 would wrap round to a huge index.
  ASSERT_GE(mesh.vert.size(), 6u);
  const Vertex* last = &mesh.vert[mesh.vert.size() - 6];
  for (int k = 0; k < 6; ++k) {
    SCOPED_TRACE(testing::Message() << "point " << k);
    // 120 degrees of twist is one side, or two points. Points 1 and 2 share a position, but only
    // point 2 has the normal of the next side, where point 0's normal ends up, so an offset of 1
    // would fail.
    const Vertex& first = V(0, (k + 2) % 6);
    EXPECT_LT(Distance(last[k].P, first.P), 2e-6f);
    EXPECT_LT(Distance(last[k].N, first.N), 2e-6f);
    EXPECT_EQ(last[k].T.x, 1.0f);
  }
}

TEST_F(StartupTube, RevolvesOnceOnTheCircleOfRadiusThreeTenDegreesARing) {
  for (int j = 0; j <= 36; ++j) {
    SCOPED_TRACE(testing::Message() << "ring " << j);
    const Point3 c = Centre(j);
    EXPECT_NEAR(std::hypot(c.x, c.z), 3.0f, 1e-5f);
    EXPECT_NEAR(c.y, 0.0f, 1e-5f);
    // Seen from +y the rings go from +x towards +z: -10 degrees about +y each.
    EXPECT_NEAR(AngleBetween(Degrees(c.z, c.x), 10.0 * j), 0.0, 2e-4);
    EXPECT_NEAR(V(j, 0).T.x, j / 36.0f, 1e-6f);
  }
}

TEST_F(StartupTube, EachRingTurnsAThirtySixthOf120DegreesAboutItsOwnCentre) {
  // A ring's own frame: u out from the y axis, v up; w along the circle.
  auto inRing = [this](int j, int k, double* u, double* v, double* w) {
    const Point3 c = Centre(j);
    const float r = std::hypot(c.x, c.z);
    // At ring 0 these are (1, 0, 0) and (0, 0, 1): along points towards the next ring.
    const Point3 out(c.x / r, 0, c.z / r), along(-c.z / r, 0, c.x / r);
    const Point3 d = V(j, k).P - c;
    *u = Dot(d, out);
    *v = d.y;
    *w = Dot(d, along);
  };
  for (int j = 0; j <= 36; ++j) {
    for (int k = 0; k < 6; ++k) {
      SCOPED_TRACE(testing::Message() << "ring " << j << " point " << k);
      double u0, v0, w0, u, v, w;
      inRing(0, k, &u0, &v0, &w0);
      inRing(j, k, &u, &v, &w);
      EXPECT_NEAR(w, 0.0, 1e-5) << "the ring leaves the plane across the circle";
      // An unchanged distance from the centre, with the same change of angle for each point, means
      // the ring turns rigidly. Point 0 goes from -60 degrees to 0 at ring 18 and to 60 at ring
      // 36.
      EXPECT_NEAR(std::hypot(u, v), std::hypot(u0, v0), 1e-5);
      EXPECT_NEAR(AngleBetween(Degrees(v, u), Degrees(v0, u0)), j * (120.0 / 36.0), 2e-4);
    }
  }
}

TEST_F(StartupTube, FacesFollowTheDocumentedCorners) {
  struct Corners {
    int face, a, b, c;
  };
  // An edge i, i+1 gives the triangles (i, i+1, i+7) and (i, i+7, i+6). Face 2 starts at point 2
  // because edge 1-2 has no length; face 215 is the second triangle of ring 35's last edge, from
  // 35 * 6 + 4 = 214.
  const Corners cases[] = {{0, 0, 1, 7}, {1, 0, 7, 6}, {2, 2, 3, 9}, {215, 214, 221, 220}};
  ASSERT_EQ(mesh.face.size(), 216u);
  ASSERT_EQ(mesh.vert.size(), 222u);
  for (const Corners& c : cases) {
    SCOPED_TRACE(testing::Message() << "face[" << c.face << "]");
    const Face& f = mesh.face[c.face];
    // Addresses are compared because, with doubled corners, a wrong vertex could have the right
    // position.
    EXPECT_EQ(f.V[0], &mesh.vert[c.a]);
    EXPECT_EQ(f.V[1], &mesh.vert[c.b]);
    EXPECT_EQ(f.V[2], &mesh.vert[c.c]);
  }
}

TEST_F(StartupTube, FaceNormalsPointAwayFromTheCentreLine) {
  for (size_t i = 0; i < mesh.face.size(); ++i) {
    const Face& f = mesh.face[i];
    SCOPED_TRACE(testing::Message() << "face " << i);
    EXPECT_NEAR(f.N.Norm(), 1.0f, 1e-6f);
    for (const Vertex* v : f.V) EXPECT_GT(Dot(f.N, v->N), 0.0f);
    Point3 centroid(0, 0, 0);
    for (const Vertex* v : f.V) centroid += v->P * (1.0f / 3);
    EXPECT_GT(Dot(centroid - OnCentreLine(centroid), f.N), 0.0f);
  }
}

TEST_F(StartupTube, VertexNormalsAreUnitAndOutward) {
  for (const Vertex& v : mesh.vert) {
    EXPECT_NEAR(v.N.Norm(), 1.0f, 1e-6f);
    // Only the sign is checked: a corner carries the normal of a flat side, 60 degrees off the
    // line from the centre, so the product is about 0.5.
    EXPECT_GT(Dot(v.P - OnCentreLine(v.P), v.N), 0.0f);
  }
}

TEST(Sweep, SquareProfileInTwoSteps) {
  const Profile square = FromPoints({{1, 0, 0}, {0, 1, 0}, {-1, 0, 0}, {0, -1, 0}});
  Mesh m;
  m.BuildSweep(square, 2, 3.0f, 120.0f);
  ASSERT_EQ(m.vert.size(), 12u);
  ASSERT_EQ(m.face.size(), 16u);
  ExpectNear(m.vert[0].P, Point3(4, 0, 0), 0);
  ExpectNear(m.vert[0].T, Point3(0, 0, 0), 0);
  ExpectNear(m.vert[1].P, Point3(3, 1, 0), 1e-6f);
  EXPECT_NEAR(m.vert[1].T.y, 0.25f, 1e-7f);
  // Ring 1, point 0: half the twist takes (1, 0) to (0.5, 0.866), and half a turn takes x = 3.5 to
  // -3.5.
  ExpectNear(m.vert[4].P, Point3(-3.5f, 0.8660254f, 0), 2e-6f);
  EXPECT_EQ(m.vert[4].T.x, 0.5f);
  EXPECT_EQ(m.face[0].V[0], &m.vert[0]);
  EXPECT_EQ(m.face[0].V[1], &m.vert[1]);
  EXPECT_EQ(m.face[0].V[2], &m.vert[5]);
  ExpectFacesPointIntoVert(m);
}

TEST(Sweep, NoTwistOneStepRepeatsTheFirstRing) {
  Profile p;
  p.MakePolygonProfile(4, 0.5);
  Mesh m;
  m.BuildSweep(p, 1, 2.0f, 0.0f);
  ASSERT_EQ(m.vert.size(), 16u);
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(testing::Message() << "point " << i);
    EXPECT_LT(Distance(m.vert[8 + i].P, m.vert[i].P), 2e-6f);
    EXPECT_EQ(m.vert[8 + i].T.x, 1.0f);
  }
}

struct CountCase {
  const char* name;
  std::vector<Point3> points;
  int steps;
  size_t verts, faces;
};

// With at least one step, vertices are (steps + 1) x points and faces are 2 x steps x edges that
// have length. The coincident case has 4 points, 3 such edges and 3 steps: 16 vertices and 18
// faces.
TEST(Sweep, CountsFollowRingsAndEdgesOfNonZeroLength) {
  const std::vector<Point3> triangle = {{1, 0, 0}, {0, 1, 0}, {-1, -1, 0}};
  const CountCase cases[] = {
      {"no profile points", {}, 36, 0, 0},
      {"negative steps", triangle, -4, 0, 0},
      {"zero steps", triangle, 0, 0, 0},
      {"one step", triangle, 1, 6, 6},
      {"coincident neighbours keep vertices, lose faces", {{1, 0, 0}, {1, 0, 0}, {0, 1, 0}, {-1, -1, 0}}, 3, 16, 18},
      {"one point: no length, no faces", {{1, 1, 0}}, 5, 6, 0},
  };
  for (const CountCase& c : cases) {
    SCOPED_TRACE(c.name);
    Mesh m;
    m.BuildSweep(FromPoints(c.points), c.steps, 3.0f, 45.0f);
    EXPECT_EQ(m.vert.size(), c.verts);
    EXPECT_EQ(m.face.size(), c.faces);
    for (const Vertex& v : m.vert) {
      EXPECT_FALSE(HasNaN(v.P) || HasNaN(v.N) || HasNaN(v.T));
    }
    ExpectFacesPointIntoVert(m);
  }
}

TEST(Sweep, ProfileOfNoLengthGetsZeroT) {
  Mesh m;
  m.BuildSweep(FromPoints({{1, 1, 0}, {1, 1, 0}, {1, 1, 0}}), 4, 3.0f, 30.0f);
  ASSERT_EQ(m.vert.size(), 15u);
  EXPECT_TRUE(m.face.empty());
  // Dividing by a total length of 0 would give NaN, which equals nothing and would fail here.
  for (const Vertex& v : m.vert) EXPECT_EQ(v.T.y, 0.0f);
}

TEST(Sweep, ASecondCallReplacesTheFirst) {
  Profile triangle;
  Mesh once;
  BuildStartupTube(once, triangle);

  Mesh twice;
  // This first sweep has another shape, 32 vertices and 56 faces, so leftovers would show in the
  // counts below.
  twice.BuildSweep(FromPoints({{1, 0, 0}, {0, 1, 0}, {-1, 0, 0}, {0, -1, 0}}), 7, 1.0f, 10.0f);
  BuildStartupTube(twice, triangle);
  ASSERT_EQ(twice.vert.size(), once.vert.size());
  ASSERT_EQ(twice.face.size(), once.face.size());
  for (size_t i = 0; i < once.vert.size(); ++i) {
    EXPECT_EQ(twice.vert[i].P.x, once.vert[i].P.x);
    EXPECT_EQ(twice.vert[i].N.y, once.vert[i].N.y);
    EXPECT_EQ(twice.vert[i].T.y, once.vert[i].T.y);
  }
  // Indices are compared, as each mesh has its own storage.
  for (size_t i = 0; i < once.face.size(); ++i)
    EXPECT_EQ(twice.face[i].V[2] - twice.vert.data(), once.face[i].V[2] - once.vert.data());
  ExpectFacesPointIntoVert(twice);
}

}  // namespace
