// The viewer on a desktop, as its users have it: these run on each SDL 1.2
// and under each window manager (see CMakeLists.txt), and every failure
// names the cell it failed in.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include "real_run.h"
#include "sdl_stack.h"
#include "viewer.h"
#include "wait.h"
#include "xvfb.h"

// Last: it defines None, Window and more as macros and types.
#include <X11/Xlib.h>

namespace {

const char kSizeLine[] = "QImage loaded 256 256 \n";

// Weston 16 crashes (in libweston-16, "Not enabling constraint because
// pointer focus doesn't match" in its log) when an X client confines the
// pointer to a full-screen window the moment it is mapped, as SDL does for
// its full-screen window. Where weston has ended by a signal and the plain
// client grab_confine, doing just that, crashes a fresh weston too, the
// fault is weston's: the reason, naming it; empty otherwise (a crash the
// plain client does not repeat fails the test as the viewer's).
std::string WestonFault() {
  if (WindowManager() != "weston") return "";
  const std::string end = WindowManagerEnd();
  if (end.find(" by signal ") == std::string::npos) return "";
  static const bool weston = CrashesAFreshManager({GRAB_CONFINE});
  if (!weston) return "";
  return end + " (" + WindowManagerVersion() +
         ") as the viewer confined the pointer to its full-screen window; a plain X client "
         "doing only that (grab_confine) crashes a fresh weston too: weston's fault, not the viewer's";
}

// Skips the test, saying why, once weston has crashed by its own fault:
// there is no desktop left to test on.
#define SKIP_WHERE_WESTON_CRASHED()                                \
  do {                                                             \
    if (const std::string fault = WestonFault(); !fault.empty()) { \
      GTEST_SKIP() << fault;                                       \
    }                                                              \
  } while (false)

// Space, then the box, once it has the keyboard. A busy manager (mutter 48
// in a loaded Debian 13) takes seconds to give it; under weston a box still
// without it after 3 s is one weston left unshown, to be mapped again.
unsigned long OpenBox() {
  if (!XDo({"key", "space"})) return 0;
  const unsigned long box = FindWindow("asdfads", 10);
  if (box == 0) return 0;
  // The box's own window, found by the keyboard: FindWindow can come
  // between the moment mutter 48 maps the box's frame, which carries its
  // title, and the moment it maps the box in it, and then finds the frame.
  unsigned long focused = 0;
  const auto boxHasKeyboard = [&] {
    std::string id, name;
    if (!XDo({"getwindowfocus"}, &id)) return false;
    focused = std::strtoul(id.c_str(), nullptr, 10);
    return focused != 0 && XDo({"getwindowname", std::to_string(focused)}, &name) && name == "asdfads\n";
  };
  if (WaitFor(boxHasKeyboard, WindowManager() == "weston" ? 3 : 15)) return focused;
  return WestonLeftUnshown(box, SettledRect(box)) && WaitForFocus(box, 12) ? box : 0;
}

// The window with the X input focus, for a failure message: its id and
// name.
std::string XFocus() {
  std::string focus, name;
  if (!XDo({"getwindowfocus"}, &focus)) return "(xdotool getwindowfocus failed)";
  while (!focus.empty() && focus.back() == '\n') focus.pop_back();
  XDo({"getwindowname", focus}, &name);
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return focus + " (\"" + name + "\")";
}

// Why OpenBox found no box with the keyboard: the windows titled asdfads
// there are, and which window has the X input focus.
std::string NoBox() {
  std::string boxes;
  XDo({"search", "--name", "^asdfads$"}, &boxes);
  for (char& c : boxes)
    if (c == '\n') c = ' ';
  return "no box titled asdfads with the keyboard after Space (windows titled so: " + boxes + "; X focus on " +
         XFocus() + ")\n";
}

enum class Way { Click, Return, Escape };
const char* Name(Way way) { return way == Way::Click ? "a click on OK" : way == Way::Return ? "Return" : "Escape"; }

// Where a box that did not close is, and what has the pointer and the
// keyboard: a click that missed and a box that took no click look the same
// from the outside.
std::string BoxThatStayed(unsigned long box, const Rect& clicked) {
  const Rect now = WindowRect(box);
  std::string pointer;
  XDo({"getmouselocation"}, &pointer);
  char line[200];
  std::snprintf(line, sizeof line, "box %lu at %dx%d+%d+%d when clicked, %dx%d+%d+%d now; ", box, clicked.w, clicked.h,
                clicked.x, clicked.y, now.w, now.h, now.x, now.y);
  return line + ("pointer " + pointer + ", focus " + XFocus());
}

bool CloseBox(unsigned long box, Way way) {
  if (way == Way::Click) return ClickOk(box);
  return XDo({"key", way == Way::Return ? "Return" : "Escape"});
}

// Whether an observed toggle line ("toggle -> 1 SDL_FULLSCREEN|SDL_OPENGL")
// left the surface in full screen.
bool ToFullScreen(const std::string& toggle) {
  const size_t flags = toggle.rfind(' ');
  const std::string bits = flags == std::string::npos ? "" : "|" + toggle.substr(flags + 1) + "|";
  return bits.find("|SDL_FULLSCREEN|") != std::string::npos;
}

// The viewer on the desktop: with the observer in it, and shown and taking
// keys before the test acts. also: another preload after the observer.
ViewerOptions OnTheDesktop(const std::string& also = "") {
  ViewerOptions options = Observing(also);
  options.ready = ViewerOptions::Ready::Shown;
  return options;
}

// Until the viewer is back in full screen after its boxes-th box (a busy
// desktop can take a while to give the keyboard back first).
bool BackInFullScreen(const Viewer& viewer, size_t boxes, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  do {
    size_t back = 0;
    for (const std::string& toggle : viewer.Observations("toggle "))
      if (ToFullScreen(toggle)) ++back;
    if (back >= boxes) return true;
    Pause(100);
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

// The turns the viewer drew with, in degrees, and when (CLOCK_MONOTONIC
// seconds), as the observer wrote them down.
struct Spin {
  double degrees, at;
};
std::vector<Spin> ObservedSpins(const Viewer& viewer) {
  std::vector<Spin> spins;
  for (const std::string& line : viewer.Observations("spin ")) {
    Spin s{};
    if (std::sscanf(line.c_str(), "spin %lf at %lf", &s.degrees, &s.at) == 2) spins.push_back(s);
  }
  return spins;
}

// Space, the box, Return, and the viewer back in full screen after its
// nth box.
void OpenAndCloseABox(const Viewer& viewer, size_t nth) {
  const unsigned long box = OpenBox();
  ASSERT_NE(box, 0u) << NoBox() << viewer.ObservedLog();
  ASSERT_TRUE(CloseBox(box, Way::Return));
  ASSERT_TRUE(WindowGone("asdfads", 10));
  ASSERT_TRUE(BackInFullScreen(viewer, nth, 15)) << viewer.ObservedLog();
}

// How things stand for a key sent to the viewer's window: which window has
// the X input focus (the key goes there), and whether the manager runs.
std::string KeyboardState(unsigned long viewer) {
  const std::string end = WindowManager() == "none" ? "no manager" : WindowManagerEnd();
  return "the X input focus on " + XFocus() + ", the viewer's window " + std::to_string(viewer) + "; " +
         (end.empty() ? WindowManager() + " running" : end);
}

// The end of weston's log, for a failure message: what it did last.
std::string WestonLogTail() {
  if (WindowManager() != "weston") return "";
  const std::string log = WindowManagerLog();
  return "weston's log, its end:\n" + log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
}

// Whether Escape ends the run within 10 s; if not, how things stood as it
// was pressed and after, what the observer saw, and weston's log: a key
// that never reached the viewer tells apart from one it did not answer.
::testing::AssertionResult EscapeEndsTheRun(Viewer& viewer) {
  const unsigned long window = ViewerWindow(1);
  const std::string before = KeyboardState(window);
  if (!XDo({"key", "Escape"})) return ::testing::AssertionFailure() << "xdotool key Escape failed";
  if (viewer.WaitExit(10)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "Escape did not end the run; as it was pressed, " << before
                                       << "; 10 s later, " << KeyboardState(window) << "\n"
                                       << viewer.ObservedLog() << WestonLogTail();
}

// Escape ends the run, with status 0 and nothing on stderr.
void QuitWithEscape(Viewer& viewer) {
  ASSERT_TRUE(EscapeEndsTheRun(viewer));
  EXPECT_EQ(viewer.status(), 0) << viewer.err();
  EXPECT_EQ(viewer.err(), "");
}

// The frames the viewer drew while a box was up ("frames N ..." lines
// between a box's call and its return): the box blocks the loop, so none.
std::vector<std::string> FramesWhileABoxWasUp(const Viewer& viewer) {
  std::vector<std::string> drawn;
  bool up = false;
  for (const std::string& line : viewer.Observations()) {
    if (line.rfind("box caption ", 0) == 0) up = true;
    if (line == "box closed") up = false;
    if (up && line.rfind("frames ", 0) == 0) drawn.push_back(line);
  }
  return drawn;
}

// Whether the screen changes from one look to a later one, as the spinning
// tube changes it, within seconds.
bool Spins(double seconds = 5) {
  const std::string a = ScreenRGB();
  return !a.empty() && WaitFor([&] { return ChangedShare(a, ScreenRGB()) > 0.005; }, seconds);
}

// Share of the pixels in r (on the screen) that are the light grey of the
// box's face in rgb, a look at the viewer's monitor (ScreenRGB): the box
// shows there, above whatever is below it.
double BoxFaceShare(const std::string& rgb, Rect r) {
  if (rgb.size() != 1024u * 768u * 3u || r.w <= 0 || r.h <= 0) return 0.0;
  r.x -= ViewerMonitor().x;
  r.y -= ViewerMonitor().y;
  size_t face = 0, all = 0;
  for (int y = std::max(r.y, 0); y < std::min(r.y + r.h, 768); ++y)
    for (int x = std::max(r.x, 0); x < std::min(r.x + r.w, 1024); ++x, ++all) {
      const unsigned char* p = reinterpret_cast<const unsigned char*>(rgb.data()) + 3 * (y * 1024 + x);
      if (p[0] > 200 && std::abs(p[0] - p[1]) < 8 && std::abs(p[1] - p[2]) < 8) ++face;
    }
  return all ? static_cast<double>(face) / all : 0.0;
}

// The viewer's full-screen window: its own (sdl12-compat), or the window
// of the same X client that covers the most of the screen (classic SDL 1.2
// draws full screen in an unmanaged window of its own, which has no name).
// An X client's windows share the bits of their ids above the resource
// mask (21 bits on these servers). Empty if it has none shown.
Rect ViewerScreenRect() {
  const unsigned long viewer = ViewerWindow(1);
  Rect best;
  if (viewer == 0) return best;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return best;
  const auto consider = [&](Window w) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(display, w, &a) || a.map_state != IsViewable) return;
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(display, w, a.root, 0, 0, &x, &y, &child);
    if (a.width * a.height > best.w * best.h) best = Rect{x, y, a.width, a.height};
  };
  consider(viewer);
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count; ++i)
      if ((children[i] >> 21) == (viewer >> 21)) consider(children[i]);
    if (children) XFree(children);
  }
  XCloseDisplay(display);
  return best;
}

