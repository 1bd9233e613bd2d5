#include "gl_setup.h"

#include <GL/gl.h>
#include <GL/glu.h>

#include <algorithm>
#include <cstdio>

#include "texture_bytes.h"

namespace {

const char kTextureFile[] = "Texture.png";

// The previous call's texture, deleted before the next is made, so that
// resizing does not pile up textures in the GL context.
GLuint gTexture = 0;

}  // namespace

unsigned int CurrentTextureName() { return gTexture; }

void Reshape(int width, int height) {
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  // A window 0 high (or wide) would make the aspect infinite (or 0, which
  // gluPerspective ignores); treat the side as 1 pixel for the aspect.
  const double aspect = std::max(width, 1) * (1.0 / std::max(height, 1));
  gluPerspective(45.0, aspect, 3.0, 20.0);
  glViewport(0, 0, width, height);
  glMatrixMode(GL_MODELVIEW);
  InitGL();
}

// State set here, every call:
//   colour material: front and back, ambient and diffuse
//   enabled: GL_COLOR_MATERIAL, GL_LIGHTING, GL_LIGHT0, GL_NORMALIZE, GL_DEPTH_TEST, GL_TEXTURE_2D
//   shade model: GL_SMOOTH
//   texture: a new name bound to GL_TEXTURE_2D, three components, full mipmap
//     chain, min GL_LINEAR_MIPMAP_LINEAR, mag GL_LINEAR, env GL_MODULATE
void InitGL() {
  glColorMaterial(GL_FRONT_AND_BACK, GL_AMBIENT_AND_DIFFUSE);
  glEnable(GL_COLOR_MATERIAL);
  glEnable(GL_LIGHTING);
  glEnable(GL_LIGHT0);
  glEnable(GL_NORMALIZE);
  glEnable(GL_DEPTH_TEST);
  glShadeModel(GL_SMOOTH);

  GLint maxSize = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSize);
  const int limit = maxSize > 0 ? std::min(kMaxTextureSide, static_cast<int>(maxSize)) : kMaxTextureSide;
  const TextureBytes image = DecodeTextureBytes(kTextureFile, limit);

  // A load given up because the viewer quits has nothing to report.
  if (!image.givenUp) {
    std::printf("QImage loaded %i %i \n", image.width, image.height);
    std::fflush(stdout);  // a script reading the pipe sees it while we run
  }
  if (!image.error.empty() && !image.givenUp) {
    std::fprintf(stderr, "Unable to read texture \"%s\": %s; drawing without texture\n", kTextureFile,
                 image.error.c_str());
  }

  if (gTexture != 0) glDeleteTextures(1, &gTexture);
  glGenTextures(1, &gTexture);
  glBindTexture(GL_TEXTURE_2D, gTexture);

  // An unreadable file leaves a 0 x 0 image: the texture stays incomplete
  // and frames are drawn lit but untextured.
  const int w = image.pixelWidth;
  const int h = image.pixelHeight;
  const void* bits = image.bits;
  glTexImage2D(GL_TEXTURE_2D, 0, 3, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, bits);
  gluBuild2DMipmaps(GL_TEXTURE_2D, 3, w, h, GL_RGBA, GL_UNSIGNED_BYTE, bits);
  glEnable(GL_TEXTURE_2D);
  glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
}
