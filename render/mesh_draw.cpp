// Mesh::Draw lives here, with the other GL code, so geometry/ needs no GL.
#include <GL/gl.h>

#include "mesh.h"

void Mesh::Draw() const {
  glBegin(GL_TRIANGLES);
  for (const Face& f : face) {
    for (const Vertex* v : f.V) {
      glNormal3fv(v->N.data());
      glTexCoord3fv(v->T.data());
      glVertex3fv(v->P.data());
    }
  }
  glEnd();
}
