#pragma once

#include <vector>

#include "point3.h"

struct Profile;

// One surface point. Also the point record of a Profile.
struct Vertex {
  Point3 P;  // position
  Point3 N;  // normal, the one sent to GL
  Point3 T;  // texture coordinate (s, t, r)
};

// A triangle: three references into its mesh's vert, and its own unit normal.
struct Face {
  Vertex* V[3];
  Point3 N;  // zero when the corners span no area

  Face(Vertex* a, Vertex* b, Vertex* c) : V{a, b, c} { ComputeNormal(); }

  // Right-hand rule over corners 0 -> 1 -> 2, from the corners' current positions.
  void ComputeNormal();
};

// Faces point into vert, so every vertex is appended before the first face
// and vert never grows once faces exist. Members are destroyed in reverse
// order: face storage goes first, then vert.
struct Mesh {
  std::vector<Vertex> vert;
  std::vector<Face> face;

  // Empties both sequences and gives their storage back.
  void Clear();

  // Sends every face as one GL_TRIANGLES batch, each corner with its vertex
  // normal, texture coordinate and position. The only GL call site of the
  // geometry; it is compiled into the render library so that this folder
  // builds without GL.
  void Draw() const;

  // Replaces the mesh with the profile carried once around the y axis on a
  // circle of the given radius, in steps steps, turning it by twist degrees
  // about its own axis on the way.
  void BuildSweep(const Profile& profile, int steps, float radius, float twist);
};

// The program's one surface: empty before main, built once at start-up,
// drawn by every frame, released at process exit.
extern Mesh gMesh;
