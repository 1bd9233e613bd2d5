#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <vector>

#include "mesh.h"

namespace {

// Records the order in which chosen blocks are freed, to see which storage
// a Mesh gives back first.
struct FreeLog {
  const void* watched[2] = {nullptr, nullptr};
  const void* order[2] = {nullptr, nullptr};
  int count = 0;
};
FreeLog* gFreeLog = nullptr;

void NoteFree(void* p) {
  if (gFreeLog == nullptr || p == nullptr) return;
  for (const void* w : gFreeLog->watched)
    if (p == w && gFreeLog->count < 2) gFreeLog->order[gFreeLog->count++] = p;
}

}  // namespace

// Replaced together, so every block the log sees came from this malloc.
// GCC 16 takes the replaced delete's free() of a block from the replaced
// new for a mismatch (-Wmismatched-new-delete, under AddressSanitizer's
// inlining); both ends are this file's malloc and free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  NoteFree(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  NoteFree(p);
  std::free(p);
}
// The nothrow form too: a library may allocate with it and free with a
// plain delete (GoogleTest 1.16's sort under GCC 14 does), which must then
// reach the same malloc.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void operator delete(void* p, const std::nothrow_t&) noexcept {
  NoteFree(p);
  std::free(p);
}

namespace {

struct NormalCase {
  const char* name;
  Point3 a, b, c;
  Point3 normal;
};

TEST(Face, NormalFollowsTheCornerOrder) {
  const NormalCase cases[] = {
      {"counter-clockwise from +z", {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
      {"clockwise from +z", {0, 0, 0}, {0, 1, 0}, {1, 0, 0}, {0, 0, -1}},
      {"larger triangle, still unit", {0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {0, 0, 1}},
      {"tilted", {0, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 0}},
      {"two corners coincide", {1, 1, 1}, {1, 1, 1}, {0, 1, 0}, {0, 0, 0}},
      {"corners on one line", {0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {0, 0, 0}},
  };
  for (const NormalCase& c : cases) {
    SCOPED_TRACE(c.name);
    Vertex v[3];
    v[0].P = c.a;
    v[1].P = c.b;
    v[2].P = c.c;
    const Face f(&v[0], &v[1], &v[2]);
    EXPECT_EQ(f.V[0], &v[0]);
    EXPECT_EQ(f.V[1], &v[1]);
    EXPECT_EQ(f.V[2], &v[2]);
    EXPECT_NEAR(f.N.x, c.normal.x, 1e-7f);
    EXPECT_NEAR(f.N.y, c.normal.y, 1e-7f);
    EXPECT_NEAR(f.N.z, c.normal.z, 1e-7f);
  }
}

TEST(Face, CopiesShareTheVertices) {
  Vertex v[3];
  v[1].P = Point3(1, 0, 0);
  v[2].P = Point3(0, 1, 0);
  const Face f(&v[0], &v[1], &v[2]);
  const Face g = f;
  EXPECT_EQ(g.V[2], &v[2]);
  EXPECT_EQ(g.N.z, 1.0f);
}

Mesh OneTriangle() {
  Mesh m;
  m.vert.resize(3);
  m.vert[1].P = Point3(1, 0, 0);
  m.vert[2].P = Point3(0, 1, 0);
  m.face.push_back(Face(&m.vert[0], &m.vert[1], &m.vert[2]));
  return m;
}

TEST(Mesh, ClearEmptiesAndReleasesBothSequences) {
  Mesh m = OneTriangle();
  m.Clear();
  EXPECT_TRUE(m.vert.empty());
  EXPECT_TRUE(m.face.empty());
  EXPECT_EQ(m.vert.capacity(), 0u);
  EXPECT_EQ(m.face.capacity(), 0u);
  m.Clear();  // an empty mesh stays empty
  EXPECT_EQ(m.vert.capacity(), 0u);
}

TEST(Mesh, DestructionReleasesFacesBeforeVertices) {
  FreeLog log;
  {
    Mesh* m = new Mesh(OneTriangle());
    log.watched[0] = m->vert.data();
    log.watched[1] = m->face.data();
    gFreeLog = &log;
    delete m;
    gFreeLog = nullptr;
  }
  ASSERT_EQ(log.count, 2);
  EXPECT_EQ(log.order[0], log.watched[1]);  // face storage
  EXPECT_EQ(log.order[1], log.watched[0]);  // then vert storage
}

TEST(Mesh, GlobalMeshIsEmptyBeforeAnythingBuildsIt) {
  EXPECT_TRUE(gMesh.vert.empty());
  EXPECT_TRUE(gMesh.face.empty());
}

}  // namespace