std::string Describe(const Rect& r) {
  return std::to_string(r.w) + "x" + std::to_string(r.h) + "+" + std::to_string(r.x) + "+" + std::to_string(r.y);
}

// Where the picture is on the whole screen (both monitors): the box that
// holds the tube, in the root window's coordinates.
Rect PictureRect() {
  const ScreenArea all{0, 0, TestMonitors() * 1024, 768};
  // A rootless Xwayland has no root to read: ScreenRGB puts the screen
  // together there.
  const std::string rgb = WindowManager() == "gnome-wayland" ? ScreenRGB() : AreaRGB(all);
  Rect r;
  if (rgb.size() != static_cast<size_t>(all.w) * all.h * 3) return r;
  int left = all.w, top = all.h, right = -1, bottom = -1;
  for (int y = 0; y < all.h; ++y)
    for (int x = 0; x < all.w; ++x) {
      // The tube's salmon tiles (as TubeShare): a manager may draw on the
      // other monitor (xfwm4 4.18 does).
      const unsigned char* p = reinterpret_cast<const unsigned char*>(rgb.data()) + 3 * (y * all.w + x);
      if (!(p[0] > p[1] + 40 && p[0] > p[2] + 20)) continue;
      left = std::min(left, x);
      right = std::max(right, x);
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    }
  if (right >= 0) r = Rect{left, top, right - left + 1, bottom - top + 1};
  return r;
}

// Whether the viewer covers the screen, as its full screen does, and on
// two monitors just the one it belongs on (ViewerMonitor).
bool ViewerCoversTheScreen() {
  const unsigned long viewer = ViewerWindow(1);
  if (viewer == 0) return false;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  const auto covers = [&](Window w) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(display, w, &a) || a.map_state != IsViewable) return false;
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(display, w, a.root, 0, 0, &x, &y, &child);
    const ScreenArea m = ViewerMonitor();
    return x == m.x && y == m.y && a.width == m.w && a.height == m.h;
  };
  bool covered = covers(viewer);
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (!covered && XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count && !covered; ++i)
      covered = (children[i] >> 21) == (viewer >> 21) && covers(children[i]);
    if (children) XFree(children);
  }
  XCloseDisplay(display);
  return covered;
}

double MonotonicSeconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// How far the turn from a to b is off the 90 degrees a second the clock
// gives between them, in degrees, within half a turn either way.
double SpinOffTheClock(const Spin& a, const Spin& b) {
  return std::remainder((b.degrees - a.degrees) - 90.0 * (b.at - a.at), 360.0);
}

bool ViewerHasKeyboard() {
  std::string out;
  const unsigned long viewer = ViewerWindow(1);
  return viewer != 0 && XDo({"getwindowfocus"}, &out) && std::strtoul(out.c_str(), nullptr, 10) == viewer;
}

// Mutter 50.5 (Debian testing) on Wayland mostly leaves the full-screen
// window of an SDL 3 X11 client off its screen, a plain SDL 1.2 program's
// too, while glxgears shows: Xwayland has the window mapped, full screen
// and drawn (docs/known-issues.md). Where mutter's own picture can be had
// (its ScreenCast) and lacks the whole tube that the window itself holds,
// the reason, naming the versions; empty otherwise (a window without the
// tube fails the test as the viewer's fault).
std::string UnseenOnMuttersScreen(pid_t viewer) {
  if (WindowManager() != "gnome-wayland") return "";
  std::string cast;
  const bool shown = WaitFor(
      [&cast] {
        cast = MutterScreenRGB();
        return cast.empty() || WhatIsOff(Picture(cast)).empty();
      },
      10);
  if (cast.empty() || shown) return "";
  std::string own;
  if (!WaitFor(
          [&own] {
            own = ScreenRGB();
            return WhatIsOff(Picture(own)).empty();
          },
          10))
    return "";
  const std::string below = SdlBelow(viewer);
  return WindowManagerVersion() +
         " does not show the viewer's full-screen X window on its screen (ScreenCast: " + WhatIsOff(Picture(cast)) +
         "), though Xwayland has it drawn with the whole tube; " + SdlImplementation() +
         (below.empty() ? "" : " over " + below) +
         ": a known issue of mutter 50 with SDL 3's X11 windows, which a plain SDL 1.2 program shares "
         "(docs/known-issues.md)";
}

// The crop that sdl12-compat makes without a manager unless the viewer fits
// its window: the window stays the mode's size while frames are drawn for
// the whole screen.
TEST(Desktop, FirstFrameShowsTheWholeTubeInTheMiddleOfTheScreen) {
  SCOPED_TRACE(Cell());
  Viewer v(Viewer::Texture::Shipped, OnTheDesktop());
  SKIP_WHERE_WESTON_CRASHED();
  ASSERT_TRUE(v.started()) << v.process().err();
  if (const std::string unseen = UnseenOnMuttersScreen(v.process().pid()); !unseen.empty()) {
    XDo({"key", "Escape"});
    v.WaitExit(10);
    GTEST_SKIP() << unseen;
  }
  ExpectWholeTubeInTheMiddle();
  EXPECT_EQ(v.process().out(), kSizeLine);
  ASSERT_TRUE(EscapeEndsTheRun(v));
  EXPECT_EQ(v.status(), 0) << v.err();
}

// sdl12-compat keeps the pointer confined to the viewer after it leaves
// full screen, so a click would never reach OK; under weston the keyboard
// can go to no one once the box closes. Each box here is closed another way,
// and each next one is opened with Space, so the keys must work again.
TEST(Desktop, BoxClosesWithAClickReturnOrEscapeAndTheViewerComesBack) {
  SCOPED_TRACE(Cell());
  Viewer v(Viewer::Texture::Shipped, OnTheDesktop());
  SKIP_WHERE_WESTON_CRASHED();
  ASSERT_TRUE(v.started()) << v.process().err();
  // Full screen, SDL may hold the pointer: sdl12-compat does once the
  // viewer has the keyboard, which a busy desktop takes a moment to give.
  WaitFor(PointerHeld, 3);
  const bool held = PointerHeld();
  for (const Way way : {Way::Click, Way::Return, Way::Escape}) {
    SCOPED_TRACE(Name(way));
    const unsigned long box = OpenBox();
    ASSERT_NE(box, 0u) << NoBox() << v.ObservedLog();
    // In the middle of the viewer's monitor: on two, the toolkit put it on
    // the seam, in the middle of the whole screen.
    const Rect at = SettledRect(box);
    std::printf("%s, %s: box at %s\n", Cell().c_str(), Name(way), Describe(at).c_str());
    // Not under xfwm4 4.18: on this screen it keeps every window's frame
    // left of x = 1000 (a plain xlogo moved to 1400 stops there), so no
    // window of its can reach the middle of the right monitor.
    if (TestMonitors() == 2 && WindowManager().rfind("xfwm4", 0) != 0) {
      const ScreenArea m = ViewerMonitor();
      EXPECT_NEAR(at.x + at.w / 2.0, m.x + m.w / 2.0, 0.05 * m.w) << "box at " << Describe(at);
      EXPECT_NEAR(at.y + at.h / 2.0, m.y + m.h / 2.0, 0.1 * m.h) << "box at " << Describe(at);
    }
    Pause(300);
    ASSERT_TRUE(CloseBox(box, way));
    // Xwayland drops a test's click now and then (a user clicks again); a
    // pointer held by the viewer, as it was, keeps every click from the box.
    for (int again = 0; again < 2 && way == Way::Click && !WindowGone("asdfads", 3); ++again) {
      ASSERT_TRUE(CloseBox(box, way));
    }
    EXPECT_TRUE(WindowGone("asdfads", 10)) << "the box stayed open";
    ASSERT_TRUE(v.Running()) << v.process().err();
    ASSERT_TRUE(BackInFullScreen(v, static_cast<size_t>(way) + 1, 15)) << v.ObservedLog();
    EXPECT_TRUE(Spins()) << "no frames after the box\n" << v.ObservedLog();
    ExpectWholeTubeInTheMiddle();
    std::printf("%s, after the box closed with %s: window %s, picture %s\n", Cell().c_str(), Name(way),
                Describe(ViewerScreenRect()).c_str(), Describe(PictureRect()).c_str());
    // sdl12-compat holds it again once its window has the keyboard back.
    EXPECT_TRUE(WaitFor([held] { return PointerHeld() == held; }, 5))
        << "the pointer is not held as it was before the box";
    // Full screen again: the box's way back is the last toggle.
    const std::vector<std::string> toggles = v.Observations("toggle ");
    EXPECT_TRUE(ToFullScreen(toggles.back())) << v.ObservedLog();
  }
  ASSERT_NO_FATAL_FAILURE(QuitWithEscape(v));
  // What the toolkit showed each time (one button, OK), and every frame
  // drawn full screen.
  EXPECT_EQ(v.Observations("box shown "),
            std::vector<std::string>(3, "box shown title \"asdfads\" text \"Asdfadsf\" buttons \"OK\""))
      << v.ObservedLog();
  for (const std::string& frames : v.Observations("frames ")) EXPECT_NE(frames.find("fullscreen 1"), std::string::npos);
  EXPECT_EQ(FramesWhileABoxWasUp(v), std::vector<std::string>{}) << v.ObservedLog();
}

