#include "viewer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "wait.h"
#include "xvfb.h"

// Last: it defines None, Window and more as macros and types.
#include <X11/Xlib.h>

std::vector<std::pair<std::string, std::string>> QuietEnv(const TempDir& dir) {
  const std::string runtime = dir.path() + "/runtime";
  mkdir(runtime.c_str(), 0700);
  return {{"XDG_RUNTIME_DIR", runtime}};
}

ViewerOptions WithEnv(std::vector<std::pair<std::string, std::string>> env) {
  ViewerOptions options;
  options.env = std::move(env);
  return options;
}

namespace {

const char kObserveLog[] = "observe.log";

// The lines of the file at path that start with prefix (all when it is empty).
std::vector<std::string> LinesOf(const std::string& path, const std::string& prefix) {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(path));
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, prefix.size(), prefix) == 0) lines.push_back(line);
  return lines;
}

// Classic SDL, asked for its X11 driver alone, says "No available video
// device" when the connection fails; with stderr closed a failed
// connection shows only as SDL's start-up failure status.
bool XConnectionFlaked(const ChildProcess& c) {
  const std::string& err = c.err();
  return err.find("Couldn't open X11 display") != std::string::npos ||
         err.find("No available video device") != std::string::npos ||
         err.find("could not connect to display") != std::string::npos || (err.empty() && c.status() == 1);
}

}  // namespace

// dir_ points into ownDir_, so the class must declare ownDir_ before dir_. The texture is copied
// before Start, to be in place when the process begins.
Viewer::Viewer(Texture texture, ViewerOptions options) : ownDir_(std::make_unique<TempDir>()), dir_(ownDir_.get()) {
  if (texture == Texture::Shipped) dir_->Copy(SHIPPED_TEXTURE, "Texture.png");
  Start(options);
}

// The directory is borrowed: the caller keeps it alive for as long as this viewer uses it.
Viewer::Viewer(const TempDir& dir, ViewerOptions options) : dir_(&dir) { Start(options); }

void Viewer::Start(const ViewerOptions& options) {
  using Ready = ViewerOptions::Ready;
  ProcessOptions p;
  p.argv = options.wrapper;
  p.argv.push_back(options.binary.empty() ? std::string(TWISTVIEW_BINARY) : options.binary);
  p.workdir = dir_->path();
  p.setEnv = QuietEnv(*dir_);
  p.setEnv.insert(p.setEnv.end(), options.env.begin(), options.env.end());
  // Ready::Shown reads what the observer saw.
  if (options.observe || options.ready == Ready::Shown) {
    // The observer goes first, before a preload the options name, so that
    // it sees the events that one injects.
    std::string observer = std::string(OBSERVER) + (options.observeAlso.empty() ? "" : " " + options.observeAlso);
    for (auto it = p.setEnv.begin(); it != p.setEnv.end();) {
      if (it->first == "LD_PRELOAD") {
        observer += " " + it->second;
        it = p.setEnv.erase(it);
      } else {
        ++it;
      }
    }
    p.setEnv.push_back(Preload(observer));
    p.setEnv.push_back({"OBSERVE_LOG", dir_->File(kObserveLog)});
  }
  p.unsetEnv = options.unsetEnv;
  p.clearEnv = options.cleanEnv;
  p.closeFds = options.closeFds;
  const bool retry = options.ready != Ready::Ended && options.ready != Ready::Started;
  for (int attempt = 0; attempt < (retry ? 4 : 1); ++attempt) {
    process_ = std::make_unique<ChildProcess>(p);
    ChildProcess& c = *process_;
    switch (options.ready) {
      case Ready::Started:
        started_ = true;
        return;
      case Ready::Ended:
        started_ = c.WaitExit(options.readySeconds);
        if (!started_) why_ = "still running after " + std::to_string(options.readySeconds) + " s";
        return;
      case Ready::SizeLine:
      case Ready::Shown:
        started_ = c.WaitForOutput("QImage loaded", options.readySeconds);
        break;
      case Ready::Tube:
        started_ =
            WaitFor([&] { return !c.Running() || LitShare(ScreenRGB()) > 0.03; }, options.readySeconds) && c.Running();
        break;
    }
    if (started_) {
      // A manager that went down leaves nothing to be shown on.
      if (options.ready == Ready::Shown && WindowManagerEnd().empty()) AwaitShown(*this);
      return;
    }
    if (c.Running()) {
      why_ = "not ready after " + std::to_string(options.readySeconds) + " s; stderr: " + c.err();
      return;
    }
    c.WaitExit(5);
    why_ = "ended with status " + std::to_string(c.status()) + " before it was ready; stderr: " + c.err();
    if (!XConnectionFlaked(c)) return;
  }
}

