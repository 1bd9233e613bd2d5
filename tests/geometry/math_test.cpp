/*
 * Pins down the matrix and vector arithmetic: which way rotations turn, which factor of a product
 * acts first, how points and directions meet a translation, and what happens to zero, NaN and
 * out-of-range input. The helpers build small matrices that the tests multiply together or apply
 * to points. Comparisons are exact where the float arithmetic introduces no rounding or the same
 * calculation is repeated, and use a tolerance elsewhere. The last tests expect a bad index to end
 * the program, and check the pattern used to recognise its message.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "matrix44.h"
#include "point_helpers.h"

namespace {

Matrix44 Rotation(float angle, Point3 axis) {
  Matrix44 m;
  m.SetRotate(angle, axis);
  return m;
}

// The offset goes in column 3, so a column vector on the right picks it up in proportion to its w.
Matrix44 Translation(float x, float y, float z) {
  Matrix44 m;
  m.SetIdentity();
  m.ElementAt(0, 3) = x;
  m.ElementAt(1, 3) = y;
  m.ElementAt(2, 3) = z;
  return m;
}

// A matrix with no zero and no one in it, so products show every element.
Matrix44 Busy() {
  Matrix44 m;
  // Zero would need i = 6.8 and one would need i = 10.8, so no whole index gives either; the
  // values run from -1.7 to 2.05.
  for (int i = 0; i < 16; ++i) m.m[i] = 0.25f * static_cast<float>(i) - 1.7f;
  return m;
}

// Compares without a tolerance, so callers must expect identical rounding. A NaN element fails
// even against another NaN, while 0 and -0 count as equal.
void ExpectSameMatrix(const Matrix44& a, const Matrix44& b) {
  for (int i = 0; i < 16; ++i) EXPECT_EQ(a.m[i], b.m[i]) << "element " << i;
}

TEST(Rotation, NinetyDegreesAboutZTakesXToY) {
  const Point3 p = Rotation(90.0f, Point3(0, 0, 1)) * Point3(1, 0, 0);
  // Not exactly 0: the angle goes through float pi and float 1/180.
  EXPECT_NEAR(p.x, -8.2e-8f, 0.05e-8f);
  EXPECT_NEAR(p.y, 1.0f, 1e-7f);
  EXPECT_EQ(p.z, 0.0f);
}

struct TurnCase {
  const char* name;
  float angle;
  Point3 axis, in, out;
};

TEST(Rotation, FollowsTheRightHandRule) {
  const TurnCase cases[] = {
      {"z: x to y", 90, {0, 0, 1}, {1, 0, 0}, {0, 1, 0}},
      {"x: y to z", 90, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
      {"y: z to x", 90, {0, 1, 0}, {0, 0, 1}, {1, 0, 0}},
      {"y: x to -z", 90, {0, 1, 0}, {1, 0, 0}, {0, 0, -1}},
      {"negative angle turns back", -90, {0, 0, 1}, {0, 1, 0}, {1, 0, 0}},
      {"half turn", 180, {0, 0, 1}, {1, 0, 0}, {-1, 0, 0}},
      {"full turn", 360, {1, 1, 0}, {0.3f, -2, 5}, {0.3f, -2, 5}},
      {"the axis itself stays", 77, {1, 2, 3}, {2, 4, 6}, {2, 4, 6}},
      {"a third of a turn about the diagonal cycles the axes", 120, {1, 1, 1}, {1, 0, 0}, {0, 1, 0}},
  };
  for (const TurnCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The tolerance is absolute and has to cover the rounding of the largest coordinates in the
    // table, such as the 6 in the axis case.
    ExpectNear(Rotation(c.angle, c.axis) * c.in, c.out, 2e-6f);
  }
}

TEST(Rotation, ZeroAngleIsTheIdentityForAnyAxis) {
  Matrix44 identity;
  identity.SetIdentity();
  // At angle 0 the sine and one minus the cosine are both 0, so the axis drops out of the matrix.
  // That is why even the zero axis, which has no direction, belongs in this list.
  const Point3 axes[] = {{0, 0, 1}, {1, 2, 3}, {0, 0, 0}, {-5, 0, 0.5f}};
  for (const Point3& axis : axes) {
    SCOPED_TRACE(testing::Message() << axis.x << "," << axis.y << "," << axis.z);
    ExpectSameMatrix(Rotation(0.0f, axis), identity);
  }
}

TEST(Rotation, AxisIsNormalisedFirst) {
  // Exact equality is fair here because 2 / 2 gives 1 without rounding.
  ExpectSameMatrix(Rotation(33.0f, Point3(0, 2, 0)), Rotation(33.0f, Point3(0, 1, 0)));
}

TEST(Rotation, ZeroAxisLeavesOnlyTheCosineOnTheDiagonal) {
  const Matrix44 m = Rotation(45.0f, Point3(0, 0, 0));
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      SCOPED_TRACE(testing::Message() << "row " << r << " column " << c);
      // Every axis term is 0, which leaves cos 45 degrees on the first three diagonal elements.
      // The corner at row 3, column 3 is not part of the rotation and stays 1.
      const float expected = r != c ? 0.0f : (r == 3 ? 1.0f : 0.70710677f);
      EXPECT_EQ(m.ElementAt(r, c), expected);
      // Dividing the axis by its zero length would show up here as NaN.
      EXPECT_FALSE(std::isnan(m.ElementAt(r, c)));
    }
  }
}

TEST(Rotation, OverwritesWhatTheMatrixHeld) {
  // Starting from a full matrix exposes any element SetRotate fails to write, including the zeros
  // and the one in the last row and column.
  Matrix44 m = Busy();
  m.SetRotate(30.0f, Point3(1, 0, 0));
  ExpectSameMatrix(m, Rotation(30.0f, Point3(1, 0, 0)));
}

TEST(Product, IdentityOnEitherSideChangesNothing) {
  Matrix44 identity;
  identity.SetIdentity();
  // Multiplying by 1 and adding 0 do not round, so the products must match exactly.
  ExpectSameMatrix(identity * Busy(), Busy());
  ExpectSameMatrix(Busy() * identity, Busy());
}

TEST(Product, RightFactorActsFirst) {
  const Matrix44 turn = Rotation(90.0f, Point3(0, 0, 1));
  const Matrix44 move = Translation(1, 0, 0);
  // Move out, then turn: the origin ends on +y. Turn, then move: on +x.
  ExpectNear((turn * move) * Point3(0, 0, 0), Point3(0, 1, 0), 1e-6f);
  ExpectNear((move * turn) * Point3(0, 0, 0), Point3(1, 0, 0), 1e-6f);
}

TEST(Product, ChainsLeftToRight) {
  const Matrix44 a = Rotation(30.0f, Point3(0, 1, 0));
  const Matrix44 b = Translation(2, -1, 4);
  const Matrix44 c = Rotation(-70.0f, Point3(1, 0, 1));
  const Point3 p(0.5f, 1.5f, -2.0f);
  // One side multiplies the matrices first, the other carries the point through c, b and a in
  // turn. The two round differently, hence the tolerance. Turns and a move are mixed because their
  // order matters.
  ExpectNear(((a * b) * c) * p, a * (b * (c * p)), 1e-5f);
}

TEST(PointTransform, OriginLandsOnTheTranslation) {
  Matrix44 m = Busy();
  // The zeros cancel the other columns, leaving column 3. Its last element is 2.05, so dividing by
  // w would change the result.
  const Point3 p = m * Point3(0, 0, 0);
  EXPECT_EQ(p.x, m.ElementAt(0, 3));
  EXPECT_EQ(p.y, m.ElementAt(1, 3));
  EXPECT_EQ(p.z, m.ElementAt(2, 3));
}

TEST(PointTransform, IgnoresRowThree) {
  Matrix44 m = Busy();
  const Point3 before = m * Point3(1, -2, 3);
  // With this row the point (1, -2, 3) would get w = 1000 - 2002 + 3006 + 1003 = 3007, so any use
  // of it would alter the result plainly.
  for (int c = 0; c < 4; ++c) m.ElementAt(3, c) = 1000.0f + static_cast<float>(c);
  const Point3 after = m * Point3(1, -2, 3);
  EXPECT_EQ(before.x, after.x);
  EXPECT_EQ(before.y, after.y);
  EXPECT_EQ(before.z, after.z);
}

TEST(Point4Transform, DirectionIgnoresTranslation) {
  const Matrix44 turn = Rotation(90.0f, Point3(0, 0, 1));
  const Matrix44 moved = Translation(7, 8, 9) * turn;
  // A w of 0 cancels column 3, where the 7, 8 and 9 sit. The upper 3 x 3 part of moved equals that
  // of turn exactly, since the translation only adds zeros to it, so the comparison can be exact.
  const Point4 d = moved * Point4(1, 0, 0, 0);
  const Point4 e = turn * Point4(1, 0, 0, 0);
  EXPECT_EQ(d.x, e.x);
  EXPECT_EQ(d.y, e.y);
  EXPECT_EQ(d.z, e.z);
  EXPECT_EQ(d.w, 0.0f);
}

TEST(Point4Transform, PointWithWOneMatchesThePointTransform) {
  const Matrix44 m = Translation(7, 8, 9) * Rotation(40.0f, Point3(1, 2, 0));
  const Point3 p = m * Point3(1, 2, 3);
  const Point4 q = m * Point4(1, 2, 3, 1);
  ExpectNear(Point3(q.x, q.y, q.z), p, 1e-5f);
  // Turns and moves keep the last row at 0, 0, 0, 1, so w passes through without rounding.
  EXPECT_EQ(q.w, 1.0f);
}

TEST(Vector, DifferenceAddScaleAndCross) {
  Point3 a(1, 2, 3);
  a += Point3(0.5f, -1, 2);
  EXPECT_EQ(a.x, 1.5f);
  EXPECT_EQ(a.y, 1.0f);
  EXPECT_EQ(a.z, 5.0f);
  const Point3 d = a - Point3(1, 1, 1);
  // These values and results are exact in binary floating point, so a tolerance of 0 works.
  ExpectNear(d, Point3(0.5f, 0, 4), 0);
  ExpectNear(d * 2.0f, Point3(1, 0, 8), 0);
  ExpectNear(Cross(Point3(1, 0, 0), Point3(0, 1, 0)), Point3(0, 0, 1), 0);
  ExpectNear(Cross(Point3(0, 1, 0), Point3(1, 0, 0)), Point3(0, 0, -1), 0);
  // 4 + 9 + 36 = 49, whose root is the whole number 7.
  EXPECT_EQ(Point3(2, 3, 6).SquaredNorm(), 49.0f);
  EXPECT_EQ(Point3(2, 3, 6).Norm(), 7.0f);
}

TEST(Vector, IndexNamesTheComponents) {
  Point3 p(1, 2, 3);
  p[1] = 20;
  EXPECT_EQ(p.y, 20.0f);
  // The const reference selects the read-only operator[], which is separate from the one that
  // assigns.
  const Point3& cp = p;
  EXPECT_EQ(cp[0], 1.0f);
  EXPECT_EQ(cp[2], 3.0f);
  Point4 q(1, 2, 3, 4);
  q[3] = 40;
  EXPECT_EQ(q.w, 40.0f);
  // The components are the three floats GL reads.
  EXPECT_EQ(p.data()[1], 20.0f);
}

struct NormalizeCase {
  const char* name;
  Point3 in, out;
};

TEST(Normalize, UnitLengthOrUnchanged) {
  // In the last case 1e-30 squared is 1e-60, far below the smallest float of about 1.4e-45, so the
  // length comes out as 0 although the vector is not zero.
  const NormalizeCase cases[] = {
      {"3-4-5", {3, 4, 0}, {0.6f, 0.8f, 0}},
      {"already unit", {0, 0, -1}, {0, 0, -1}},
      {"zero stays zero", {0, 0, 0}, {0, 0, 0}},
      {"squares underflow to zero: left as it is", {1e-30f, 0, 0}, {1e-30f, 0, 0}},
  };
  for (const NormalizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Point3 p = c.in;
    p.Normalize();
    EXPECT_FALSE(std::isnan(p.x) || std::isnan(p.y) || std::isnan(p.z));
    ExpectNear(p, c.out, 1e-7f);
  }
}

TEST(Normalize, NotANumberIsLeftAlone) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Point3 p(nan, 1, 2);
  // Dividing by the NaN length would spread NaN to y and z, so their values show that no division
  // took place.
  p.Normalize();
  EXPECT_TRUE(std::isnan(p.x));
  EXPECT_EQ(p.y, 1.0f);
  EXPECT_EQ(p.z, 2.0f);
}

// An extended regular expression that matches text holding both a and b,
// in either order. The C library decides how its assertion message reads
// ("file:line: function: Assertion `expr' failed." in glibc, the expression
// first elsewhere); what the program controls is the expression text and the
// file it stands in.
std::string Both(const std::string& a, const std::string& b) {
  auto literal = [](const std::string& text) {
    std::string out;
    for (char c : text) {
      // A backslash makes each special character stand for itself: point3.h becomes point3\.h, and
      // the && and >= pass through as they are.
      if (std::strchr(".[]()*+?{}|^$\\", c) != nullptr) out += '\\';
      out += c;
    }
    return out;
  };
  return "(" + literal(a) + ".*" + literal(b) + "|" + literal(b) + ".*" + literal(a) + ")";
}

using IndexDeathTest = ::testing::Test;

TEST_F(IndexDeathTest, OutOfRangeIndexStopsTheProgram) {
  // This style runs the test binary afresh for each death check instead of continuing in a forked
  // copy of the current process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Point3 p;
  const Point3& cp = p;
  Point4 q;
  const Point4& cq = q;
  const std::string three = Both("point3.h", "i>=0 && i<3");
  const std::string four = Both("point4.h", "i>=0 && i<4");
  // Dying is not enough: the error output must also match the pattern, so a crash for another
  // reason fails the test.
  EXPECT_DEATH(p[3] = 1.0f, three);
  EXPECT_DEATH(p[-1] = 1.0f, three);
  EXPECT_DEATH((void)cp[3], three);
  EXPECT_DEATH(q[4] = 1.0f, four);
  EXPECT_DEATH(q[-1] = 1.0f, four);
  EXPECT_DEATH((void)cq[4], four);
}

TEST(IndexMessage, MatchesFileAndExpressionInEitherOrder) {
  const std::string three = Both("point3.h", "i>=0 && i<3");
  const char* const matching[] = {
      "geometry_tests: /src/geometry/point3.h:16: float& Point3::operator[](int): Assertion `i>=0 && i<3' failed.",
      "Assertion failed: i>=0 && i<3 (/src/geometry/point3.h: operator[]: 16)",
  };
  // Each of these differs in one respect: the spacing of the expression, the file and bound, or
  // the dot in the file name. The last would match if the dot were not escaped.
  const char* const other[] = {
      "geometry_tests: /src/geometry/point3.h:16: Assertion `i >= 0 && i < 3' failed.",  // spaced out
      "geometry_tests: /src/geometry/point4.h:16: Assertion `i>=0 && i<4' failed.",
      "geometry_tests: /src/geometry/point3xh:16: Assertion `i>=0 && i<3' failed.",
  };
  // A partial match may start anywhere, so the program name and directory in front do not matter.
  for (const char* m : matching) EXPECT_TRUE(testing::internal::RE::PartialMatch(m, three.c_str())) << m;
  for (const char* m : other) EXPECT_FALSE(testing::internal::RE::PartialMatch(m, three.c_str())) << m;
}

}  // namespace