// Whether the keyboard stays with window for seconds, looked at every 10 ms.
bool KeyboardStaysWith(unsigned long window, double seconds) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  bool stays = true;
  while (stays && std::chrono::steady_clock::now() < end) {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    stays = focus == window;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  XCloseDisplay(display);
  return stays;
}

// Raises window's top-level window and gives window the keyboard, as a
// manager does on a click.
bool RaiseAndFocus(unsigned long window) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  Window top = window;
  for (;;) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, top, &root, &parent, &children, &count)) break;
    if (children) XFree(children);
    if (parent == root || parent == 0) break;
    top = parent;
  }
  XRaiseWindow(display, top);
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  XSync(display, False);
  XCloseDisplay(display);
  return true;
}

// A box that no window owns: a click on the viewer raises the viewer over
// it and gives the viewer the keyboard, which the blocked viewer never
// answers; Return goes nowhere and, on classic SDL, the box is hidden.
// Every manager here raises the box when asked to activate it; with none,
// the test does what a manager does on the click, and only the box's own
// raise puts it back on top.
TEST(Desktop, AClickOnTheViewerWhileTheBoxIsUpLeavesTheBoxOnTopWithTheKeyboard) {
  SCOPED_TRACE(Cell());
  const bool manager = WindowManager() != "none";
  Viewer v(Viewer::Texture::Shipped, OnTheDesktop());
  SKIP_WHERE_WESTON_CRASHED();
  ASSERT_TRUE(v.started()) << v.process().err();
  const unsigned long box = OpenBox();
  ASSERT_NE(box, 0u) << NoBox() << v.ObservedLog();
  const unsigned long viewer = ViewerWindow(5);
  ASSERT_NE(viewer, 0u) << "no window titled twistview while the box is up";
  const Rect boxRect = SettledRect(box);
  const Rect viewerRect = WindowRect(viewer);
  ASSERT_GT(viewerRect.w, 60);
  // Its bottom left corner on the screen, above a panel there: the box
  // sits in the middle or at the top. (sdl12-compat's window out of full
  // screen keeps the screen's size; IceWM places it partly off the screen.)
  if (manager) {
    ASSERT_TRUE(ClickAt(std::max(viewerRect.x, 0) + 30, std::min(viewerRect.y + viewerRect.h, 768 - 60) - 30));
  } else {
    ASSERT_TRUE(RaiseAndFocus(viewer));
  }
  // What the click must not do is the manager's, and nothing shows when it
  // does right: a second for it to act on the click, then the box must
  // have the keyboard and show on top.
  Pause(1000);
  EXPECT_TRUE(WaitForFocus(box, 10)) << "the click took the keyboard from the box";
  // And keeps it: under xmonad a box and a viewer that both ask for the
  // keyboard pass it back and forth, a few times a second, and a Return
  // goes to the viewer.
  EXPECT_TRUE(KeyboardStaysWith(box, 1.5)) << "the keyboard went back to the viewer after the box took it";
  double face = 0;
  WaitFor(
      [&] {
        face = BoxFaceShare(ScreenRGB(), boxRect);
        return face > 0.5;
      },
      5);
  EXPECT_GT(face, 0.5) << "the box is not on top: " << face << " of its place shows its face";
  EXPECT_TRUE(v.Running());
  ASSERT_TRUE(XDo({"key", "Return"}));
  EXPECT_TRUE(WindowGone("asdfads", 10)) << "Return did not close the box";
  ASSERT_TRUE(BackInFullScreen(v, 1, 15)) << v.ObservedLog();
  QuitWithEscape(v);
}

// Qt, hiding a modal box, walks down the window tree to the window under
// the pointer while the manager tears down the box's frame, and now and then
// (7 boxes in 60 under kwin) prints "QXcbConnection: XCB error: 3
// (BadWindow) ... (TranslateCoords)". Each box here is closed with the
// pointer over it, where the walk went through the frame.
TEST(Desktop, BoxCloseRaceWithTheManagerLeavesNoBadWindowLineOnStderr) {
  SCOPED_TRACE(Cell());
  Viewer v(Viewer::Texture::Shipped, OnTheDesktop());
  SKIP_WHERE_WESTON_CRASHED();
  ASSERT_TRUE(v.started()) << v.process().err();
  const int boxes = 12;
  for (int i = 0; i < boxes; ++i) {
    SCOPED_TRACE("box " + std::to_string(i + 1));
    const unsigned long box = OpenBox();
    ASSERT_NE(box, 0u) << NoBox() << v.ObservedLog();
    const Rect r = SettledRect(box);
    if (i % 2 == 0) {
      ASSERT_TRUE(ClickOk(box));
    } else {
      ASSERT_TRUE(ClickAt(r.x + r.w / 2, r.y + 10) && WaitForFocus(box, 10));
      ASSERT_TRUE(XDo({"key", "Return"}));
    }
    for (int again = 0; again < 2 && !WindowGone("asdfads", 3); ++again) ASSERT_TRUE(CloseBox(box, Way::Click));
    ASSERT_TRUE(WindowGone("asdfads", 10)) << BoxThatStayed(box, r) << "\n" << v.ObservedLog();
    ASSERT_TRUE(BackInFullScreen(v, static_cast<size_t>(i) + 1, 15)) << v.ObservedLog();
  }
  QuitWithEscape(v);
}

