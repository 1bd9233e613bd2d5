// The viewer in a Wayland session, as Debian's next GNOME and KDE sessions
// give it: WAYLAND_DISPLAY and DISPLAY both set, and sdl12-compat over SDL 3
// taking Wayland (the compositor offers wp_fifo_manager_v1). Keys go
// through the compositor's remote input; what the viewer did is read from
// the observer, under kwin where the box stands from kwin's own window
// list, and what the screen shows from the compositor's own picture
// (mutter's ScreenCast, kwin's ScreenShot2) where it hands one out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QtGlobal>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "temp_dir.h"
#include "viewer.h"
#include "wait.h"
#include "xvfb.h"

namespace {

bool InWaylandSession() { return WindowManager() == "gnome-session" || WindowManager() == "kde-session"; }

// The compositor's keyboard (remote_keys.cpp), for the length of a test.
class RemoteKeys {
 public:
  RemoteKeys() {
    const std::string fifo = dir_.File("keys");
    mkfifo(fifo.c_str(), 0600);
    ProcessOptions options;
    options.argv = {REMOTE_KEYS, fifo};
    helper_ = std::make_unique<ChildProcess>(options);
    if (!helper_->WaitForOutput("ready", 30)) return;
    // The helper reads the fifo once it is ready: opened without waiting,
    // again until the reader is there.
    WaitFor(
        [&] {
          fd_ = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
          return fd_ >= 0;
        },
        10);
  }
  ~RemoteKeys() {
    if (fd_ >= 0) close(fd_);
    if (helper_) helper_->WaitExit(10);
  }
  RemoteKeys(const RemoteKeys&) = delete;
  RemoteKeys& operator=(const RemoteKeys&) = delete;

  bool ok() const { return fd_ >= 0; }
  std::string error() const { return helper_ ? helper_->err() : std::string(); }

  // Presses and releases key (an X keysym name); true once it is sent.
  bool Press(const std::string& key) { return Send(key); }
  // Clicks the left button at x, y of the screen; true once it is sent.
  bool Click(int x, int y) { return Send("click " + std::to_string(x) + " " + std::to_string(y)); }