double LitShare(const std::string& rgb) {
  if (rgb.empty()) return 0.0;
  size_t lit = 0;
  for (size_t i = 0; i + 2 < rgb.size(); i += 3) {
    // The casts keep bytes above 127 from counting as negative. A pixel of 10, 10, 10 sums to 30
    // and is still dark; 11, 10, 10 is lit.
    const int sum = static_cast<unsigned char>(rgb[i]) + static_cast<unsigned char>(rgb[i + 1]) +
                    static_cast<unsigned char>(rgb[i + 2]);
    if (sum > 30) ++lit;
  }
  return static_cast<double>(lit) / (rgb.size() / 3);
}

Picture::Picture(const std::string& rgb) {
  if (rgb.size() != 1024u * 768u * 3u) return;
  size_t lit = 0, blue = 0;
  double sumX = 0, sumY = 0;
  const bool xmonad = WindowManager() == "xmonad";
  for (int y = 0; y < 768; ++y) {
    for (int x = 0; x < 1024; ++x) {
      const unsigned char* p = reinterpret_cast<const unsigned char*>(rgb.data()) + 3 * (y * 1024 + x);
      if (p[0] + p[1] + p[2] <= 30) continue;
      ++lit;
      if (p[2] > p[0] + 20) ++blue;
      sumX += x;
      sumY += y;
      // xmonad's default configuration takes no full-screen request and
      // frames the window it tiles in a one-pixel border of pure red
      // (#ff0000), on the screen's edge: its frame, not the tube.
      const bool frame = xmonad && p[0] == 255 && p[1] == 0 && p[2] == 0;
      if ((x == 0 || y == 0 || x == 1023 || y == 767) && !frame) ++onBorder;
    }
  }
  const auto isLit = [&rgb](int x, int y) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(rgb.data()) + 3 * (y * 1024 + x);
    return p[0] + p[1] + p[2] > 30;
  };
  int left = 1024, right = -1, top = 768, bottom = -1;
  for (int y = 8; y < 760; ++y)
    for (int x = 8; x < 1016; ++x)
      if (isLit(x, y)) {
        left = std::min(left, x);
        right = std::max(right, x);
        top = std::min(top, y);
        bottom = std::max(bottom, y);
      }
  if (right >= 0) {
    int sides[4] = {0, 0, 0, 0};
    for (int y = 8; y < 760; ++y) sides[0] += isLit(left, y), sides[1] += isLit(right, y);
    for (int x = 8; x < 1016; ++x) sides[2] += isLit(x, top), sides[3] += isLit(x, bottom);
    onStraightEdge = *std::max_element(sides, sides + 4);
  }
  litShare = static_cast<double>(lit) / (1024.0 * 768.0);
  blueShare = lit ? static_cast<double>(blue) / lit : 0.0;
  centreX = lit ? sumX / lit : 0.0;
  centreY = lit ? sumY / lit : 0.0;
}

std::string Describe(const Picture& p) {
  return "lit " + std::to_string(p.litShare) + ", blue " + std::to_string(p.blueShare) + ", centre " +
         std::to_string(p.centreX) + ", " + std::to_string(p.centreY) + ", on the border " +
         std::to_string(p.onBorder) + ", on a straight edge " + std::to_string(p.onStraightEdge);
}

