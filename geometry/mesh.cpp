/*
 * Computes face normals and empties meshes by swap, since clear() would keep the capacity.
 */
#include "mesh.h"

Mesh gMesh;

void Face::ComputeNormal() {
  const Point3 e1 = V[1]->P - V[0]->P;
  const Point3 e2 = V[2]->P - V[0]->P;
  N = Cross(e1, e2);
  N.Normalize();
}

void Mesh::Clear() {
  std::vector<Vertex>().swap(vert);
  std::vector<Face>().swap(face);
}
