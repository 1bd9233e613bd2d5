#include "gl_setup.h"

#include <GL/gl.h>
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "gl_fixture.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

const double kHalfFov = 22.5 * 3.14159265358979323846 / 180.0;

// How many of the texture names 1 to highest + 1 name a texture: each name
// glGenTextures hands out, new or given again, is one of them.
int LiveTextures(GLuint highest) {
  int alive = 0;
  for (GLuint n = 1; n <= highest + 1; ++n) alive += glIsTexture(n) ? 1 : 0;
  return alive;
}

// Eye-space point through the projection, to normalised device coordinates.
std::vector<double> Project(double x, double y, double z) {
  GLdouble p[16];
  glGetDoublev(GL_PROJECTION_MATRIX, p);  // column-major
  double clip[4];
  for (int r = 0; r < 4; ++r) clip[r] = p[r] * x + p[4 + r] * y + p[8 + r] * z + p[12 + r];
  return {clip[0] / clip[3], clip[1] / clip[3], clip[2] / clip[3]};
}

void ExpectPerspective(double aspect) {
  // The top edge of the 45-degree view on the near plane (3), and the right
  // edge on the far plane (20), land on the edges of the view volume.
  const double nearTop = 3.0 * std::tan(kHalfFov);
  const double farRight = 20.0 * std::tan(kHalfFov) * aspect;
  const std::vector<double> a = Project(0, nearTop, -3.0);
  EXPECT_NEAR(a[0], 0.0, 1e-9);
  EXPECT_NEAR(a[1], 1.0, 1e-6);
  EXPECT_NEAR(a[2], -1.0, 1e-6);
  const std::vector<double> b = Project(farRight, 0, -20.0);
  EXPECT_NEAR(b[0], 1.0, 1e-6);
  EXPECT_NEAR(b[2], 1.0, 1e-6);
}

void ExpectViewport(int w, int h) {
  GLint vp[4];
  glGetIntegerv(GL_VIEWPORT, vp);
  EXPECT_EQ(vp[0], 0);
  EXPECT_EQ(vp[1], 0);
  EXPECT_EQ(vp[2], w);
  EXPECT_EQ(vp[3], h);
}

void ExpectFixedState() {
  const struct {
    GLenum cap;
    const char* name;
  } caps[] = {
      {GL_COLOR_MATERIAL, "GL_COLOR_MATERIAL"}, {GL_LIGHTING, "GL_LIGHTING"},     {GL_LIGHT0, "GL_LIGHT0"},
      {GL_NORMALIZE, "GL_NORMALIZE"},           {GL_DEPTH_TEST, "GL_DEPTH_TEST"}, {GL_TEXTURE_2D, "GL_TEXTURE_2D"}};
  for (const auto& c : caps) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(glIsEnabled(c.cap));
  }
  EXPECT_EQ(GetInt(GL_COLOR_MATERIAL_FACE), GL_FRONT_AND_BACK);
  EXPECT_EQ(GetInt(GL_COLOR_MATERIAL_PARAMETER), GL_AMBIENT_AND_DIFFUSE);
  EXPECT_EQ(GetInt(GL_SHADE_MODEL), GL_SMOOTH);
  EXPECT_EQ(GetInt(GL_MATRIX_MODE), GL_MODELVIEW);
  GLint env = 0;
  glGetTexEnviv(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, &env);
  EXPECT_EQ(env, GL_MODULATE);
  GLint minFilter = 0, magFilter = 0;
  glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &minFilter);
  glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, &magFilter);
  EXPECT_EQ(minFilter, GL_LINEAR_MIPMAP_LINEAR);
  EXPECT_EQ(magFilter, GL_LINEAR);
  EXPECT_EQ(static_cast<GLuint>(GetInt(GL_TEXTURE_BINDING_2D)), CurrentTextureName());
  EXPECT_NE(CurrentTextureName(), 0u);
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

GLint LevelSize(int level, GLenum which) {
  GLint v = -1;
  glGetTexLevelParameteriv(GL_TEXTURE_2D, level, which, &v);
  return v;
}

using ReshapeTest = GLTest;

TEST_F(ReshapeTest, StartupSizeSetsViewportProjectionStateAndTexture) {
  UseShippedTexture();
  CaptureStdout();
  Reshape(640, 480);
  EXPECT_EQ(GetCapturedStdout(), "QImage loaded 256 256 \n");
  ExpectViewport(640, 480);
  ExpectPerspective(640.0 / 480.0);
  ExpectFixedState();
  // The whole mipmap chain, three components: no alpha kept.
  EXPECT_EQ(LevelSize(0, GL_TEXTURE_WIDTH), 256);
  EXPECT_EQ(LevelSize(0, GL_TEXTURE_HEIGHT), 256);
  EXPECT_EQ(LevelSize(8, GL_TEXTURE_WIDTH), 1);
  EXPECT_EQ(LevelSize(8, GL_TEXTURE_HEIGHT), 1);
  EXPECT_EQ(LevelSize(0, GL_TEXTURE_ALPHA_SIZE), 0);
  EXPECT_GT(LevelSize(0, GL_TEXTURE_RED_SIZE), 0);
}

