#include <GL/gl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "frame.h"
#include "gl_fixture.h"
#include "gl_setup.h"
#include "mesh.h"
#include "profile.h"
#include "startup_tube.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Column-major GL matrix times (x, y, z, w).
std::vector<double> Apply(const GLfloat* m, double x, double y, double z, double w) {
  std::vector<double> r(4);
  for (int i = 0; i < 4; ++i) r[i] = m[i] * x + m[4 + i] * y + m[8 + i] * z + m[12 + i] * w;
  return r;
}

class RenderFrameTest : public GLTest {
 protected:
  void SetUp() override {
    GLTest::SetUp();
    if (HasFatalFailure()) return;
    Profile profile;
    BuildStartupTube(gMesh, profile);
  }
  void TearDown() override {
    gMesh.Clear();
    GLTest::TearDown();
  }
  void Start() {
    CaptureStdout();
    Reshape(640, 480);
    GetCapturedStdout();
  }
  // Share of the frame's pixels that are not black, and of those, the share
  // whose green and blue differ (the texture's tiles show there).
  void Coverage(double* lit, double* tinted) {
    std::vector<unsigned char> px(640 * 480 * 3);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, 640, 480, GL_RGB, GL_UNSIGNED_BYTE, px.data());
    int on = 0, off = 0;
    for (size_t i = 0; i < px.size(); i += 3) {
      if (px[i] + px[i + 1] + px[i + 2] < 30) continue;
      ++on;
      if (std::abs(px[i + 1] - px[i + 2]) > 12) ++off;
    }
    *lit = on / (640.0 * 480.0);
    *tinted = on ? static_cast<double>(off) / on : 0.0;
  }
};

TEST_F(RenderFrameTest, SetsCameraSpinLightMaterialAndColour) {
  UseShippedTexture();
  Start();
  const float angle = 30.0f;
  RenderFrame(angle);
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));

  GLfloat mv[16];
  glGetFloatv(GL_MODELVIEW_MATRIX, mv);
  // The camera stands at (2, 5, 12) of the world, which is that point turned
  // by +angle about y in the model's own frame; the origin lies straight ahead.
  const double a = angle * 3.14159265358979323846 / 180.0;
  const double camX = 2 * std::cos(a) + 12 * std::sin(a), camZ = -2 * std::sin(a) + 12 * std::cos(a);
  const std::vector<double> eye = Apply(mv, camX, 5, camZ, 1);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(eye[i], 0.0, 1e-4);
  const std::vector<double> origin = Apply(mv, 0, 0, 0, 1);
  EXPECT_NEAR(origin[0], 0.0, 1e-5);
  EXPECT_NEAR(origin[1], 0.0, 1e-5);
  EXPECT_NEAR(origin[2], -std::sqrt(173.0), 1e-4);
  EXPECT_GT(Apply(mv, 0, 1, 0, 0)[1], 0.9);  // up stays up

  GLfloat light[4];
  glGetLightfv(GL_LIGHT0, GL_POSITION, light);  // stored in eye space
  EXPECT_EQ(light[0], 0.0f);
  EXPECT_EQ(light[1], 0.0f);
  EXPECT_EQ(light[2], 1.0f);
  EXPECT_EQ(light[3], 0.0f);

  for (GLenum face : {GL_FRONT, GL_BACK}) {
    SCOPED_TRACE(face == GL_FRONT ? "front" : "back");
    GLfloat specular[4], shininess = 0;
    glGetMaterialfv(face, GL_SPECULAR, specular);
    glGetMaterialfv(face, GL_SHININESS, &shininess);
    EXPECT_NEAR(specular[0], 0.4f, 1e-6f);
    EXPECT_NEAR(specular[1], 0.4f, 1e-6f);
    EXPECT_NEAR(specular[2], 0.4f, 1e-6f);
    EXPECT_EQ(specular[3], 1.0f);
    EXPECT_EQ(shininess, 1.0f);
  }
  GLfloat colour[4];
  glGetFloatv(GL_CURRENT_COLOR, colour);
  EXPECT_EQ(colour[0], 1.0f);
  EXPECT_NEAR(colour[1], 0.4f, 1e-6f);
  EXPECT_NEAR(colour[2], 0.4f, 1e-6f);
  EXPECT_TRUE(glIsEnabled(GL_COLOR_MATERIAL));
}

TEST_F(RenderFrameTest, SpinTurnsTheModelClockwiseSeenFromAbove) {
  UseShippedTexture();
  Start();
  RenderFrame(0.0f);
  GLfloat m0[16];
  glGetFloatv(GL_MODELVIEW_MATRIX, m0);
  RenderFrame(0.9f);
  GLfloat m1[16];
  glGetFloatv(GL_MODELVIEW_MATRIX, m1);
  // 0.9 degrees more spin puts the model's +x point where, unspun, the
  // world point turned from +x towards +z (clockwise from above) would be.
  const double a = 0.9 * 3.14159265358979323846 / 180.0;
  const std::vector<double> seen1 = Apply(m1, 1, 0, 0, 1);
  const std::vector<double> seen0 = Apply(m0, std::cos(a), 0, std::sin(a), 1);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(seen1[i], seen0[i], 1e-5);
}

TEST_F(RenderFrameTest, TubeIsVisibleAndTextured) {
  UseShippedTexture();
  Start();
  RenderFrame(0.0f);
  double lit = 0, tinted = 0;
  Coverage(&lit, &tinted);
  EXPECT_GT(lit, 0.05);    // the tube fills a good part of the view
  EXPECT_LT(lit, 0.6);     // and is not the whole screen
  EXPECT_GT(tinted, 0.2);  // the texture's blue tiles show
}

TEST_F(RenderFrameTest, WithoutTextureTheTubeIsDrawnInItsMaterialColour) {
  testing::internal::CaptureStderr();
  Start();
  testing::internal::GetCapturedStderr();
  RenderFrame(0.0f);
  double lit = 0, tinted = 0;
  Coverage(&lit, &tinted);
  EXPECT_GT(lit, 0.05);
  EXPECT_LT(tinted, 0.01);  // (1, 0.4, 0.4) lit: green and blue stay equal
}

}  // namespace