 private:
  bool Send(const std::string& command) {
    const std::string line = command + "\n";
    if (fd_ < 0 || write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
    ++sent_;
    return WaitFor(
        [&] {
          helper_->Pump(50);
          size_t count = 0;
          for (size_t at = helper_->out().find("sent"); at != std::string::npos;
               at = helper_->out().find("sent", at + 1))
            ++count;
          return count >= sent_;
        },
        10);
  }

  TempDir dir_;
  std::unique_ptr<ChildProcess> helper_;
  int fd_ = -1;
  size_t sent_ = 0;
};

// A window as kwin lists it.
struct KWinWindow {
  std::string caption;
  bool modal = false, transient = false, fullScreen = false, active = false;
  std::string transientFor;
  int stacking = -1;
};

// kwin's windows, from a script it runs, which prints them to its log.
std::vector<KWinWindow> KWinWindows() {
  static int run = 0;
  const std::string mark = "twistview-list-" + std::to_string(++run) + " ";
  TempDir dir;
  dir.Write("list.js", "for (const w of workspace.stackingOrder) print('" + mark +
                           "' + [w.caption, w.modal, w.transient, w.transientFor ? w.transientFor.caption : '',"
                           " w.fullScreen, w.active, workspace.stackingOrder.indexOf(w)].join('\\t'));\n");
  std::string reply;
  if (RunCommand({"dbus-send", "--session", "--print-reply", "--dest=org.kde.KWin", "/Scripting",
                  "org.kde.kwin.Scripting.loadScript", "string:" + dir.File("list.js"), "string:" + mark},
                 10, &reply) != 0)
    return {};
  const size_t at = reply.find("int32 ");
  if (at == std::string::npos) return {};
  const std::string script = "/Scripting/Script" + std::to_string(std::atoi(reply.c_str() + at + 6));
  RunCommand({"dbus-send", "--session", "--print-reply", "--dest=org.kde.KWin", script, "org.kde.kwin.Script.run"}, 10);
  std::vector<KWinWindow> windows;
  // The script has run once its last line is in the log: its lines end
  // with the window's place in the stacking order, the top one last.
  WaitFor([&] { return WindowManagerLog().find(mark) != std::string::npos; }, 10);
  RunCommand({"dbus-send", "--session", "--print-reply", "--dest=org.kde.KWin", script, "org.kde.kwin.Script.stop"},
             10);
  std::istringstream log(WindowManagerLog());
  for (std::string line; std::getline(log, line);) {
    const size_t from = line.find(mark);
    if (from == std::string::npos) continue;
    std::istringstream fields(line.substr(from + mark.size()));
    KWinWindow w;
    std::string modal, transient, full, active, stacking;
    std::getline(fields, w.caption, '\t');
    std::getline(fields, modal, '\t');
    std::getline(fields, transient, '\t');
    std::getline(fields, w.transientFor, '\t');
    std::getline(fields, full, '\t');
    std::getline(fields, active, '\t');
    std::getline(fields, stacking, '\t');
    w.modal = modal == "true";
    w.transient = transient == "true";
    w.fullScreen = full == "true";
    w.active = active == "true";
    w.stacking = std::atoi(stacking.c_str());
    windows.push_back(w);
  }
  return windows;
}

std::string Describe(const std::vector<KWinWindow>& windows) {
  std::string text;
  for (const KWinWindow& w : windows)
    text += "\"" + w.caption + "\" modal=" + (w.modal ? "1" : "0") + " transient for \"" + w.transientFor +
            "\" fullscreen=" + (w.fullScreen ? "1" : "0") + " active=" + (w.active ? "1" : "0") +
            " stacking=" + std::to_string(w.stacking) + "\n";
  return text;
}

const KWinWindow* Find(const std::vector<KWinWindow>& windows, const std::string& caption) {
  for (const KWinWindow& w : windows)
    if (w.caption == caption) return &w;
  return nullptr;
}

// Under kwin, until the window list shows what check asks; the list seen
// last goes to *seen.
bool WaitForKWin(const std::function<bool(const std::vector<KWinWindow>&)>& check, std::string* seen) {
  return WaitFor(
      [&] {
        const std::vector<KWinWindow> windows = KWinWindows();
        *seen = Describe(windows);
        return check(windows);
      },
      15);
}

// Why the session's compositor hands out no picture of its screen, naming
// it; empty where it does, or where it should and did not (the picture
// checks then fail). kwin_wayland's virtual back end composites with
// QPainter where the machine has no DRM render node (no GPU), and kwin's
// screenshot plugin draws its pictures through EGL only: every
// ScreenShot2 capture then ends in Error.Cancelled.
std::string NoPicture() {
  std::string why;
  if (!SessionScreenRGB(&why).empty() || WindowManager() != "kde-session" ||
      why.find("Error.Cancelled") == std::string::npos)
    return "";
  std::string info;
  RunCommand(
      {"dbus-send", "--session", "--print-reply", "--dest=org.kde.KWin", "/KWin", "org.kde.KWin.supportInformation"},
      10, &info);
  if (info.find("Compositing Type: QPainter") == std::string::npos) return "";
  return WindowManagerVersion() +
         " composites with QPainter here (no DRM render node), and its screenshot plugin takes pictures through "
         "EGL only: ScreenShot2 ends in Error.Cancelled";
}

// The box on a screen: its light face (grey-white, each channel 215 or
// more: none of the tube's tiles, lit or not, is that grey), the rectangle
// around it, and what share of that rectangle it fills.
struct BoxOnTheScreen {
  size_t light = 0;
  int left = 1024, right = -1, top = 768, bottom = -1;
  double fill = 0.0;

