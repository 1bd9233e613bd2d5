#include "viewer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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

Viewer::Viewer(Texture texture, ViewerOptions options) : ownDir_(std::make_unique<TempDir>()), dir_(ownDir_.get()) {
  if (texture == Texture::Shipped) dir_->Copy(SHIPPED_TEXTURE, "Texture.png");
  Start(options);
}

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
    const int sum = static_cast<unsigned char>(rgb[i]) + static_cast<unsigned char>(rgb[i + 1]) +
                    static_cast<unsigned char>(rgb[i + 2]);
    if (sum > 30) ++lit;
  }
  return static_cast<double>(lit) / (rgb.size() / 3);
}

double ChangedShare(const std::string& a, const std::string& b) {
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
          while (XQueryTree(display, w, &root, &parent, &children, &count) && parent != 0 && parent != root) {
            if (children) XFree(children);
            children = nullptr;
            frames.insert(parent);
            w = parent;
          }
          if (children) XFree(children);
        }
        XCloseDisplay(display);
      }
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
    for (int step = 5; step >= 0; --step) {
      if (!XDo({"mousemove", std::to_string(x - 3 * step), std::to_string(y - 3 * step)})) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (PointerAt(x, y)) break;
  }
  return XDo({"click", "1"});
}

bool ClickOk(unsigned long box) {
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
