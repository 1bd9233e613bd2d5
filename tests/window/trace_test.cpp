#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "viewer.h"
#include "wait.h"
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

// What the viewer really sends, recorded by apitrace in a two-second run;
// recorded once for the tests below.
class RecordedRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ViewerOptions options;
    options.wrapper = {"apitrace", "trace", "--api", "gl", "-o", "run.trace"};
    Viewer v(Viewer::Texture::Shipped, options);
    if (!v.started()) {
      error_ = new std::string("the viewer did not start: " + v.process().err());
      return;
    }
    // Twenty frames or more on the screen, each a new look of it, however
    // long a busy machine takes to draw them under the recorder.
    if (!WaitForTube(60)) {
      error_ = new std::string("no tube on the screen");
      return;
    }
    for (int seen = 0; seen < 20; ++seen) {
      const std::string before = ScreenRGB();
      if (!WaitFor([&before] { return ChangedShare(before, ScreenRGB()) > 0.002; }, 20)) break;
    }
    if (!XDo({"key", "Escape"}) || !v.WaitExit(20) || v.status() != 0) {
      error_ = new std::string("the viewer did not end after Escape: " + v.process().err());
      return;
    }
    dump_ = new std::string;
    if (RunCommand({"apitrace", "dump", "--color=never", v.dir().File("run.trace")}, 60, dump_) != 0)
      error_ = new std::string("apitrace dump failed");
  }
  static void TearDownTestSuite() {
    delete dump_;
    delete error_;
    dump_ = error_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(error_, nullptr) << *error_; }

  static std::string* dump_;
  static std::string* error_;
};
std::string* RecordedRun::dump_ = nullptr;
std::string* RecordedRun::error_ = nullptr;