std::string WhatIsOff(const Picture& p) {
  std::string off;
  const auto check = [&off](bool holds, const char* what) {
    if (!holds) off += std::string(off.empty() ? "" : "; ") + what;
  };
  check(p.litShare > 0.03, "too little lit (the tube shows 3 % of the screen or more)");
  check(p.litShare < 0.5, "too much lit (the tube shows half the screen at most)");
  // Whole and in the middle: the tube turns about the centre of the view
  // (which itself leaves it off by 5 % at most), and a crop moves the mean
  // of what is left (sdl12-compat's crop without a manager moves it 12 % of
  // the screen). The border may hold a
  // pointer: weston draws one at 0, 0.
  check(std::abs(p.centreX - 512.0) <= 0.08 * 1024, "off the middle across");
  check(std::abs(p.centreY - 384.0) <= 0.08 * 768, "off the middle up or down");
  check(p.onBorder < 40, "lit on the screen's border (cut off)");
  // Cut off inside the screen: a 640 x 480 window that shows the top left
  // of a picture scaled for the whole screen (classic SDL on kwin's
  // Xwayland).
  check(p.onStraightEdge < 120, "cut off along a straight line inside the screen");
  // Lit and textured: the blue tiles show (a tenth to a third of the tube,
  // as it turns; none at all untextured, in the material's red).
  check(p.blueShare > 0.03, "no blue tiles (untextured)");
  return off;
}

std::string WhatIsOffOnTheScreen(const std::string& rgb) {
  std::string off = WhatIsOff(Picture(rgb));
  if (TestMonitors() == 2 && TubeShare(AreaRGB(OtherMonitor())) > 0.001)
    off += std::string(off.empty() ? "" : "; ") + "the tube shows on the other monitor";
  return off;
}

void ExpectWholeTubeInTheMiddle(double seconds) {
  std::string rgb;
  WaitFor(
      [&rgb] {
        rgb = ScreenRGB();
        return WhatIsOffOnTheScreen(rgb).empty();
      },
      seconds);
  EXPECT_EQ(WhatIsOffOnTheScreen(rgb), "") << Describe(Picture(rgb));
}

double TubeShare(const std::string& rgb) {
  if (rgb.empty()) return 1.0;
  size_t tube = 0;
  for (size_t i = 0; i + 2 < rgb.size(); i += 3) {
    const int r = static_cast<unsigned char>(rgb[i]), g = static_cast<unsigned char>(rgb[i + 1]),
              b = static_cast<unsigned char>(rgb[i + 2]);
    if (r > g + 40 && r > b + 20) ++tube;
  }
  return static_cast<double>(tube) / (rgb.size() / 3);
}

double ChangedShare(const std::string& a, const std::string& b) {
  // Pictures that cannot be compared count as wholly changed. Otherwise one differing byte marks
  // its pixel: one such pixel in four gives 0.25.
  if (a.size() != b.size() || a.empty()) return 1.0;
  size_t changed = 0;
  for (size_t i = 0; i + 2 < a.size(); i += 3)
    if (a.compare(i, 3, b, i, 3) != 0) ++changed;
  return static_cast<double>(changed) / (a.size() / 3);
}

