#include "frame.h"

#include <GL/gl.h>
#include <GL/glu.h>

#include "SDL.h"
#include "mesh.h"

namespace {

FramePacer gPacer;
TickSource gTicks = MonotonicMillis;

}  // namespace

void SetFrameTickSource(TickSource source) { gTicks = source ? source : MonotonicMillis; }

const FramePacer& FramePacing() { return gPacer; }

void RenderFrame(float angle) {
  static const GLfloat kSpecular[] = {0.4f, 0.4f, 0.4f, 1.0f};
  static const GLfloat kLightPosition[] = {0.0f, 0.0f, 1.0f, 0.0f};

  // Clear colour and depth stay at GL's defaults: black, 1.0.
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  glMaterialfv(GL_FRONT_AND_BACK, GL_SPECULAR, kSpecular);
  glMaterialf(GL_FRONT_AND_BACK, GL_SHININESS, 1.0f);
  glColorMaterial(GL_FRONT_AND_BACK, GL_AMBIENT_AND_DIFFUSE);
  glEnable(GL_COLOR_MATERIAL);
  glLoadIdentity();
  // Set under the identity, the light stays with the viewer: a directional
  // light from behind the camera that the camera and spin do not move.
  glLightfv(GL_LIGHT0, GL_POSITION, kLightPosition);
  gluLookAt(2.0, 5.0, 12.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0);
  glRotatef(-angle, 0.0f, 1.0f, 0.0f);
  glColor3f(1.0f, 0.4f, 0.4f);
  gMesh.Draw();
}

void DrawFrame() {
  if (!gPacer.Tick(gTicks())) return;
  RenderFrame(gPacer.Angle());
  SDL_GL_SwapBuffers();
}
