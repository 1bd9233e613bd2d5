// What the real viewer asks of SDL and GL, as the observer preloaded into
// it writes it down: not what a copy of its decisions would do.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"
#include "viewer.h"
#include "wait.h"
#include "window_system.h"
#include "xvfb.h"

namespace {

// The capabilities Reshape leaves on, of all that glEnable takes in GL 1.1:
// the viewer's six, and dithering, which GL starts with and the viewer
// leaves alone.
const char kEnabled[] =
    "enabled GL_COLOR_MATERIAL GL_DEPTH_TEST GL_DITHER GL_LIGHT0 GL_LIGHTING GL_NORMALIZE GL_TEXTURE_2D";

// The observer names SDL's flags; the viewer sets kViewerVideoFlags.
static_assert(kViewerVideoFlags == (SDL_FULLSCREEN | SDL_OPENGL), "full screen and OpenGL, and nothing else");
const std::string kFullScreenOpenGL = "SDL_FULLSCREEN|SDL_OPENGL";

// The viewer (started with observe) run until its frames show, then
// ended with Escape.
void RunUntilEscape(Viewer& v) {
  ASSERT_TRUE(v.started()) << v.process().err();
  ASSERT_TRUE(WaitForTube(15)) << "no tube on the screen";
  ASSERT_TRUE(XDo({"key", "Escape"}));
  ASSERT_TRUE(v.WaitExit(10));
}

// Start-up: SDL's video alone, 24 depth bits asked for before the one
// mode, 640 x 480 at the display's depth, full screen and OpenGL; then
// exactly the documented GL state on.
TEST(Observed, StartupAsksForDepthBitsThenTheFullScreenModeThenSetsUpGl) {
  SCOPED_TRACE(Cell());
  Viewer v(Viewer::Texture::Shipped, Observing());
  ASSERT_NO_FATAL_FAILURE(RunUntilEscape(v));

  std::vector<std::string> setup;  // what comes before the first frame
  for (const std::string& line : v.Observations()) {
    if (line.rfind("frames ", 0) == 0) break;
    if (line.rfind("event ", 0) == 0 || line.rfind("grab ", 0) == 0) continue;  // input, and SDL's own grab
    setup.push_back(line);
  }
  ASSERT_GE(setup.size(), 5u) << v.ObservedLog();
  EXPECT_EQ(setup[0], "init SDL_INIT_VIDEO -> 0") << "SDL's video and nothing else";
  EXPECT_EQ(setup[1], "attribute SDL_GL_DEPTH_SIZE 24");
  EXPECT_EQ(setup[2], "caption twistview | twistview");
  EXPECT_EQ(setup[3].substr(0, setup[3].find(" ->")), std::string("mode 640 480 0 ") + kFullScreenOpenGL);
  EXPECT_EQ(setup[4], kEnabled);
  EXPECT_EQ(setup.size(), 5u) << v.ObservedLog();
}

// The modes the run asked SDL for, without what SDL gave back.
std::vector<std::string> ModesAskedFor(const Viewer& v) {
  std::vector<std::string> modes;
  for (const std::string& line : v.Observations("mode ")) modes.push_back(line.substr(0, line.find(" ->")));
  return modes;
}

// With no window manager the viewer fits its full-screen window to the
// screen itself. sdl12-compat over SDL 3 reports that new size back as a
// resize; a viewer that followed it would set two modes at every start,
// load the texture twice and print two size lines. A resize by the window
// system (here the test, resizing the window as a manager would) is
// followed, once, and the fit after it is not: on classic SDL and over
// SDL 3. SDL 2 reports no resize of a full-screen window at all.
TEST(Observed, StartupSetsOneModeAndOnlyAResizeByTheWindowSystemSetsAnother) {
  SCOPED_TRACE(Cell());
  Viewer v(Viewer::Texture::Shipped, Observing());
  ASSERT_TRUE(v.started()) << v.process().err();
  const std::string below = SdlBelow(v.process().pid());
  SCOPED_TRACE(below.empty() ? "classic SDL" : "over " + below);
  EXPECT_TRUE(WaitForTube(15)) << "no tube on the screen";
  // What is checked is that nothing more comes: a report of the start-up's
  // own fit comes, and is acted on, well within a second of the first frame.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(v.Observations("mode ").size(), 1u) << v.ObservedLog();
  EXPECT_EQ(v.process().out(), "QImage loaded 256 256 \n");

  const unsigned long window = ViewerWindow(5);
  ASSERT_NE(window, 0u) << "no visible window titled twistview";
  ASSERT_TRUE(XDo({"windowsize", std::to_string(window), "800", "600"}));
  const bool reported = below != "SDL 2";
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (reported && v.Observations("mode 800 600 ").empty() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // and whatever would come after it
  ASSERT_TRUE(XDo({"key", "Escape"}));
  ASSERT_TRUE(v.WaitExit(10));
  EXPECT_EQ(v.status(), 0) << v.process().err();

  const std::vector<std::string> modes = ModesAskedFor(v);
  std::vector<std::string> expected = {std::string("mode 640 480 0 ") + kFullScreenOpenGL};
  if (reported) expected.push_back(std::string("mode 800 600 0 ") + kFullScreenOpenGL);
  EXPECT_EQ(modes, expected) << v.ObservedLog();
  EXPECT_EQ(Count(v.process().out(), "QImage loaded 256 256 \n"), expected.size());
}

// The viewer takes only the report of the size it fitted the window to off
// SDL's queue: a resize by the window system that comes just as the viewer
// fits its window, to the screen's width but another height (a report that
// shares one side with the fit's), is followed all the same, once. Where
// SDL reports no resize of a full-screen window (SDL 2), nothing follows.
TEST(Observed, AResizeByTheWindowSystemAsTheViewerFitsIsFollowed) {
  SCOPED_TRACE(Cell());
  ViewerOptions options = Observing(OUTSIDE_RESIZE);
  options.env = {{"OUTSIDE_RESIZE", "1024 600"}};  // the screen is 1024 x 768
  Viewer v(Viewer::Texture::Shipped, options);
  ASSERT_TRUE(v.started()) << v.process().err();
  const std::string below = SdlBelow(v.process().pid());
  SCOPED_TRACE(below.empty() ? "classic SDL" : "over " + below);
  EXPECT_TRUE(WaitForTube(15)) << "no tube on the screen";
  const bool reported = below != "SDL 2";
  const std::string followed = std::string("mode 1024 600 0 ") + kFullScreenOpenGL;
  if (reported) {
    EXPECT_TRUE(WaitFor([&] { return !v.Observations(followed).empty(); }, 10)) << v.ObservedLog();
  }
  // What is checked next is that nothing more comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  ASSERT_TRUE(XDo({"key", "Escape"}));
  ASSERT_TRUE(v.WaitExit(10));
  EXPECT_EQ(v.status(), 0) << v.process().err();

  const std::vector<std::string> modes = ModesAskedFor(v);
  std::vector<std::string> expected = {std::string("mode 640 480 0 ") + kFullScreenOpenGL};
  if (reported) expected.push_back(followed);
  EXPECT_EQ(modes, expected) << v.ObservedLog();
}

// Escape ends the loop in the pass that took it: no frame after it, then
// SDL is shut down, once.
TEST(Observed, EscapeEndsTheLoopWithNoFurtherFrameThenShutsSdlDown) {
  SCOPED_TRACE(Cell());
  Viewer v(Viewer::Texture::Shipped, Observing());
  ASSERT_NO_FATAL_FAILURE(RunUntilEscape(v));
  EXPECT_EQ(v.status(), 0);
  const std::vector<std::string> lines = v.Observations();
  size_t escape = lines.size();
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i] == "event SDL_KEYDOWN escape") escape = i;
  ASSERT_LT(escape, lines.size()) << v.ObservedLog();
  std::vector<std::string> after(lines.begin() + static_cast<long>(escape) + 1, lines.end());
  // Classic SDL's own grab calls during its shutdown aside.
  after.erase(std::remove_if(after.begin(), after.end(), [](const std::string& l) { return l.rfind("grab ", 0) == 0; }),
              after.end());
  EXPECT_EQ(after, std::vector<std::string>{"sdl quit"}) << v.ObservedLog();
}