TEST_F(ReshapeTest, ResizeTo1024x768SetsEverythingAgainWithANewTexture) {
  UseShippedTexture();
  CaptureStdout();
  Reshape(640, 480);
  const GLuint first = CurrentTextureName();
  Reshape(1024, 768);
  EXPECT_EQ(GetCapturedStdout(), "QImage loaded 256 256 \nQImage loaded 256 256 \n");
  ExpectViewport(1024, 768);
  ExpectPerspective(1024.0 * (1.0 / 768.0));
  ExpectFixedState();
  EXPECT_EQ(LevelSize(0, GL_TEXTURE_WIDTH), 256);
  // The old texture is gone whether or not the driver hands its name out
  // again: only the current one is left.
  EXPECT_EQ(LiveTextures(std::max(first, CurrentTextureName())), 1);
  EXPECT_TRUE(glIsTexture(CurrentTextureName()));
}

TEST_F(ReshapeTest, LeavesTheModelviewMatrixAlone) {
  UseShippedTexture();
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  glTranslatef(1.0f, 2.0f, 3.0f);
  CaptureStdout();
  Reshape(800, 600);
  GetCapturedStdout();
  GLfloat m[16];
  glGetFloatv(GL_MODELVIEW_MATRIX, m);
  EXPECT_EQ(m[12], 1.0f);
  EXPECT_EQ(m[13], 2.0f);
  EXPECT_EQ(m[14], 3.0f);
}

// Each reshape makes a texture; unless the last one is deleted, a thousand
// resizes leave a thousand textures in the context.
TEST_F(ReshapeTest, ResizeDoesNotLeakTextures) {
  UseShippedTexture();
  CaptureStdout();
  std::vector<GLuint> names;
  for (int i = 0; i < 40; ++i) {
    Reshape(320 + i, 240 + i);
    names.push_back(CurrentTextureName());
  }
  GetCapturedStdout();
  GLuint highest = 0;
  for (GLuint n : names) highest = std::max(highest, n);
  EXPECT_EQ(LiveTextures(highest), 1);
  EXPECT_TRUE(glIsTexture(names.back()));
}

// A window 0 high made the aspect ratio width / 0.
TEST_F(ReshapeTest, ZeroHeightDoesNotDivideByZero) {
  UseShippedTexture();
  const int sizes[][2] = {{640, 0}, {0, 480}, {0, 0}};
  for (const auto& s : sizes) {
    SCOPED_TRACE(testing::Message() << s[0] << " x " << s[1]);
    CaptureStdout();
    Reshape(s[0], s[1]);
    GetCapturedStdout();
    GLdouble p[16];
    glGetDoublev(GL_PROJECTION_MATRIX, p);
    for (double v : p) EXPECT_TRUE(std::isfinite(v));
    EXPECT_NE(p[0], 1.0);  // a perspective, not the identity left behind
    ExpectViewport(s[0], s[1]);
  }
}

// An unreadable "Texture.png": the size line stays ("QImage loaded 0 0"),
// and stderr says the file could not be read, not the size line alone.
TEST_F(ReshapeTest, UnreadableTextureIsReportedAndDrawingGoesOnUntextured) {
  const struct {
    const char* name;
    bool makeFile;
    std::string bytes;
  } cases[] = {{"missing", false, ""}, {"empty", true, ""}, {"not an image", true, "hello, this is text\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.makeFile) dir().Write("Texture.png", c.bytes);
    CaptureStdout();
    CaptureStderr();
    Reshape(640, 480);
    const std::string out = GetCapturedStdout();
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(out, "QImage loaded 0 0 \n");
    EXPECT_NE(err.find("\"Texture.png\""), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_TRUE(glIsEnabled(GL_LIGHTING));
    EXPECT_TRUE(glIsEnabled(GL_TEXTURE_2D));
    EXPECT_EQ(LevelSize(0, GL_TEXTURE_WIDTH), 0);  // no complete texture to sample
    std::remove("Texture.png");
  }
}

TEST_F(ReshapeTest, AlphaOfTheImageIsNotKept) {
  QImage image(16, 8, QImage::Format_ARGB32);
  image.fill(QColor(200, 100, 50, 0));
  ASSERT_TRUE(image.save(QString::fromStdString(dir().File("Texture.png")), "PNG"));
  CaptureStdout();
  Reshape(640, 480);
  EXPECT_EQ(GetCapturedStdout(), "QImage loaded 16 8 \n");
  EXPECT_EQ(LevelSize(0, GL_TEXTURE_ALPHA_SIZE), 0);
  // Level 0 as GL holds it: the colour, fully opaque.
  std::vector<unsigned char> texels(16 * 8 * 4);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
  EXPECT_EQ(texels[0], 200);
  EXPECT_EQ(texels[1], 100);
  EXPECT_EQ(texels[2], 50);
  EXPECT_EQ(texels[3], 255);
}

}  // namespace
