#include <GL/gl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "SDL.h"
#include "frame.h"
#include "gl_setup.h"
#include "mesh.h"
#include "profile.h"
#include "startup_tube.h"
#include "temp_dir.h"
#include "viewer.h"
#include "xvfb.h"

namespace {

std::uint32_t gFakeTicks = 50000;
std::uint32_t FakeTicks() { return gFakeTicks; }

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// DrawFrame for real: an SDL full-screen GL window on the tests' Xvfb, the
// shipped texture, the start-up tube, and a tick counter the test moves.
class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<TempDir>(true);
    dir_->Copy(SHIPPED_TEXTURE, "Texture.png");
    bool up = false;
    for (int attempt = 0; attempt < 4 && !up; ++attempt) up = SDL_Init(SDL_INIT_VIDEO) == 0;
    ASSERT_TRUE(up) << SDL_GetError();
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 24);
    ASSERT_NE(SDL_SetVideoMode(640, 480, 0, SDL_FULLSCREEN | SDL_OPENGL), nullptr) << SDL_GetError();
    Profile profile;
    BuildStartupTube(gMesh, profile);
    CaptureStdout();
    Reshape(640, 480);
    GetCapturedStdout();
    SetFrameTickSource(FakeTicks);
  }
  void TearDown() override {
    SetFrameTickSource(nullptr);
    SDL_Quit();
    gMesh.Clear();
    dir_.reset();
  }

  // Puts a marker on the modelview matrix: a frame that draws replaces it.
  static void Mark() {
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glTranslatef(7.0f, 7.0f, 7.0f);
  }
  static bool Marked() {
    GLfloat m[16];
    glGetFloatv(GL_MODELVIEW_MATRIX, m);
    return m[12] == 7.0f && m[13] == 7.0f && m[14] == 7.0f;
  }
  static std::vector<GLfloat> Modelview() {
    std::vector<GLfloat> m(16);
    glGetFloatv(GL_MODELVIEW_MATRIX, m.data());
    return m;
  }
  // Angle between the rotations of two camera-and-spin matrices, degrees.
  static double TurnBetween(const std::vector<GLfloat>& a, const std::vector<GLfloat>& b) {
    double trace = 0;  // trace of B * A^T over the upper 3 x 3
    for (int i = 0; i < 3; ++i)
      for (int k = 0; k < 3; ++k) trace += b[k * 4 + i] * a[k * 4 + i];
    return std::acos(std::min(1.0, (trace - 1.0) / 2.0)) * 180.0 / 3.14159265358979323846;
  }

  std::unique_ptr<TempDir> dir_;
};

TEST_F(FrameTest, DrawsOnlyWhenTenMillisecondsHavePassedAndTurnsByElapsedTime) {
  const bool fresh = !FramePacing().Started();
  Mark();
  DrawFrame();  // starts the clock (or is too early after an earlier test)
  if (fresh) {
    EXPECT_TRUE(Marked()) << "the first call drew";
  }
  const float startAngle = FramePacing().Angle();
  const std::uint32_t startTick = FramePacing().LastFrame();

  gFakeTicks = startTick + 9;
  Mark();
  DrawFrame();
  EXPECT_TRUE(Marked()) << "drew after 9 ms";
  EXPECT_EQ(FramePacing().Angle(), startAngle);

  gFakeTicks = startTick + 10;
  DrawFrame();
  EXPECT_FALSE(Marked()) << "did not draw after 10 ms";
  EXPECT_NEAR(FramePacing().Angle() - startAngle, 0.9f, 1e-4f);
  const std::vector<GLfloat> first = Modelview();

  GLfloat light[4], colour[4], specular[4];
  glGetLightfv(GL_LIGHT0, GL_POSITION, light);
  glGetFloatv(GL_CURRENT_COLOR, colour);
  glGetMaterialfv(GL_FRONT, GL_SPECULAR, specular);
  EXPECT_EQ(light[2], 1.0f);
  EXPECT_EQ(light[3], 0.0f);
  EXPECT_EQ(colour[0], 1.0f);
  EXPECT_NEAR(colour[1], 0.4f, 1e-6f);
  EXPECT_NEAR(specular[0], 0.4f, 1e-6f);

  gFakeTicks = startTick + 20;
  DrawFrame();
  EXPECT_NEAR(TurnBetween(first, Modelview()), 0.9, 1e-3);

  // What the swap presented, as the X server shows it: the tube on black.
  EXPECT_GT(LitShare(ScreenRGB()), 0.03);
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(FrameTest, ResizeBetweenFramesKeepsTheSpinAndTheClock) {
  gFakeTicks += 1000;
  DrawFrame();
  gFakeTicks += 10;
  DrawFrame();
  const float angle = FramePacing().Angle();
  const std::uint32_t last = FramePacing().LastFrame();

  SDL_SetVideoMode(800, 600, 0, SDL_FULLSCREEN | SDL_OPENGL);
  CaptureStdout();
  Reshape(800, 600);
  EXPECT_EQ(GetCapturedStdout(), "QImage loaded 256 256 \n");
  EXPECT_EQ(FramePacing().Angle(), angle);
  EXPECT_EQ(FramePacing().LastFrame(), last);

  gFakeTicks += 10;
  DrawFrame();
  EXPECT_NEAR(FramePacing().Angle() - angle, 0.9f, 1e-4f);
}

}  // namespace