  explicit BoxOnTheScreen(const std::string& rgb) {
    if (rgb.size() != 1024u * 768u * 3u) return;
    for (int y = 0; y < 768; ++y)
      for (int x = 0; x < 1024; ++x) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(rgb.data()) + 3 * (y * 1024 + x);
        const int low = std::min({p[0], p[1], p[2]}), high = std::max({p[0], p[1], p[2]});
        if (low < 215 || high - low > 16) continue;
        ++light;
        left = std::min(left, x);
        right = std::max(right, x);
        top = std::min(top, y);
        bottom = std::max(bottom, y);
      }
    if (light > 0) fill = static_cast<double>(light) / ((right - left + 1.0) * (bottom - top + 1.0));
  }
  std::string Describe() const {
    return std::to_string(light) + " light pixels in " + std::to_string(left) + ".." + std::to_string(right) + " x " +
           std::to_string(top) + ".." + std::to_string(bottom) + ", filled " + std::to_string(fill);
  }
};

// What keeps the screen from showing the box over the viewer: one light
// rectangle of a box's size, across the middle and in the middle half up
// and down (mutter places a dialog centred on its parent, a window of its
// own centred on the monitor, a little above the middle), opaque over the
// tube (none of the tube's tiles inside it), and around it the whole tube,
// lit and textured, in the middle of the screen. Empty when nothing does.
std::string WhatIsOffTheBoxOverTheTube(const std::string& rgb) {
  const BoxOnTheScreen box(rgb);
  std::string off;
  const auto check = [&off](bool holds, const std::string& what) {
    if (!holds) off += (off.empty() ? "" : "; ") + what;
  };
  check(box.light > 1024u * 768u / 200, "no box (its light face: half a percent of the screen or more)");
  if (!off.empty()) return off;
  const int w = box.right - box.left + 1, h = box.bottom - box.top + 1;
  check(box.fill > 0.6, "no one light rectangle (the box's face fills 60 % of it or more)");
  check(w < 512 && h < 384, "a light rectangle larger than a box (half the screen each way at most)");
  check(std::abs((box.left + box.right) / 2 - 512) <= 0.08 * 1024, "the box off the middle across");
  check(std::abs((box.top + box.bottom) / 2 - 384) <= 768 / 4, "the box off the middle half up or down");
  // The tube's tiles, and the tube around the box as it would be without
  // it: the box's rectangle cut out, with the outline its frame draws
  // around it (Qt 6's, on Wayland: a grey line, darker than its face).
  std::string around = rgb;
  size_t tiles = 0;
  constexpr int kOutline = 4;
  for (int y = std::max(box.top - kOutline, 0); y <= std::min(box.bottom + kOutline, 767); ++y)
    for (int x = std::max(box.left - kOutline, 0); x <= std::min(box.right + kOutline, 1023); ++x) {
      char* p = &around[3 * (y * 1024 + x)];
      const int r = static_cast<unsigned char>(p[0]), g = static_cast<unsigned char>(p[1]),
                b = static_cast<unsigned char>(p[2]);
      const bool inside = x >= box.left && x <= box.right && y >= box.top && y <= box.bottom;
      if (inside && r > g + 40 && r > b + 20) ++tiles;
      p[0] = p[1] = p[2] = 0;
    }
  check(tiles <= static_cast<size_t>(w * h) / 100,
        "the tube shows through the box (" + std::to_string(tiles) + " pixels of its tiles inside the box)");
  const std::string tube = WhatIsOff(Picture(around));
  check(tube.empty(), "around the box: " + tube);
  return off;
}

// The box over the viewer on the screen within seconds: the last look is
// checked.
void ExpectTheBoxOverTheTube(double seconds) {
  std::string rgb;
  WaitFor(
      [&rgb] {
        rgb = ScreenRGB();
        return WhatIsOffTheBoxOverTheTube(rgb).empty();
      },
      seconds);
  EXPECT_EQ(WhatIsOffTheBoxOverTheTube(rgb), "") << BoxOnTheScreen(rgb).Describe();
}

// The observer writes a run of frames once something else happens: the
// lines after the line that starts with from (all with from empty).
std::vector<std::string> LinesAfter(const Viewer& v, const std::string& from, const std::string& prefix) {
  std::vector<std::string> lines;
  bool after = from.empty();
  for (const std::string& l : v.Observations()) {
    if (!after && l.rfind(from, 0) == 0) after = true;
    if (after && l.rfind(prefix, 0) == 0) lines.push_back(l);
  }
  return lines;
}

bool InFullScreen(const std::string& line) {
  return line.find("-> SDL_FULLSCREEN") != std::string::npos || line.find("-> 1 SDL_FULLSCREEN") != std::string::npos;
}

bool Saw(const Viewer& v, const std::string& line) {
  for (const std::string& l : v.Observations())
    if (l.rfind(line, 0) == 0) return true;
  return false;
}

// How SDL comes to the session: on its own (Wayland, where the compositor
// offers what SDL 3 needs), or sent to Xwayland as a user can send it
// (SDL_VIDEODRIVER=x11; SDL 3 itself falls back so under sway and labwc).
// The box belongs on the same window system, whichever the toolkit would
// pick by the session: Qt 5.15 and Qt 6 take Wayland in one.
// With WAYLAND_DISPLAY only (no DISPLAY: a session without Xwayland) the
// viewer runs too, both sides on Wayland.
struct Driver {
  const char* name;
  const char* sdl;       // SDL_VIDEODRIVER, empty: unset
  const char* platform;  // the toolkit's platform the box must come up on
  bool display;          // DISPLAY set
};
const Driver kDrivers[] = {
    {"Native", "", "wayland", true}, {"X11", "x11", "xcb", true}, {"WaylandOnly", "", "wayland", false}};

class Session : public ::testing::TestWithParam<Driver> {};

// Until the viewer is back in full screen after the box: the box's way
// back is the last toggle.
bool BackInFullScreenAfterTheBox(const Viewer& v) {
  return WaitFor(
      [&] {
        const std::vector<std::string> back = LinesAfter(v, "box closed", "toggle ");
        return !back.empty() && InFullScreen(back.back());
      },
      10);
}

// Why a session test does not run with driver d here; empty where it does.
std::string NotHere(const Driver& d) {
  if (!InWaylandSession()) return "not a Wayland session";
  // Known issue, not fixed: on Xwayland under mutter 50 the viewer at times
  // draws nothing after the box, mutter having resized its window to
  // 640 x 519 (1 run in 4 here); the X11 path under mutter 50 is looked
  // into on its own.
  if (WindowManager() == "gnome-session" && std::string(d.sdl) == "x11")
    return "mutter 50 and sdl12-compat on Xwayland: no frames after the box at times";
  return "";
}

// The observed viewer, started as a session starts it with driver d.
ViewerOptions SessionViewer(const Driver& d) {
  ViewerOptions options = Observing();
  if (*d.sdl != '\0')
    options.env.emplace_back("SDL_VIDEODRIVER", d.sdl);
  else
    options.unsetEnv.push_back("SDL_VIDEODRIVER");
  if (!d.display) options.unsetEnv.push_back("DISPLAY");
  return options;
}

// Whether the box is a dialog of the viewer's with driver d: Qt 6 on
// Wayland and either Qt on X make it one; Qt 5.15 hands out no Wayland
// toplevel to make a dialog of.
bool BoxIsADialog(const Driver& d) {
  return QT_VERSION >= QT_VERSION_CHECK(6, 0, 0) || std::string(d.platform) == "xcb";
}

// Under kwin, the box as it belongs with driver d: transient for the
// viewer and above it, modal for it where it is a dialog of the viewer's,
// and with the keyboard where active; the viewer still answers kwin (its
// caption unchanged, no "Not Responding").
std::function<bool(const std::vector<KWinWindow>&)> BoxOnTop(const Driver& d, bool active = true) {
  const bool modal = BoxIsADialog(d);
  return [modal, active](const std::vector<KWinWindow>& w) {
    const KWinWindow* viewer = Find(w, "twistview");
    const KWinWindow* box = Find(w, "asdfads");
    return viewer != nullptr && box != nullptr && box->transientFor == "twistview" && box->modal == modal &&
           box->active == active && box->stacking > viewer->stacking;
  };
}

// Until the compositor shows the viewer full screen: under kwin, full
// screen and active in its window list; where there is a picture, the
// whole tube in its middle. Keys sent before that can be lost (mutter 50
// lost the Space pressed just after the first frame, 1 run in 30).
void ExpectShownFullScreen(const std::string& noPicture) {
  if (WindowManager() == "kde-session") {
    std::string seen;
    EXPECT_TRUE(WaitForKWin(
        [](const std::vector<KWinWindow>& w) {
          const KWinWindow* viewer = Find(w, "twistview");
          return viewer != nullptr && viewer->fullScreen && viewer->active;
        },
        &seen))
        << seen;
  }
  if (noPicture.empty()) ExpectWholeTubeInTheMiddle(20);
}

// Starts full screen, the whole tube lit and textured in the middle of the
// screen; Space shows the box, which has the keyboard (Return
// closes it), shows over the viewer in mutter's picture (its face across
// the middle, the whole tube around it), and under kwin stands above the
// viewer, a child of it, and modal for it where the toolkit makes it so
// (BoxOnTop); the
// viewer is back full screen, the whole tube on the screen again, with the
// keyboard (Escape ends it, status 0), and stderr stays empty. Where the
// compositor hands out no picture, the rest is checked and the test says
// why there were no pictures.
TEST_P(Session, TheBoxIsTiedToTheViewerAndTheKeysWork) {
  const Driver& d = GetParam();
  SCOPED_TRACE(Cell() + ", SDL driver " + d.name);
  if (const std::string skip = NotHere(d); !skip.empty()) GTEST_SKIP() << skip;
  RemoteKeys keys;
  ASSERT_TRUE(keys.ok()) << "no keyboard from the compositor: " << keys.error();
  Viewer v(Viewer::Texture::Shipped, SessionViewer(d));
  ASSERT_TRUE(v.started()) << v.why() << v.err();
  const std::vector<std::string> modes = v.Observations("mode ");
  ASSERT_FALSE(modes.empty()) << v.ObservedLog();
  EXPECT_TRUE(InFullScreen(modes.front())) << v.ObservedLog();
  const bool kwin = WindowManager() == "kde-session";
  std::string seen;
  const std::string noPicture = NoPicture();
  ExpectShownFullScreen(noPicture);

  ASSERT_TRUE(keys.Press("space"));
  // The box has the keyboard a moment after it is shown, as a user sees
  // it: keys pressed in between go to the viewer.
  ASSERT_TRUE(WaitFor([&] { return Saw(v, "box shown ") && Saw(v, "box active"); }, 15)) << v.ObservedLog();
  // On the window system the viewer is on, the only one where the box can
  // be tied to it.
  EXPECT_TRUE(Saw(v, std::string("box platform ") + d.platform)) << v.ObservedLog();
  if (noPicture.empty()) ExpectTheBoxOverTheTube(20);
  if (kwin) {
    EXPECT_TRUE(WaitForKWin(BoxOnTop(d), &seen)) << seen;
  }
  ASSERT_TRUE(keys.Press("Return"));
  EXPECT_TRUE(WaitFor([&] { return Saw(v, "box closed"); }, 10)) << "Return did not reach the box\n" << v.ObservedLog();
  EXPECT_TRUE(BackInFullScreenAfterTheBox(v)) << v.ObservedLog();
  if (kwin) {
    EXPECT_TRUE(WaitForKWin(
        [](const std::vector<KWinWindow>& w) {
          const KWinWindow* viewer = Find(w, "twistview");
          return viewer != nullptr && viewer->fullScreen && viewer->active && Find(w, "asdfads") == nullptr;
        },
        &seen))
        << seen;
  }
  if (noPicture.empty()) ExpectWholeTubeInTheMiddle(20);
  ASSERT_TRUE(keys.Press("Escape"));
  ASSERT_TRUE(v.WaitExit(10)) << "Escape did not reach the viewer\n" << v.ObservedLog();
  EXPECT_EQ(v.status(), 0);
  EXPECT_EQ(v.err(), "");
  // Frames before the box and after it, every one in full screen.
  EXPECT_FALSE(LinesAfter(v, "box closed", "frames ").empty()) << v.ObservedLog();
  const std::vector<std::string> frames = v.Observations("frames ");
  EXPECT_FALSE(frames.empty());
  for (const std::string& f : frames) EXPECT_NE(f.find("fullscreen 1"), std::string::npos) << f;
  if (!noPicture.empty())
    std::printf("%s: the rest checked, not the pictures: %s\n", Cell().c_str(), noPicture.c_str());
}

// A click on the viewer while the box is up, off the box (which is in the
// middle): the box stays above it, so Return, which comes after the click
// through the same remote input, still closes it; the viewer is back and
// Escape ends it. Where the box is no dialog of the viewer's, the
// compositor gives the clicked viewer the keyboard, and the viewer hands
// Return to the box: it still answers kwin meanwhile, and no key reaches
// the viewer after the box.
TEST_P(Session, AClickOnTheViewerLeavesTheBoxOnTopWithTheKeyboard) {
  const Driver& d = GetParam();
  SCOPED_TRACE(Cell() + ", SDL driver " + d.name);
  if (const std::string skip = NotHere(d); !skip.empty()) GTEST_SKIP() << skip;
  RemoteKeys keys;
  ASSERT_TRUE(keys.ok()) << "no keyboard from the compositor: " << keys.error();
  Viewer v(Viewer::Texture::Shipped, SessionViewer(d));
  ASSERT_TRUE(v.started()) << v.why() << v.err();
  ExpectShownFullScreen(NoPicture());
  ASSERT_TRUE(keys.Press("space"));
  ASSERT_TRUE(WaitFor([&] { return Saw(v, "box shown ") && Saw(v, "box active"); }, 15)) << v.ObservedLog();
  const bool kwin = WindowManager() == "kde-session";
  std::string seen;
  if (kwin) {
    ASSERT_TRUE(WaitForKWin(BoxOnTop(d), &seen)) << seen;
  }
  ASSERT_TRUE(keys.Click(40, 40)) << "no pointer from the compositor: " << keys.error();
  if (kwin) {
    EXPECT_TRUE(WaitForKWin(BoxOnTop(d, BoxIsADialog(d)), &seen)) << "after the click:\n" << seen;
  }
  // Escape closes the box, and only the box: a viewer it reached too would
  // end before the Space that follows could show the box again.
  ASSERT_TRUE(keys.Press("Escape"));
  EXPECT_TRUE(WaitFor([&] { return Saw(v, "box closed"); }, 10)) << "Escape did not reach the box after the click\n"
                                                                 << v.ObservedLog();
  EXPECT_TRUE(BackInFullScreenAfterTheBox(v)) << v.ObservedLog();
  ASSERT_TRUE(keys.Press("space"));
  EXPECT_TRUE(WaitFor([&] { return v.Observations("box shown ").size() == 2; }, 15))
      << "no second box: the viewer took the box's Escape\n"
      << v.ObservedLog();
  ASSERT_TRUE(keys.Press("Return"));
  EXPECT_TRUE(WaitFor([&] { return v.Observations("box closed").size() == 2; }, 10)) << v.ObservedLog();
  EXPECT_TRUE(BackInFullScreenAfterTheBox(v)) << v.ObservedLog();
  ASSERT_TRUE(keys.Press("Escape"));
  ASSERT_TRUE(v.WaitExit(10)) << "Escape did not reach the viewer\n" << v.ObservedLog();
  EXPECT_EQ(v.status(), 0);
  EXPECT_EQ(v.err(), "");
}

// Another program's window (other_window), and what it says of the keyboard.
class OtherWindow {
 public:
  OtherWindow() {
    ProcessOptions options;
    options.argv = {OTHER_WINDOW};
    process_ = std::make_unique<ChildProcess>(options);
  }
  ~OtherWindow() {
    process_->Signal(SIGTERM);
    process_->WaitExit(10);
  }
  OtherWindow(const OtherWindow&) = delete;
  OtherWindow& operator=(const OtherWindow&) = delete;