TEST_F(RecordedRun, EveryFrameSendsTheStateCameraSpinAndAllTrianglesInOrder) {
  SCOPED_TRACE(Cell());
  const std::vector<std::vector<Call>> frames = Frames(*dump_);
  ASSERT_GE(frames.size(), 20u) << "too few frames recorded";

  const std::vector<std::pair<std::string, std::string>> head = {
      {"glClear", "GL_DEPTH_BUFFER_BIT | GL_COLOR_BUFFER_BIT"},
      {"glMaterialfv", "face = GL_FRONT_AND_BACK, pname = GL_SPECULAR, params = {0.4, 0.4, 0.4, 1}"},
      {"glMaterialf", "face = GL_FRONT_AND_BACK, pname = GL_SHININESS, param = 1"},
      {"glColorMaterial", "face = GL_FRONT_AND_BACK, mode = GL_AMBIENT_AND_DIFFUSE"},
      {"glEnable", "cap = GL_COLOR_MATERIAL"},
      {"glLoadIdentity", ""},
      {"glLightfv", "light = GL_LIGHT0, pname = GL_POSITION, params = {0, 0, 1, 0}"},
      {"glMultMatrixf", ""},                        // gluLookAt: the camera's turn...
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
          // At least the 0.9 degrees of the 10 ms between frames. The
          // recorder prints 7 digits, and near 360 each angle, a float, is
          // off by up to 5e-5 as printed and 3e-5 as kept: 3e-4 covers both.
          EXPECT_GE(step, 0.9f - 3e-4f) << "spin " << lastSpin << " -> " << spin;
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

// "v = {3.5, -0.8660254, 0}" -> (3.5, -0.8660254, 0)
bool ParseVector(const std::string& args, float v[3]) {
  return std::sscanf(args.c_str(), "v = {%f, %f, %f}", &v[0], &v[1], &v[2]) == 3;
}

struct Corner {
  float N[3], T[3], P[3];
};

// The corners of one drawn frame's batch, as the GL got them.
std::vector<Corner> Corners(const std::vector<Call>& frame) {
  std::vector<Corner> corners;
  for (size_t i = 0; i + 2 < frame.size(); ++i) {
    if (frame[i].name != "glNormal3fv") continue;
    Corner c;
    if (frame[i + 1].name != "glTexCoord3fv" || frame[i + 2].name != "glVertex3fv" ||
        !ParseVector(frame[i].args, c.N) || !ParseVector(frame[i + 1].args, c.T) ||
        !ParseVector(frame[i + 2].args, c.P))
      return {};
    corners.push_back(c);
    i += 2;
  }
  return corners;
}

// The tube the real viewer draws, checked against what the documented tube
// is (a triangle of circumradius 1 swept on a circle of radius 3 with a
// third of a turn of twist), not against a second build of the mesh. The
// recording keeps 7 significant digits.
TEST_F(RecordedRun, TheTubeDrawnIsATriangleSweptOnACircleOfRadiusThreeThatClosesOneSideOn) {
  SCOPED_TRACE(Cell());
  const std::vector<std::vector<Call>> frames = Frames(*dump_);
  ASSERT_GE(frames.size(), 2u);
  const std::vector<Corner> corners = Corners(frames[1]);
  ASSERT_EQ(corners.size(), 648u) << "216 triangles";

  for (size_t i = 0; i < corners.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "corner " << i);
    const float* p = corners[i].P;
    const float* n = corners[i].N;
    // On the tube: between the triangle's inradius (0.5) and circumradius (1)
    // from the circle of radius 3 about the y axis.
    const float r = std::sqrt(p[0] * p[0] + p[2] * p[2]);
    const float off = std::sqrt((r - 3.0f) * (r - 3.0f) + p[1] * p[1]);
    EXPECT_GE(off, 0.5f - 1e-5f);
    EXPECT_LE(off, 1.0f + 1e-5f);
    // Its normal points away from the centre line, and is of unit length.
    const float out[3] = {p[0] - 3.0f * p[0] / r, p[1], p[2] - 3.0f * p[2] / r};
    EXPECT_GT(n[0] * out[0] + n[1] * out[1] + n[2] * out[2], 0.0f);
    EXPECT_NEAR(std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]), 1.0f, 1e-5f);
    // Texture coordinates run once around the sweep (s) and the section (t).
    EXPECT_GE(corners[i].T[0], 0.0f);
    EXPECT_LE(corners[i].T[0], 1.0f);
    EXPECT_GE(corners[i].T[1], 0.0f);
    EXPECT_LE(corners[i].T[1], 1.0f);
    EXPECT_EQ(corners[i].T[2], 0.0f);
  }

  auto expectAt = [](const Corner& c, float x, float y, float z) {
    EXPECT_NEAR(c.P[0], x, 1e-5f);
    EXPECT_NEAR(c.P[1], y, 1e-5f);
    EXPECT_NEAR(c.P[2], z, 1e-5f);
  };
  // The first triangle starts on the first ring, the profile moved out by 3:
  // its side facing +x, from (0.5, -0.866) to (0.5, 0.866), now at x = 3.5.
  {
    SCOPED_TRACE("first triangle");
    expectAt(corners[0], 3.5f, -0.8660254f, 0.0f);
    expectAt(corners[1], 3.5f, 0.8660254f, 0.0f);
    EXPECT_EQ(corners[0].T[0], 0.0f);
    EXPECT_EQ(corners[0].T[1], 0.0f);
    // The second ring is a tenth of a revolution on: its z is positive.
    EXPECT_GT(corners[2].P[2], 0.5f);
  }
  // The last triangle ends on the seam ring, which lands on the first ring
  // moved on by one side: its last two points are the first ring's side 0.
  {
    SCOPED_TRACE("last triangle");
    expectAt(corners[646], 3.5f, 0.8660254f, 0.0f);
    expectAt(corners[647], 3.5f, -0.8660254f, 0.0f);
    EXPECT_EQ(corners[646].T[0], 1.0f);
    EXPECT_EQ(corners[647].T[0], 1.0f);
  }
}

// The viewer asks for a 24-bit depth buffer, and the GL is asked for it.
TEST_F(RecordedRun, TheVisualAskedForHasTwentyFourDepthBits) {
  SCOPED_TRACE(Cell());
  std::istringstream in(*dump_);
  size_t asked = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find("glXChoose") == std::string::npos) continue;
    const size_t at = line.find("GLX_DEPTH_SIZE, ");
    if (at == std::string::npos) continue;
    ++asked;
    EXPECT_EQ(std::atoi(line.c_str() + at + 16), 24) << line;
  }
  EXPECT_GE(asked, 1u) << "no visual asked for with a depth size";
}

}  // namespace