// Switching away from a full-screen viewer hides it, and coming back makes
// it full screen with the keyboard again: left to itself, classic SDL 1.2
// stays windowed for 1.6 to 2.8 s after a workspace switch or a minimize,
// until its own timer puts it back. The time back is printed, not
// asserted: a loaded machine delays any window.
//
// Alt+Tab only on sdl12-compat: classic SDL 1.2 holds the keyboard in full
// screen, so the keys reach the viewer, never the manager. It takes the
// grab again by itself 1.5 s after every focus change, and in full screen
// SDL_WM_GrabInput cannot ask for none. Only what the manager has: i3 has
// neither minimize nor Alt+Tab, and IceWM's Alt+Tab does nothing while a
// client holds the pointer, as SDL does in full screen. Under xfwm4 4.18
// Alt+Tab leaves no full-screen sdl12-compat 1.2.60 (SDL 2.26) window for
// certain: its switcher picks the other window but the keyboard stays, for
// a plain full-screen program of that stack (bench/floor) every time, and
// for the viewer whenever the machine is busy. fluxbox 1.3.5's Alt+Tab, as
// its first-run keys bind it, takes in minimized windows, last: the viewer,
// which minimizes itself when Alt+Tab takes the keyboard, is the next one
// there with one other window, as here. Under kwin on Wayland Alt+Tab goes
// in on kwin's own keyboard (ManagerKeys): xdotool's keys on its Xwayland
// reach the X clients only. There too classic SDL's grab keeps Alt+Tab
// from the manager: kwin_wayland 5.27 leaves its shortcuts to an X client
// that grabs the keyboard on its Xwayland (a plain XGrabKeyboard too).
TEST(Desktop, AwayAndBackToAFullScreenViewer) {
  SCOPED_TRACE(Cell());
  if (!ManagerTakesRequests()) GTEST_SKIP() << "the manager takes no workspace or activation requests";
  if (WindowManager() == "gnome-wayland")
    GTEST_SKIP() << "no picture of the screen: mutter's Xwayland keeps a window mapped that mutter hides (another "
                    "workspace, minimized), and only mutter knows what shows";
  enum class How { Workspace, Minimize, AltTab };
  const struct {
    const char* name;
    How how;
  } cases[] = {{"a workspace switch", How::Workspace},
               {"a minimize", How::Minimize},
               {"Alt+Tab to another window", How::AltTab}};
  // A manager's name and version, from the start of its --version line.
  const auto version = [](const char* program, const char* end) {
    std::string out;
    RunCommand({program, "--version"}, 10, &out);
    return out.substr(0, out.find(end));
  };
  // i3 makes a workspace when it is first used, so a switch goes through
  // its own command rather than the EWMH request.
  const bool i3 = WindowManager() == "i3";
  const bool icewm = WindowManager() == "icewm";
  const bool xfwm4 = WindowManager().rfind("xfwm4", 0) == 0;
  const std::string i3Version = i3 ? version("i3", " (") : "";
  const std::string icewmVersion = icewm ? version("icewm", ",") : "";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.how == How::AltTab && !OnSdl12Compat()) {
      std::printf("%s: not tried: classic SDL 1.2 keeps Alt+Tab from the manager\n", Cell().c_str());
      continue;
    }
    if (icewm && c.how == How::AltTab) {
      std::printf(
          "%s: not tried: %s switches no window while a client holds the pointer, as SDL does in full "
          "screen (a plain client's grab, grab_confine, stops its Alt+Tab too)\n",
          Cell().c_str(), icewmVersion.c_str());
      continue;
    }
    if (xfwm4 && c.how == How::AltTab) {
      std::printf(
          "%s: not tried: xfwm4's Alt+Tab leaves the keyboard with a full-screen SDL 2 window, a plain "
          "one (bench/floor) every time\n",
          Cell().c_str());
      continue;
    }
    if (i3 && c.how != How::Workspace) {
      std::printf("%s: not tried: %s has no %s\n", Cell().c_str(), i3Version.c_str(),
                  c.how == How::Minimize ? "minimize (it leaves WM_CHANGE_STATE alone)" : "Alt+Tab");
      continue;
    }
    // The window Alt+Tab goes to, there before the viewer.
    std::unique_ptr<ChildProcess> other;
    if (c.how == How::AltTab) {
      ProcessOptions o;
      o.argv = {"xlogo"};
      other = std::make_unique<ChildProcess>(o);
      ASSERT_NE(FindWindow("xlogo", 10), 0u) << "xlogo did not show";
    }
    Viewer v(Viewer::Texture::Shipped, OnTheDesktop());
    SKIP_WHERE_WESTON_CRASHED();
    ASSERT_TRUE(v.started()) << v.process().err();
    // On the screen first: mutter 48 shows a full-screen window mapped
    // after an earlier viewer of the same session has gone (the cases after
    // the first) only seconds later, and a way back timed from then would
    // time that.
    const auto start = std::chrono::steady_clock::now();
    bool shown = false;
    for (int i = 0; i < 500 && !shown; ++i) {
      shown = ViewerHasKeyboard() && ViewerCoversTheScreen() && TubeShare(ScreenRGB()) > 0.01;
      if (!shown) Pause(20);
    }
    ASSERT_TRUE(ViewerHasKeyboard()) << "the viewer never had the keyboard";
    ASSERT_TRUE(ViewerCoversTheScreen()) << "the viewer never covered the screen";
    // Full screen, SDL may hold the pointer (sdl12-compat, once it has the
    // keyboard): as it was now, so it must be once back.
    WaitFor(PointerHeld, 3);
    const bool held = PointerHeld();
    ASSERT_TRUE(shown) << "the tube never showed on the screen\n" << v.ObservedLog();
    std::printf("%s, %s: on the screen %.2f s after start-up\n", Cell().c_str(), c.name,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    Pause(500);
    const unsigned long window = ViewerWindow(5);
    ASSERT_NE(window, 0u);
    const std::string id = std::to_string(window);
    std::printf("%s, %s: before, window %s, picture %s\n", Cell().c_str(), c.name, Describe(ViewerScreenRect()).c_str(),
                Describe(PictureRect()).c_str());
    const size_t modes = v.Observations("mode ").size();
    if (c.how == How::Minimize) {
      ASSERT_TRUE(XDo({"windowminimize", id}));
    } else if (c.how == How::Workspace && i3) {
      ASSERT_EQ(RunCommand({"i3-msg", "workspace", "2"}, 10), 0);
    } else if (c.how == How::Workspace) {
      ASSERT_EQ(RunCommand({"wmctrl", "-n", "2"}, 10), 0);
      ASSERT_EQ(RunCommand({"wmctrl", "-s", "1"}, 10), 0);
    } else {
      ASSERT_TRUE(ManagerKeys("alt+Tab"));
    }
    // Nothing of the viewer on the screen the user is on now, for good: a
    // manager's switch can show a frame without the viewer on its way.
    double tube = 1.0;
    bool keyboard = true;
    WaitForSteady(
        [&] {
          tube = TubeShare(ScreenRGB());
          keyboard = ViewerHasKeyboard();
          return tube < 0.001 && !keyboard;
        },
        10, 0.5);
    EXPECT_LT(tube, 0.001) << "the viewer still shows\n" << v.ObservedLog();
    EXPECT_FALSE(keyboard) << "the keyboard stayed with the viewer";
    // Away for two seconds, as a user would be: the spin is checked against
    // the clock over that time, and the viewer must live through it.
    Pause(2000);
    EXPECT_TRUE(v.Running());
    // Gone to another window, the viewer left full screen and minimized
    // itself: the size the manager gives that window (fluxbox 1.3.5's is
    // 640 x 483) is no resize, and a full-screen mode set for it would take
    // the minimized window back to full screen while away.
    if (c.how == How::AltTab) {
      EXPECT_EQ(v.Observations("mode ").size(), modes) << "a video mode set while away\n" << v.ObservedLog();
    }
    const double backAt = MonotonicSeconds();
    const auto back = std::chrono::steady_clock::now();
    if (c.how == How::Minimize) {
      ASSERT_EQ(RunCommand({"wmctrl", "-i", "-a", id}, 10), 0);
    } else if (c.how == How::Workspace && i3) {
      ASSERT_EQ(RunCommand({"i3-msg", "workspace", "1"}, 10), 0);
    } else if (c.how == How::Workspace) {
      ASSERT_EQ(RunCommand({"wmctrl", "-s", "0"}, 10), 0);
    } else {
      ASSERT_TRUE(ManagerKeys("alt+Tab"));
    }
    // Back as the user sees it: full screen, with the keyboard, and the tube
    // on the screen, not only in the viewer's window.
    bool returned = false;
    while (!returned && std::chrono::steady_clock::now() - back < std::chrono::seconds(15)) {
      returned = ViewerCoversTheScreen() && ViewerHasKeyboard() && TubeShare(ScreenRGB()) > 0.01;
      if (!returned) Pause(20);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count();
    ASSERT_TRUE(returned) << "not back in full screen with the keyboard and the tube showing\n" << v.ObservedLog();
    std::printf("%s, %s: back in full screen with the keyboard and showing after %.2f s\n", Cell().c_str(), c.name,
                seconds);
    EXPECT_TRUE(Spins()) << "no frames once back\n" << v.ObservedLog();
    ExpectWholeTubeInTheMiddle();
    std::printf("%s, %s: after, window %s, picture %s\n", Cell().c_str(), c.name, Describe(ViewerScreenRect()).c_str(),
                Describe(PictureRect()).c_str());
    EXPECT_TRUE(WaitFor([&] { return PointerHeld() == held; }, 5))
        << "the pointer is not held as it was before the viewer went\n"
        << v.ObservedLog();
    // Taking keys: Space opens the box. Escape once the viewer is back in
    // full screen after it: classic SDL 1.2.15 throws away the X events
    // queued as it goes back to full screen, a key among them.
    size_t fullScreen = 0;
    for (const std::string& toggle : v.Observations("toggle "))
      if (ToFullScreen(toggle)) ++fullScreen;
    const unsigned long box = OpenBox();
    ASSERT_NE(box, 0u) << "no box after Space once back\n" << v.ObservedLog();
    ASSERT_TRUE(CloseBox(box, Way::Return));
    ASSERT_TRUE(WindowGone("asdfads", 10));
    ASSERT_TRUE(BackInFullScreen(v, fullScreen + 1, 15)) << v.ObservedLog();
    ASSERT_TRUE(EscapeEndsTheRun(v));
    EXPECT_EQ(v.status(), 0) << v.process().err();
    EXPECT_EQ(v.process().err(), "");
    // While hidden the spin followed the clock: from a frame drawn before
    // the viewer went (at least the 2 s it was away before the way back)
    // to the last one, drawn once it was back, the tube turned 90 degrees
    // a second, not from where it was when it left. A spin that stood
    // still while hidden is off by the time away (2 s and more: 180
    // degrees); the observer's time of a frame lags the viewer's own read
    // of the clock by whatever the machine keeps it waiting in between
    // (3.3 degrees, 37 ms, seen with every core busy), so 18 degrees, a
    // tenth of that fault, tells the two apart.
    const std::vector<Spin> spins = ObservedSpins(v);
    ASSERT_GE(spins.size(), 2u) << v.ObservedLog();
    const Spin& before = spins.front();
    const Spin& after = spins.back();
    ASSERT_LT(before.at, backAt - 1.5) << "no frame drawn before the viewer went\n" << v.ObservedLog();
    ASSERT_GT(after.at, backAt) << "no frame drawn once back\n" << v.ObservedLog();
    EXPECT_NEAR(SpinOffTheClock(before, after), 0.0, 18.0)
        << "turned " << after.degrees - before.degrees << " degrees in " << after.at - before.at << " s\n"
        << v.ObservedLog();
  }
}