  bool WaitShown() { return process_->WaitForOutput("shown", 20); }
  // Until it has the keyboard (active) or has not, as it said last.
  bool WaitActive(bool active) {
    return WaitFor(
        [&] {
          process_->Pump(50);
          const std::string& out = process_->out();
          const size_t on = out.rfind("\nactive"), off = out.rfind("inactive");
          const bool is = on != std::string::npos && (off == std::string::npos || on > off);
          return is == active;
        },
        15);
  }
  std::string said() const { return process_->out() + process_->err(); }

 private:
  std::unique_ptr<ChildProcess> process_;
};

// Lines of the viewer's observer that start with prefix, counted.
size_t CountSaw(const Viewer& v, const std::string& prefix) { return v.Observations(prefix).size(); }

// Away and back in full screen: another window, there before the viewer,
// takes the keyboard by the compositor's Alt+Tab, and Alt+Tab again or a
// click on the viewer (in the screen's bottom right corner, away from the
// other window wherever the compositor put it) brings the viewer back,
// full screen with the keyboard (under mutter the whole tube in the middle
// of the screen again, under kwin the viewer active and full screen in its
// window list); Escape then ends it, status 0, and stderr stays empty. The
// time back is printed, not asserted.
TEST_P(Session, AwayToAnotherWindowAndBackInFullScreen) {
  const Driver& d = GetParam();
  SCOPED_TRACE(Cell() + ", SDL driver " + d.name);
  if (const std::string skip = NotHere(d); !skip.empty()) GTEST_SKIP() << skip;
  const struct {
    const char* name;
    bool click;  // else Alt+Tab
  } ways[] = {{"Alt+Tab", false}, {"a click on the viewer", true}};
  for (const auto& way : ways) {
    SCOPED_TRACE(std::string("back by ") + way.name);
    RemoteKeys keys;
    ASSERT_TRUE(keys.ok()) << "no keyboard from the compositor: " << keys.error();
    OtherWindow other;
    ASSERT_TRUE(other.WaitShown()) << "the other window did not show: " << other.said();
    Viewer v(Viewer::Texture::Shipped, SessionViewer(d));
    ASSERT_TRUE(v.started()) << v.why() << v.err();
    const bool kwin = WindowManager() == "kde-session";
    const std::string noPicture = NoPicture();
    std::string seen;
    ExpectShownFullScreen(noPicture);
    ASSERT_TRUE(other.WaitActive(false)) << other.said();

    const std::string lost = "event SDL_ACTIVEEVENT lost", gained = "event SDL_ACTIVEEVENT gained";
    const size_t lostBefore = CountSaw(v, lost);
    ASSERT_TRUE(keys.Press("Alt_L+Tab"));
    EXPECT_TRUE(other.WaitActive(true)) << "the other window did not get the keyboard: " << other.said() << "\n"
                                        << v.ObservedLog();
    EXPECT_TRUE(WaitFor([&] { return CountSaw(v, lost) > lostBefore; }, 10))
        << "the viewer did not hear that the keyboard went\n"
        << v.ObservedLog();
    if (kwin) {
      EXPECT_TRUE(WaitForKWin(
          [](const std::vector<KWinWindow>& w) {
            const KWinWindow* viewer = Find(w, "twistview");
            const KWinWindow* o = Find(w, "other window");
            return viewer != nullptr && o != nullptr && o->active && !viewer->active;
          },
          &seen))
          << seen;
    }
    ASSERT_TRUE(v.Running());

    const size_t gainedBefore = CountSaw(v, gained);
    const auto back = std::chrono::steady_clock::now();
    if (way.click) {
      ASSERT_TRUE(keys.Click(1000, 740)) << "no pointer from the compositor: " << keys.error();
    } else {
      ASSERT_TRUE(keys.Press("Alt_L+Tab"));
    }
    EXPECT_TRUE(other.WaitActive(false)) << other.said();
    EXPECT_TRUE(WaitFor([&] { return CountSaw(v, gained) > gainedBefore; }, 10))
        << "the viewer did not hear that the keyboard came back\n"
        << v.ObservedLog();
    ExpectShownFullScreen(noPicture);
    if (!HasFailure())
      std::printf("%s, SDL driver %s, back by %s: back in full screen with the keyboard after %.2f s\n", Cell().c_str(),
                  d.name, way.name, std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count());
    ASSERT_TRUE(keys.Press("Escape"));
    ASSERT_TRUE(v.WaitExit(10)) << "Escape did not reach the viewer once back\n" << v.ObservedLog();
    EXPECT_EQ(v.status(), 0);
    EXPECT_EQ(v.err(), "");
    // Drawing in full screen at the end; where the viewer left full screen
    // while away (on X it makes way for the window the user went to), its
    // last toggle took it back.
    const std::vector<std::string> frames = v.Observations("frames ");
    ASSERT_FALSE(frames.empty()) << v.ObservedLog();
    EXPECT_NE(frames.back().find("fullscreen 1"), std::string::npos) << v.ObservedLog();
    const std::vector<std::string> toggles = v.Observations("toggle ");
    if (!toggles.empty()) {
      EXPECT_TRUE(InFullScreen(toggles.back())) << v.ObservedLog();
    }
    if (!noPicture.empty())
      std::printf("%s: the rest checked, not the pictures: %s\n", Cell().c_str(), noPicture.c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(Drivers, Session, ::testing::ValuesIn(kDrivers),
                         [](const ::testing::TestParamInfo<Driver>& info) { return std::string(info.param.name); });

}  // namespace
