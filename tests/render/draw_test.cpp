#include <GL/gl.h>
#include <gtest/gtest.h>

#include <vector>

#include "gl_fixture.h"
#include "mesh.h"
#include "profile.h"
#include "startup_tube.h"

namespace {

struct FedBack {
  float x, y, z;   // window coordinates
  float r, g, b;   // lit colour
  float s, t, tr;  // texture coordinate
};

// Feedback mode returns what GL really received. Lights 0, 1 and 2 shine
// along +x, +y and +z in red, green and blue, so a unit normal with
// positive components comes back as the colour (nx, ny, nz).
class DrawTest : public GLTest {
 protected:
  void SetUp() override {
    GLTest::SetUp();
    if (HasFatalFailure()) return;
    glViewport(0, 0, 100, 100);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    const GLfloat black[] = {0, 0, 0, 1};
    const GLfloat white[] = {1, 1, 1, 1};
    glLightModelfv(GL_LIGHT_MODEL_AMBIENT, black);
    glMaterialfv(GL_FRONT_AND_BACK, GL_AMBIENT, black);
    glMaterialfv(GL_FRONT_AND_BACK, GL_DIFFUSE, white);
    glMaterialfv(GL_FRONT_AND_BACK, GL_SPECULAR, black);
    const GLfloat dirs[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
    for (int i = 0; i < 3; ++i) {
      GLfloat colour[4] = {0, 0, 0, 1};
      colour[i] = 1;
      glLightfv(GL_LIGHT0 + i, GL_POSITION, dirs[i]);
      glLightfv(GL_LIGHT0 + i, GL_DIFFUSE, colour);
      glLightfv(GL_LIGHT0 + i, GL_SPECULAR, black);
      glLightfv(GL_LIGHT0 + i, GL_AMBIENT, black);
      glEnable(GL_LIGHT0 + i);
    }
    glEnable(GL_LIGHTING);
  }

  // Draws the mesh in feedback mode; returns the triangles' corners.
  std::vector<std::vector<FedBack>> Capture(const Mesh& mesh) {
    std::vector<GLfloat> buffer(200000);
    glFeedbackBuffer(static_cast<GLsizei>(buffer.size()), GL_4D_COLOR_TEXTURE, buffer.data());
    glRenderMode(GL_FEEDBACK);
    mesh.Draw();
    const GLint used = glRenderMode(GL_RENDER);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    std::vector<std::vector<FedBack>> polygons;
    for (GLint i = 0; i < used;) {
      EXPECT_EQ(buffer[i], static_cast<GLfloat>(GL_POLYGON_TOKEN));
      const int n = static_cast<int>(buffer[i + 1]);
      i += 2;
      std::vector<FedBack> corners;
      for (int k = 0; k < n; ++k, i += 12) {
        const GLfloat* v = &buffer[i];  // x y z w, r g b a, s t r q
        corners.push_back({v[0], v[1], v[2], v[4], v[5], v[6], v[8], v[9], v[10]});
      }
      polygons.push_back(corners);
    }
    return polygons;
  }
};

TEST_F(DrawTest, EmptyMeshSendsNoTriangles) {
  const Mesh empty;
  EXPECT_TRUE(Capture(empty).empty());
}

TEST_F(DrawTest, OneFaceSendsItsCornersWithTheirOwnNormalTexCoordAndPosition) {
  Mesh mesh;
  mesh.vert.resize(3);
  const Point3 positions[3] = {{-0.5f, -0.5f, 0.25f}, {0.5f, -0.25f, 0.0f}, {0.0f, 0.5f, -0.5f}};
  const Point3 normals[3] = {{1, 0, 0}, {0, 0.6f, 0.8f}, {0, 0, 1}};
  const Point3 texcoords[3] = {{0.1f, 0.2f, 0.3f}, {0.4f, 0.5f, 0.6f}, {0.7f, 0.8f, 0.9f}};
  for (int i = 0; i < 3; ++i) {
    mesh.vert[i].P = positions[i];
    mesh.vert[i].N = normals[i];
    mesh.vert[i].T = texcoords[i];
  }
  mesh.face.push_back(Face(&mesh.vert[0], &mesh.vert[1], &mesh.vert[2]));

  const auto polygons = Capture(mesh);
  ASSERT_EQ(polygons.size(), 1u);
  ASSERT_EQ(polygons[0].size(), 3u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(testing::Message() << "corner " << i);
    const FedBack& c = polygons[0][i];
    // Window coordinates back to the identity-projected position.
    EXPECT_NEAR(c.x / 50.0f - 1.0f, positions[i].x, 1e-4f);
    EXPECT_NEAR(c.y / 50.0f - 1.0f, positions[i].y, 1e-4f);
    EXPECT_NEAR(c.z * 2.0f - 1.0f, positions[i].z, 1e-4f);
    EXPECT_NEAR(c.r, normals[i].x, 1e-3f);
    EXPECT_NEAR(c.g, normals[i].y, 1e-3f);
    EXPECT_NEAR(c.b, normals[i].z, 1e-3f);
    EXPECT_NEAR(c.s, texcoords[i].x, 1e-6f);
    EXPECT_NEAR(c.t, texcoords[i].y, 1e-6f);
    EXPECT_NEAR(c.tr, texcoords[i].z, 1e-6f);
  }
}

TEST_F(DrawTest, StartupTubeIsSentAs216Triangles) {
  Profile profile;
  Mesh mesh;
  BuildStartupTube(mesh, profile);
  // Shrink the tube into the view volume of the identity projection.
  glScalef(0.2f, 0.2f, 0.2f);
  const auto polygons = Capture(mesh);
  ASSERT_EQ(polygons.size(), 216u);
  for (const auto& p : polygons) EXPECT_EQ(p.size(), 3u);
}

}  // namespace