// Mutter 48 (Debian 13) draws its frames in windows of another client
// (mutter-x11-frames) that carry the title of the window they frame; a
// frame holds the window it frames, so of the windows found the ones that
// hold another found one are left out.
unsigned long FindWindow(const std::string& title, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  do {
    std::string out;
    // The title is used as a regular expression, anchored so that "twistview" does not match a
    // longer title containing it.
    if (XDo({"search", "--onlyvisible", "--name", "^" + title + "$"}, &out) && !out.empty()) {
      std::vector<unsigned long> found;
      std::istringstream ids(out);
      for (unsigned long id = 0; ids >> id;) found.push_back(id);
      if (found.size() == 1) return found[0];
      std::set<unsigned long> frames;
      if (Display* display = XOpenDisplay(nullptr)) {
        for (const unsigned long id : found) {
          Window w = id, root = 0, parent = 0, *children = nullptr;
          unsigned int count = 0;
          // Climbs from each match to the root and notes every ancestor. If 7 frames 9 and both
          // match, 7 ends up in frames and 9 is returned.
          while (XQueryTree(display, w, &root, &parent, &children, &count) && parent != 0 && parent != root) {
            if (children) XFree(children);
            // Cleared so that a failing next query leaves null here, and the XFree after the loop
            // does not free the same list twice.
            children = nullptr;
            frames.insert(parent);
            w = parent;
          }
          if (children) XFree(children);
        }
        XCloseDisplay(display);
      }
      // Without a display connection frames is empty, and the first match is returned.
      for (const unsigned long id : found)
        if (frames.count(id) == 0) return id;
      return found[0];
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < end);
  return 0;
}

bool WindowGone(const std::string& title, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  do {
    std::string out;
    // A failed search counts as gone, just like an empty result.
    if (!XDo({"search", "--onlyvisible", "--name", "^" + title + "$"}, &out) || out.empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

std::string Cell() {
  const std::string wm = WindowManager();
  return SdlImplementation() + ", " + (wm == "none" ? std::string("no window manager") : wm) +
         (TestMonitors() == 2 ? ", two monitors" : "");
}

std::pair<std::string, std::string> Preload(const std::string& libs) {
  std::string preload = libs;
  // Setting the variable replaces the inherited one, so its libraries are appended; those in libs
  // come first and win the symbol lookup.
  if (const char* more = std::getenv("LD_PRELOAD")) preload += std::string(" ") + more;
  return {"LD_PRELOAD", preload};
}

ViewerOptions Observing(const std::string& also) {
  ViewerOptions options;
  options.observe = true;
  options.observeAlso = also;
  return options;
}

std::vector<std::string> Viewer::Observations(const std::string& prefix) const {
  return LinesOf(dir_->File(kObserveLog), prefix);
}

std::string Viewer::ObservedLog() const { return ReadFile(dir_->File(kObserveLog)); }

Rect WindowRect(unsigned long window) {
  std::string info;
  Rect r;
  // On failure the caller gets Rect's defaults; a label missing from the output gives -1 for its
  // field.
  if (RunCommand({"xwininfo", "-id", std::to_string(window)}, 10, &info) != 0) return r;
  auto field = [&](const std::string& name) {
    const size_t at = info.find(name);
    return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + name.size());
  };
  r.x = field("Absolute upper-left X:");
  r.y = field("Absolute upper-left Y:");
  r.w = field("Width:");
  r.h = field("Height:");
  return r;
}

Rect SettledRect(unsigned long window) {
  Rect r = WindowRect(window);
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const Rect again = WindowRect(window);
    // Two equal readings in a row mean the window has settled. After 20 rounds, about two seconds,
    // the latest reading is returned even if it still moves.
    if (again.x == r.x && again.y == r.y && again.w == r.w && again.h == r.h) break;
    r = again;
  }
  return r;
}

bool PointerAt(int x, int y) {
  std::string out;
  int px = -1, py = -1;
  return XDo({"getmouselocation"}, &out) && std::sscanf(out.c_str(), "x:%d y:%d", &px, &py) == 2 && px == x && py == y;
}

bool ClickAt(int x, int y) {
  // weston (10 and 14) at times puts the X pointer back where it was after
  // a move (its own pointer events): move again until it stays.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Approaches in steps of 3 pixels from 15 up and left: for (100, 50) the pointer goes from
    // (85, 35) to (100, 50).
    for (int step = 5; step >= 0; --step) {
      if (!XDo({"mousemove", std::to_string(x - 3 * step), std::to_string(y - 3 * step)})) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (PointerAt(x, y)) break;
  }
  // Reached after five attempts too, so the click is sent even if the pointer never stayed.
  return XDo({"click", "1"});
}

bool ClickOk(unsigned long box) {
  // A box at (100, 200) of 300 x 120 is clicked at (349, 297). The width test stops a click based
  // on a failed reading.
  const Rect r = SettledRect(box);
  // The box's one button sits in its bottom-right corner.
  return r.w > 0 && ClickAt(r.x + r.w - 51, r.y + r.h - 23);
}

bool ManagerTakesRequests() {
  const std::string wm = WindowManager();
  return wm != "none" && wm != "weston" && wm != "xmonad";
}

unsigned long ViewerWindow(double seconds) { return FindWindow("twistview", seconds); }

bool RequestClose(unsigned long window) {
  // Success means only that the request was sent; WindowGone tells whether the window went.
  if (ManagerTakesRequests()) return RunCommand({"wmctrl", "-i", "-c", std::to_string(window)}, 10) == 0;
  return RunCommand({WM_DELETE, std::to_string(window)}, 10) == 0;
}

bool WaitForFocus(unsigned long window, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  do {
    std::string out;
    if (XDo({"getwindowfocus"}, &out) && std::strtoul(out.c_str(), nullptr, 10) == window) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

bool WaitForTube(double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    // Sleeps before the first look, so with seconds at 0 the screen is never examined.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    if (LitShare(ScreenRGB()) > 0.03) return true;
  }
  return false;
}

// Weston 14 (Debian 13) at times never shows a window that an X client has
// mapped: the X server has it viewable, the screen has nothing of it, and
// it gets no keyboard (CHANGELOG.md). The harness then has the window
// mapped again, which weston shows, and says so: what is tested is the
// viewer, not that. The viewer's own re-map (RegainKeyboardFocus) serves
// only its window after a box; this one serves its window at start-up and
// the box's window, which are the toolkit's and weston's to show.
bool WestonLeftUnshown(unsigned long window, const Rect& r) {
  if (WindowManager() != "weston" || r.w <= 0 || r.h <= 0) return false;
  const std::string rgb = ScreenRGB();
  if (rgb.empty()) return false;
  size_t lit = 0, all = 0;
  for (int y = std::max(r.y, 0); y < std::min(r.y + r.h, 768); ++y)
    for (int x = std::max(r.x, 0); x < std::min(r.x + r.w, 1024); ++x, ++all) {
      const size_t i = (static_cast<size_t>(y) * 1024 + static_cast<size_t>(x)) * 3;
      if (static_cast<unsigned char>(rgb[i]) + static_cast<unsigned char>(rgb[i + 1]) +
              static_cast<unsigned char>(rgb[i + 2]) >
          30)
        ++lit;
    }
  if (all == 0 || lit * 100 > all) return false;
  std::fprintf(stderr, "weston left window %lu unshown (%zu of %zu lit): mapping it again\n", window, lit, all);
  const std::string id = std::to_string(window);
  return XDo({"windowunmap", "--sync", id}) && XDo({"windowmap", "--sync", id});
}

// Whether some client holds the pointer: a grab of ours is refused. (The
// pointer only: a keyboard grab would move the focus under the viewer.)
bool PointerHeld() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  const int result = XGrabPointer(display, DefaultRootWindow(display), False, ButtonPressMask, GrabModeAsync,
                                  GrabModeAsync, 0, 0, CurrentTime);
  if (result == GrabSuccess) XUngrabPointer(display, CurrentTime);
  XCloseDisplay(display);
  return result == AlreadyGrabbed;
}

namespace {

// Whether the observer in log saw the viewer gain the keyboard.
bool GainedInputFocus(const std::string& log) {
  const std::string gained = "event SDL_ACTIVEEVENT gained SDL_APPINPUTFOCUS";
  const std::vector<std::string> focus = LinesOf(log, gained);
  return std::find(focus.begin(), focus.end(), gained) != focus.end();
}

// Whether the full-screen viewer shows and takes keys: its frames light the
// screen, and it holds the keyboard. Classic SDL 1.2 takes it (and the
// pointer) by a grab as it goes full screen, and no focus event comes;
// sdl12-compat has it from the desktop, as the observer in log saw.
bool ShownAndTakingKeys(const std::string& log) {
  if (OnSdl12Compat() ? !GainedInputFocus(log) : !PointerHeld()) return false;
  return LitShare(ScreenRGB()) >= 0.01;
}

}  // namespace

// Waits until the full-screen viewer shows and takes keys, and has it
// mapped again where weston left it unshown. A viewer that has the
// keyboard is shown, only late: a busy weston takes a while to draw it, and
// mapping it again would lose it the keyboard. (Classic SDL's full-screen
// window is one that no manager handles, override-redirect: under weston it
// often shows only after several seconds, and this waits for it.) The
// tests then check what they are about; this only keeps them from acting
// before the viewer can answer.
void AwaitShown(const Viewer& viewer) {
  const std::string log = viewer.dir().File(kObserveLog);
  if (WaitFor([&] { return ShownAndTakingKeys(log); }, 10)) return;
  if (!OnSdl12Compat() || GainedInputFocus(log)) return;
  if (WestonLeftUnshown(ViewerWindow(5), Rect{0, 0, 1024, 768})) WaitFor([&] { return ShownAndTakingKeys(log); }, 10);
}