// A storm of resize events through the real loop (resize_storm.cpp): each
// new size sets a full-screen OpenGL mode of exactly that size, and every
// Reshape after it leaves exactly the documented GL state on.
TEST(Observed, EachResizeSetsAFullScreenModeOfItsSizeAndTheSameGlState) {
  SCOPED_TRACE(Cell());
  TempDir dir;
  dir.Copy(SHIPPED_TEXTURE, "Texture.png");
  ViewerOptions options = Observing(RESIZE_STORM);
  options.env = {{"STORM_COUNT", "30"}, {"STORM_REPORT", dir.File("report")}};
  Viewer v(dir, options);
  ASSERT_TRUE(v.started()) << v.process().err();
  ASSERT_TRUE(v.WaitExit(60)) << "still running after the storm";
  EXPECT_EQ(v.status(), 0) << v.process().err();

  int width = 640, height = 480, resizes = 0;
  const std::vector<std::string> lines = v.Observations();
  for (size_t i = 0; i < lines.size(); ++i) {
    int w = 0, h = 0;
    if (std::sscanf(lines[i].c_str(), "event SDL_VIDEORESIZE %d %d", &w, &h) != 2) continue;
    SCOPED_TRACE(lines[i]);
    if (w == width && h == height) continue;  // no new size: nothing to set
    ++resizes;
    width = w;
    height = h;
    // The next thing asked of SDL (classic SDL's own grab calls aside).
    size_t next = i + 1;
    while (next < lines.size() && lines[next].rfind("grab ", 0) == 0) ++next;
    ASSERT_LT(next, lines.size());
    char mode[64];
    std::snprintf(mode, sizeof mode, "mode %d %d 0 %s", w, h, kFullScreenOpenGL.c_str());
    EXPECT_EQ(lines[next].substr(0, lines[next].find(" ->")), mode);
  }
  EXPECT_EQ(resizes, 30);
  const std::vector<std::string> modes = v.Observations("mode ");
  EXPECT_EQ(modes.size(), 31u);  // start-up, then one a resize
  const std::vector<std::string> enabled = v.Observations("enabled ");
  ASSERT_FALSE(enabled.empty());
  for (const std::string& line : enabled) EXPECT_EQ(line, kEnabled);
  EXPECT_EQ(Count(v.process().out(), "QImage loaded 256 256 \n"), 31u);
}

}  // namespace
