#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "viewer.h"
#include "xvfb.h"

namespace {

struct Call {
  std::string name;
  std::string args;
};

// "2068 glRotatef(angle = -2.34, x = 0, y = 1, z = 0)" -> {glRotatef, angle = ...}
bool ParseCall(const std::string& line, Call* call) {
  const size_t space = line.find(' ');
  const size_t open = line.find('(');
  if (space == std::string::npos || open == std::string::npos || open < space) return false;
  call->name = line.substr(space + 1, open - space - 1);
  const size_t close = line.rfind(')');
  call->args = line.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
  return true;
}

// sdl12-compat draws the program's GL into a framebuffer of its own and, at
// each swap, blits it scaled to the window: around each frame it binds
// framebuffers, sets and restores the clear colour, clears the window's
// colour and blits. Those calls, and only those, may come between the
// viewer's own. (The viewer never clears colour alone.)
bool LibraryCall(const Call& call) {
  static const char* const kNames[] = {"glBindFramebuffer", "glBlitFramebuffer", "glClearColor", "glGetFloatv"};
  for (const char* name : kNames)
    if (call.name == name) return true;
  return call.name == "glClear" && call.args == "mask = GL_COLOR_BUFFER_BIT";
}

// Where the viewer's frame begins in calls: its clear of colour and depth,
// then its material (sdl12-compat clears both too, once, when it sets the
// mode). calls.size() when there is none.
size_t ViewersFrame(const std::vector<Call>& calls) {
  size_t at = calls.size();
  for (size_t i = 0; i + 1 < calls.size(); ++i)
    if (calls[i].name == "glClear" && calls[i].args.find("GL_DEPTH_BUFFER_BIT") != std::string::npos &&
        calls[i + 1].name == "glMaterialfv")
      at = i;
  return at;
}

// The frames of a dump: each the calls up to and including a buffer swap.
// Swaps before the viewer's first frame (sdl12-compat presents a cleared
// window when it sets the mode) are start-up, and go with the first frame.
std::vector<std::vector<Call>> Frames(const std::string& dump) {
  std::vector<std::vector<Call>> frames(1);
  std::istringstream in(dump);
  std::string line;
  Call call;
  while (std::getline(in, line)) {
    if (!ParseCall(line, &call)) continue;
    frames.back().push_back(call);
    if (call.name == "glXSwapBuffers") frames.emplace_back();
  }
  frames.pop_back();  // calls after the last swap: shutdown
  while (frames.size() > 1 && ViewersFrame(frames[0]) == frames[0].size()) {
    frames[1].insert(frames[1].begin(), frames[0].begin(), frames[0].end());
    frames.erase(frames.begin());
  }
  return frames;
}

float AngleOf(const Call& rotate) {
  const size_t at = rotate.args.find("angle = ");
  return at == std::string::npos ? 0.0f : std::strtof(rotate.args.c_str() + at + 8, nullptr);
}

// What the viewer really sends, recorded by apitrace in a two-second run.
TEST(RecordedRun, EveryFrameSendsTheStateCameraSpinAndAllTrianglesInOrder) {
  SCOPED_TRACE(Cell());
  Viewer v(Viewer::Texture::Shipped, {}, {"apitrace", "trace", "--api", "gl", "-o", "run.trace"});
  ASSERT_TRUE(v.started()) << v.process().err();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_TRUE(XDo({"key", "Escape"}));
  ASSERT_TRUE(v.WaitExit(20));
  ASSERT_EQ(v.status(), 0) << v.process().err();

  std::string dump;
  ASSERT_EQ(RunCommand({"apitrace", "dump", "--color=never", v.dir().File("run.trace")}, 60, &dump), 0);
  const std::vector<std::vector<Call>> frames = Frames(dump);
  ASSERT_GE(frames.size(), 20u) << "too few frames in two seconds";

  const std::vector<std::pair<std::string, std::string>> head = {
      {"glClear", "GL_DEPTH_BUFFER_BIT | GL_COLOR_BUFFER_BIT"},
      {"glMaterialfv", "face = GL_FRONT_AND_BACK, pname = GL_SPECULAR, params = {0.4, 0.4, 0.4, 1}"},
      {"glMaterialf", "face = GL_FRONT_AND_BACK, pname = GL_SHININESS, param = 1"},
      {"glColorMaterial", "face = GL_FRONT_AND_BACK, mode = GL_AMBIENT_AND_DIFFUSE"},
      {"glEnable", "cap = GL_COLOR_MATERIAL"},
      {"glLoadIdentity", ""},
      {"glLightfv", "light = GL_LIGHT0, pname = GL_POSITION, params = {0, 0, 1, 0}"},
      {"glMultMatrixf", ""},  // gluLookAt: the camera's turn...
      {"glTranslated", "x = -2, y = -5, z = -12"},  // ...and its place, (2, 5, 12)
      {"glRotatef", "x = 0, y = 1, z = 0"},
      {"glColor3f", "red = 1, green = 0.4, blue = 0.4"},
      {"glBegin", "mode = GL_TRIANGLES"},
  };
  const char* corner[] = {"glNormal3fv", "glTexCoord3fv", "glVertex3fv"};

  float lastSpin = 0.0f;
  size_t libraryCalls = 0;
  for (size_t f = 0; f < frames.size(); ++f) {
    SCOPED_TRACE(testing::Message() << "frame " << f);
    const std::vector<Call>& calls = frames[f];
    // The viewer's frame begins with its clear. Before it, the first frame
    // holds start-up; every later one holds nothing but the library's calls.
    size_t at = ViewersFrame(calls);
    ASSERT_LT(at, calls.size()) << "no clear of colour and depth, then the material";
    if (f > 0) {
      for (size_t i = 0; i < at; ++i) ASSERT_TRUE(LibraryCall(calls[i])) << "call " << i << ": " << calls[i].name;
      libraryCalls += at;
    }
    ASSERT_GE(calls.size() - at, head.size() + 3 * 648 + 2);
    for (size_t i = 0; i < head.size(); ++i, ++at) {
      ASSERT_EQ(calls[at].name, head[i].first);
      ASSERT_NE(calls[at].args.find(head[i].second), std::string::npos) << calls[at].args;
      if (calls[at].name == "glRotatef") {
        // Turned by minus the spin, which grows and stays within one turn.
        const float spin = -AngleOf(calls[at]);
        EXPECT_GE(spin, 0.0f);
        EXPECT_LE(spin, 360.0f);
        if (f > 0) {
          float step = spin - lastSpin;
          if (step < 0.0f) step += 360.0f;
          EXPECT_GE(step, 0.9f - 1e-4f) << "spin " << lastSpin << " -> " << spin;
          EXPECT_LT(step, 90.0f) << "spin " << lastSpin << " -> " << spin;  // a second between frames
        }
        lastSpin = spin;
      }
    }
    for (int k = 0; k < 3 * 648; ++k, ++at) ASSERT_EQ(calls[at].name, corner[k % 3]) << "call " << at;
    ASSERT_EQ(calls[at].name, "glEnd");
    // Between the batch and the swap, the library's blit at most.
    for (++at; at + 1 < calls.size(); ++at) {
      ASSERT_TRUE(LibraryCall(calls[at])) << "call " << at << ": " << calls[at].name << "(" << calls[at].args << ")";
      ++libraryCalls;
    }
    ASSERT_EQ(calls[at].name, "glXSwapBuffers");
  }
  std::printf("%zu calls of the library between the viewer's own in %zu frames\n", libraryCalls, frames.size());
}

}  // namespace