// Classic SDL 1.2, hidden by the manager on another workspace, leaves full
// screen by itself, and throws X's queue away when the viewer takes it back
// to full screen: a close that comes just as the viewer gets the keyboard
// back would be lost, and the viewer go on. A preload (close_on_return.cpp)
// sends the close at that moment; the close ends the viewer.
TEST(Desktop, ACloseWhileAwayIsKeptOnTheWayBack) {
  SCOPED_TRACE(Cell());
  // mutter and kwin keep a window on another workspace mapped, and classic
  // SDL leaves full screen by itself there; openbox unmaps it, and classic
  // SDL goes back to full screen itself as it is mapped again.
  const std::string wm = WindowManager();
  if (wm != "openbox" && wm != "mutter" && wm != "kwin")
    GTEST_SKIP() << "tried under openbox, mutter and kwin, which switch workspaces on request";
  TempDir marks;
  const std::string armed = marks.File("armed");
  ViewerOptions options = OnTheDesktop(CLOSE_ON_RETURN);
  options.env = {{"CLOSE_ON_RETURN", armed}};
  Viewer v(Viewer::Texture::Shipped, options);
  ASSERT_TRUE(v.started()) << v.process().err();
  ASSERT_TRUE(WaitFor([] { return ViewerHasKeyboard() && TubeShare(ScreenRGB()) > 0.01; }, 15))
      << "the viewer never showed with the keyboard\n"
      << v.ObservedLog();
  ASSERT_EQ(RunCommand({"wmctrl", "-n", "2"}, 10), 0);
  ASSERT_EQ(RunCommand({"wmctrl", "-s", "1"}, 10), 0);
  EXPECT_TRUE(WaitForSteady([] { return TubeShare(ScreenRGB()) < 0.001 && !ViewerHasKeyboard(); }, 10, 0.5))
      << "the viewer did not go away\n"
      << v.ObservedLog();
  ASSERT_TRUE(v.Running());
  {
    std::FILE* f = std::fopen(armed.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  ASSERT_EQ(RunCommand({"wmctrl", "-s", "0"}, 10), 0);
  ASSERT_TRUE(WaitFor([&] { return access((armed + ".sent").c_str(), F_OK) == 0; }, 15))
      << "the viewer never got the keyboard back\n"
      << v.ObservedLog();
  ASSERT_TRUE(v.WaitExit(10)) << "the close was lost\n" << v.ObservedLog();
  EXPECT_EQ(v.status(), 0) << v.process().err();
  EXPECT_EQ(v.process().err(), "");
}

// Gives the keyboard to window (None: to no one, as weston at times does
// for X clients).
bool FocusOn(unsigned long window) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  XSetInputFocus(display, window, RevertToNone, CurrentTime);
  XSync(display, False);
  XCloseDisplay(display);
  return true;
}

// The manager, stopped for as long as this lives: what it would do about
// a change of focus waits until then.
class ManagerStopped {
 public:
  explicit ManagerStopped(const std::string& name) {
    for (const std::string& child : ChildrenOf(getpid()))
      if (child.substr(child.find(' ') + 1) == name) pid_ = static_cast<pid_t>(std::atoi(child.c_str()));
    if (pid_ > 0) kill(pid_, SIGSTOP);
  }
  ~ManagerStopped() {
    if (pid_ > 0) kill(pid_, SIGCONT);
  }
  ManagerStopped(const ManagerStopped&) = delete;
  ManagerStopped& operator=(const ManagerStopped&) = delete;
  bool ok() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// A small window no manager looks after (override-redirect, no WM_STATE),
// mapped for as long as this lives: what a manager's own window is to the
// viewer.
class UnmanagedWindow {
 public:
  UnmanagedWindow() : display_(XOpenDisplay(nullptr)) {
    if (display_ == nullptr) return;
    XSetWindowAttributes a;
    a.override_redirect = True;
    window_ = XCreateWindow(display_, DefaultRootWindow(display_), 0, 0, 10, 10, 0, CopyFromParent, InputOutput,
                            CopyFromParent, CWOverrideRedirect, &a);
    XMapRaised(display_, window_);
    XSync(display_, False);
  }
  ~UnmanagedWindow() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  UnmanagedWindow(const UnmanagedWindow&) = delete;
  UnmanagedWindow& operator=(const UnmanagedWindow&) = delete;
  unsigned long window() const { return window_; }

 private:
  Display* display_;
  Window window_ = 0;
};

// Keyboards that are not the user going to another window. To no window at
// all: a viewer that left full screen and iconified itself would leave
// nothing on the screen to bring it back by. To a window of the manager's own (no
// application's, as openbox's on an empty workspace): the same. To the managed window classic SDL 1.2
// keeps beside its full-screen one (openbox gives it the keyboard as the
// viewer starts, and gives it back to it): that is the viewer's own, and
// on classic SDL the full-screen viewer's own window is not inside it. Openbox
// hands the keyboard back to the viewer, or to a window of its own, a
// moment later: it is stopped while the viewer sees the keyboard go.
TEST(Desktop, AwayToNoOneOrToItsOwnWindowLeavesTheViewerFullScreen) {
  SCOPED_TRACE(Cell());
  if (WindowManager() != "openbox") GTEST_SKIP() << "tried under openbox, which can be stopped for it";
  const struct {
    const char* name;
    bool managed;    // then back to the viewer's managed window
    bool unmanaged;  // to a window no manager looks after, not to no one
  } cases[] = {{"to no one", false, false},
               {"to no one, then to the viewer's managed window", true, false},
               {"to a window of no application", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const UnmanagedWindow unmanaged;
    if (c.managed && OnSdl12Compat()) {
      std::printf("%s: %s: not tried: sdl12-compat has one window\n", Cell().c_str(), c.name);
      continue;
    }
    Viewer v(Viewer::Texture::Shipped, OnTheDesktop());
    ASSERT_TRUE(v.started()) << v.process().err();
    const unsigned long managed = c.managed ? ViewerWindow(5) : 0;
    if (c.managed) {
      ASSERT_NE(managed, 0u) << "no managed window titled twistview";
    }
    // Back to the managed window at once, while classic SDL is still full
    // screen: it leaves by itself 200 ms after it lost the keyboard.
    const unsigned long first = c.unmanaged ? unmanaged.window() : None;
    if (c.unmanaged) {
      ASSERT_NE(first, 0u) << "no window of no application";
    }
    const std::vector<unsigned long> focus =
        c.managed ? std::vector<unsigned long>{None, managed} : std::vector<unsigned long>{first};
    const std::string news = c.managed ? "event SDL_ACTIVEEVENT gained" : "event SDL_ACTIVEEVENT lost";
    {
      const ManagerStopped stopped("openbox");
      ASSERT_TRUE(stopped.ok()) << "no openbox among " << Joined(ChildrenOf(getpid()));
      const size_t before = v.Observations(news).size();
      // On two outputs sdl12-compat can go out of full screen and back as
      // it starts, to the monitor it belongs on: those toggles are not
      // the ones looked for.
      const std::vector<std::string> toggles = v.Observations("toggle ");
      for (const unsigned long window : focus) ASSERT_TRUE(FocusOn(window));
      ASSERT_TRUE(WaitFor([&] { return v.Observations(news).size() > before; }, 10)) << "no \"" << news << "\"\n"
                                                                                     << v.ObservedLog();
      // Nothing to wait for: the check is that the viewer does not leave
      // full screen (it would within 200 ms of the news), so it is given a
      // second to.
      WaitFor([&] { return v.Observations("toggle ").size() > toggles.size(); }, 1);
      EXPECT_EQ(v.Observations("toggle "), toggles) << v.ObservedLog();
    }
    EXPECT_TRUE(v.Running());
  }
}

// sdl12-compat reports the mode's own size as a resize whenever full screen
// is left and re-entered, and the size a manager gives the window left for
// the box (fluxbox 1.3.5's 640 x 483); each box set a new mode and reloaded
// the texture.
TEST(Desktop, ABoxIsNoResize) {
  SCOPED_TRACE(Cell());
  Viewer v(Viewer::Texture::Shipped, OnTheDesktop());
  SKIP_WHERE_WESTON_CRASHED();
  ASSERT_TRUE(v.started()) << v.process().err();
  for (size_t i = 0; i < 2; ++i) ASSERT_NO_FATAL_FAILURE(OpenAndCloseABox(v, i + 1));
  ASSERT_TRUE(EscapeEndsTheRun(v));
  EXPECT_EQ(v.process().out(), kSizeLine);
  // The one mode, at start-up: full screen and OpenGL, 640 x 480 at the
  // display's depth.
  const std::vector<std::string> modes = v.Observations("mode ");
  ASSERT_EQ(modes.size(), 1u) << v.ObservedLog();
  EXPECT_EQ(modes[0].substr(0, modes[0].find(" ->")), "mode 640 480 0 SDL_FULLSCREEN|SDL_OPENGL");
}

// After a resize the new full-screen mode shows the whole tube too (the
// window fitted to the screen where no manager does it).
TEST(Desktop, AResizeShowsTheWholeTubeInTheMiddleOfTheScreen) {
  SCOPED_TRACE(Cell());
  TempDir dir;
  dir.Copy(SHIPPED_TEXTURE, "Texture.png");
  ViewerOptions options = Observing(RESIZE_STORM);
  options.env = {{"STORM_COUNT", "1"},  // one resize, to 800 x 600
                 {"STORM_QUIT", "0"},
                 {"STORM_REPORT", dir.File("report")}};
  Viewer v(dir, options);
  const bool resized = v.started() && v.process().WaitForOutput("QImage loaded 256 256 \nQImage loaded 256 256 \n", 20);
  if (resized && WindowManagerEnd().empty()) AwaitShown(v);
  // Weston goes down a moment after the grab: the resize (fed to the loop
  // by the preload) may come before that.
  SKIP_WHERE_WESTON_CRASHED();
  ASSERT_TRUE(v.started()) << v.process().err();
  ASSERT_TRUE(resized) << "no resize";
  ExpectWholeTubeInTheMiddle();
  EXPECT_FALSE(v.Observations("mode 800 600 0 SDL_FULLSCREEN|SDL_OPENGL ").empty()) << v.ObservedLog();
  ASSERT_TRUE(EscapeEndsTheRun(v));
  EXPECT_EQ(v.status(), 0) << v.process().err();
}

// Classic SDL 1.2 throws away the X events queued when it goes back to full
// screen, and a close request that came while the box was up goes with them
// unless the viewer keeps it.
TEST(Desktop, CloseRequestWhileTheBoxIsUpEndsTheRunOnceItCloses) {
  SCOPED_TRACE(Cell());
  const struct {
    const char* name;
    bool signal;
  } cases[] = {{"the window manager's close", false}, {"SIGTERM", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Viewer v(Viewer::Texture::Shipped, OnTheDesktop());
    SKIP_WHERE_WESTON_CRASHED();
    ASSERT_TRUE(v.started()) << v.process().err();
    const unsigned long box = OpenBox();
    ASSERT_NE(box, 0u) << NoBox() << v.ObservedLog();
    if (c.signal) {
      v.process().Signal(SIGTERM);
    } else {
      const unsigned long window = ViewerWindow(5);
      ASSERT_NE(window, 0u) << "no window titled twistview while the box is up";
      ASSERT_TRUE(RequestClose(window));
    }
    // Nothing to wait for: the check is that the run does not end while
    // the box blocks the loop, so it is given half a second to.
    Pause(500);
    EXPECT_TRUE(v.Running()) << "ended with the box up";
    ASSERT_TRUE(CloseBox(box, Way::Return));
    ASSERT_TRUE(v.WaitExit(10)) << "the close request was lost";
    EXPECT_EQ(v.status(), 0) << v.process().err();
  }
}

// Each way to end the run, on a fresh viewer and on one that has shown and
// closed a box (after which, under weston, the keys can go nowhere).
// Alt+F4, the managers' close key, on classic SDL 1.2 under a manager: its
// keyboard grab in full screen keeps the key from the manager, so the
// viewer closes as the manager would.
TEST(Desktop, EscapeAndQuitRequestsEndTheRunWithStatusZero) {
  SCOPED_TRACE(Cell());
  const struct {
    const char* name;
    int how;  // 0 Escape, 1 SIGTERM, 2 the window manager's close, 3 Alt+F4
  } cases[] = {{"Escape", 0}, {"SIGTERM", 1}, {"the window manager's close", 2}, {"Alt+F4", 3}};
  for (const bool afterABox : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (afterABox ? ", after a box" : ""));
      if (c.how == 3 && (OnSdl12Compat() || WindowManager() == "none")) {
        std::printf(
            "%s: Alt+F4 not tried: %s\n", Cell().c_str(),
            OnSdl12Compat() ? "sdl12-compat grabs no keyboard, the manager has its keys" : "no manager, no close key");
        continue;
      }
      Viewer v(Viewer::Texture::Shipped, OnTheDesktop());
      SKIP_WHERE_WESTON_CRASHED();
      ASSERT_TRUE(v.started()) << v.process().err();
      if (afterABox) {
        ASSERT_NO_FATAL_FAILURE(OpenAndCloseABox(v, 1));
      }
      if (c.how == 0) {
        ASSERT_TRUE(EscapeEndsTheRun(v));
      } else if (c.how == 1) {
        v.process().Signal(SIGTERM);
      } else if (c.how == 2) {
        const unsigned long window = ViewerWindow(5);
        ASSERT_NE(window, 0u) << "no window titled twistview";
        ASSERT_TRUE(RequestClose(window));
      } else {
        // Back in full screen with SDL's grab first (after a box, classic
        // SDL grabs again as it goes back).
        ASSERT_TRUE(WaitFor(PointerHeld, 10)) << "classic SDL never grabbed the input";
        ASSERT_TRUE(XDo({"key", "alt+F4"}));
      }
      ASSERT_TRUE(v.WaitExit(10)) << v.ObservedLog();
      EXPECT_EQ(v.status(), 0) << v.process().err();
      EXPECT_EQ(v.process().out(), kSizeLine);
    }
  }
}

// Window lists and the manager's frame show the title; SDL's default is
// none.
TEST(Desktop, WindowIsTitledTwistview) {
  SCOPED_TRACE(Cell());
  Viewer v(Viewer::Texture::Shipped, OnTheDesktop());
  SKIP_WHERE_WESTON_CRASHED();
  ASSERT_TRUE(v.started()) << v.process().err();
  const unsigned long window = ViewerWindow(5);
  ASSERT_NE(window, 0u) << "no visible window titled twistview";
  std::string names;
  ASSERT_EQ(RunCommand({"xprop", "-id", std::to_string(window), "WM_NAME", "_NET_WM_NAME"}, 10, &names), 0);
  EXPECT_NE(names.find("WM_NAME(STRING) = \"twistview\""), std::string::npos) << names;
  if (ManagerTakesRequests()) {
    // The manager's own list of the windows it manages, as pagers show it.
    std::string list;
    ASSERT_EQ(RunCommand({"wmctrl", "-l"}, 10, &list), 0);
    EXPECT_NE(list.find(" twistview\n"), std::string::npos) << list;
  }
  ASSERT_TRUE(EscapeEndsTheRun(v));
}

}  // namespace
