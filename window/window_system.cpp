#include "window_system.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xinerama.h>
#include <X11/extensions/Xrandr.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "SDL.h"
#include "SDL_syswm.h"
#include "keyboard_follow.h"
#include "keyboard_regain.h"
#include "open_watch.h"

namespace {

// The X connection and window SDL draws into, held with SDL's lock for as
// long as the object lives; empty when SDL is not on X.
class XWindow {
 public:
  XWindow() {
    SDL_VERSION(&info_.version);
    if (SDL_GetWMInfo(&info_) <= 0 || info_.subsystem != SDL_SYSWM_X11 || info_.info.x11.display == nullptr ||
        info_.info.x11.window == 0)
      return;
    ok_ = true;
    if (info_.info.x11.lock_func) info_.info.x11.lock_func();
  }
  ~XWindow() {
    if (ok_ && info_.info.x11.unlock_func) info_.info.x11.unlock_func();
  }
  XWindow(const XWindow&) = delete;
  XWindow& operator=(const XWindow&) = delete;

  bool ok() const { return ok_; }
  Display* display() const { return info_.info.x11.display; }
  Window window() const { return info_.info.x11.window; }
  // Classic SDL 1.2 draws into window() inside a managed window of its own,
  // and in full screen inside an unmanaged one; sdl12-compat has one.
  Window managedWindow() const { return info_.info.x11.wmwindow != 0 ? info_.info.x11.wmwindow : window(); }

 private:
  SDL_SysWMinfo info_{};
  bool ok_ = false;
};

// The type, format, length and first item of a window's property (None as
// its type when the window has no such property of that type).
struct Property {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  long first = 0;  // a 32-bit item, as Xlib hands it back: a long
};

Property ReadProperty(Display* display, Window window, Atom name, Atom type) {
  Property p;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, name, 0, 1, False, type, &p.type, &p.format, &p.count, &after, &data) !=
      Success)
    p = Property();
  else if (data != nullptr && p.format == 32 && p.count >= 1)
    p.first = reinterpret_cast<long*>(data)[0];
  if (data) XFree(data);
  return p;
}

// A window manager announces itself on the root window (EWMH).
bool WindowManagerRunning(Display* display) {
  const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", True);
  if (check == None) return false;
  const Property p = ReadProperty(display, DefaultRootWindow(display), check, XA_WINDOW);
  return p.type == XA_WINDOW && p.count == 1;
}

// The viewer's window and the windows around it up to the top level:
// managers focus and frame the client window they manage, SDL may draw in
// a child of it.
std::vector<Window> Ancestry(Display* display, Window window) {
  std::vector<Window> chain;
  for (;;) {
    chain.push_back(window);
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &count)) break;
    if (children) XFree(children);
    if (parent == root || parent == 0) break;
    window = parent;
  }
  return chain;
}

// A managed window's WM_STATE (1 normal, 3 iconic), 0 once the manager has
// let it go (withdrawn, or the property deleted).
long ManagedState(Display* display, Window window, Atom wmState) {
  const Property p = ReadProperty(display, window, wmState, wmState);
  return p.type == wmState && p.format == 32 && p.count == 1 ? p.first : 0;
}

bool HasProperty(Display* display, Window window, Atom property) {
  return ReadProperty(display, window, property, AnyPropertyType).type != None;
}

Bool IsCloseRequest(Display* display, XEvent* e, XPointer) {
  return e->type == ClientMessage && e->xclient.format == 32 &&
         e->xclient.message_type == XInternAtom(display, "WM_PROTOCOLS", True) &&
         static_cast<Atom>(e->xclient.data.l[0]) == XInternAtom(display, "WM_DELETE_WINDOW", True);
}

// The managed window among ours (the one the manager marked with
// WM_STATE), or the top-level one when none is marked.
Window ClientWindow(Display* display, Window window) {
  const std::vector<Window> ours = Ancestry(display, window);
  const Atom wmState = XInternAtom(display, "WM_STATE", True);
  if (wmState != None)
    for (const Window w : ours)
      if (HasProperty(display, w, wmState)) return w;
  return ours.back();
}

// Whether the keyboard is with one of the viewer's windows.
bool HasKeyboard(const XWindow& x) {
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(x.display(), &focus, &revert);
  for (const Window start : {x.window(), x.managedWindow()}) {
    const std::vector<Window> ours = Ancestry(x.display(), start);
    if (std::find(ours.begin(), ours.end(), focus) != ours.end()) return true;
  }
  return false;
}

// Whether window belongs to an application's window: it, one of its
// ancestors, or within its top-level window (a manager's frame) a window
// the manager marked with WM_STATE. A manager's own windows (the one
// openbox gives the keyboard to on an empty workspace, a panel's) have
// none. Where no manager ever marked a window, every window counts.
bool InAClient(Display* display, Window window) {
  const Atom wmState = XInternAtom(display, "WM_STATE", True);
  if (wmState == None) return true;
  const std::vector<Window> chain = Ancestry(display, window);
  for (const Window w : chain)
    if (HasProperty(display, w, wmState)) return true;
  // Down from the top-level window, as far as a frame holds its client.
  std::vector<Window> level = {chain.back()};
  for (int depth = 0; depth < 3 && !level.empty(); ++depth) {
    std::vector<Window> next;
    for (const Window w : level) {
      Window root = 0, parent = 0, *children = nullptr;
      unsigned int count = 0;
      if (!XQueryTree(display, w, &root, &parent, &children, &count)) continue;
      for (unsigned int i = 0; i < count; ++i) {
        if (HasProperty(display, children[i], wmState)) {
          XFree(children);
          return true;
        }
        next.push_back(children[i]);
      }
      if (children) XFree(children);
    }
    level = std::move(next);
  }
  return false;
}

// Whether another window has the keyboard: not one of the viewer's, and
// not no one (weston 10 and 14 can leave X clients with none, and classic
// SDL 1.2 then still has the keys through its grab).
bool KeyboardElsewhere(const XWindow& x) {
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(x.display(), &focus, &revert);
  if (focus == None || focus == PointerRoot || focus == DefaultRootWindow(x.display())) return false;
  return !HasKeyboard(x);
}

// A 32-bit CARDINAL property's first item, or -1 without one.
long Cardinal(Display* display, Window window, const char* name) {
  const Atom atom = XInternAtom(display, name, True);
  if (atom == None) return -1;
  const Property p = ReadProperty(display, window, atom, XA_CARDINAL);
  return p.type == XA_CARDINAL && p.format == 32 && p.count >= 1 ? p.first : -1;
}

// Whether the manager shows the client window on the screen now: it is not
// iconic (minimized) and sits on the current workspace, or on all of them.
bool ShownByManager(Display* display, Window client) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(display, client, &a) || a.map_state != IsViewable) return false;
  const Atom wmState = XInternAtom(display, "WM_STATE", True);
  if (wmState != None && ManagedState(display, client, wmState) != NormalState) return false;
  const long desktop = Cardinal(display, client, "_NET_WM_DESKTOP");
  const long current = Cardinal(display, DefaultRootWindow(display), "_NET_CURRENT_DESKTOP");
  return desktop < 0 || current < 0 || desktop == current || desktop == 0xFFFFFFFFL;
}

// A rectangle of the X screen, in the root window's coordinates.
struct Area {
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Area& o) const { return x == o.x && y == o.y && w == o.w && h == o.h; }
};

// The screen's monitors, the one full screen goes on first: RandR 1.5's
// (a monitor made with xrandr --setmonitor need not be a CRTC, and SDL 2
// counts CRTC outputs only), else Xinerama's heads. The primary one comes
// first: managers place new windows there (openbox by default), and desktops
// their panel; the pointer's place at start-up is happenstance for a program
// started from a terminal or a key. Empty when X names no monitors.
std::vector<Area> Monitors(Display* display) {
  std::vector<Area> found;
  int event = 0, error = 0, major = 0, minor = 0;
  if (XRRQueryExtension(display, &event, &error) && XRRQueryVersion(display, &major, &minor) &&
      (major > 1 || (major == 1 && minor >= 5))) {
    int count = 0;
    if (XRRMonitorInfo* m = XRRGetMonitors(display, DefaultRootWindow(display), True, &count)) {
      for (int i = 0; i < count; ++i) {
        const Area a{m[i].x, m[i].y, m[i].width, m[i].height};
        if (m[i].primary)
          found.insert(found.begin(), a);
        else
          found.push_back(a);
      }
      XRRFreeMonitors(m);
    }
  }
  if (found.empty() && XineramaQueryExtension(display, &event, &error) && XineramaIsActive(display)) {
    int count = 0;
    if (XineramaScreenInfo* heads = XineramaQueryScreens(display, &count)) {
      for (int i = 0; i < count; ++i)
        found.push_back(Area{heads[i].x_org, heads[i].y_org, heads[i].width, heads[i].height});
      XFree(heads);
    }
  }
  return found;
}

// Where the full-screen window goes: the first of two or more monitors,
// else the whole screen.
Area FullScreenArea(Display* display) {
  const std::vector<Area> monitors = Monitors(display);
  if (monitors.size() >= 2) return monitors.front();
  const Screen* screen = DefaultScreenOfDisplay(display);
  return Area{0, 0, WidthOfScreen(screen), HeightOfScreen(screen)};
}

// Whether the viewer's screen has two monitors or more.
bool SeveralMonitors() {
  const XWindow x;
  return x.ok() && Monitors(x.display()).size() >= 2;
}

// Takes the resize reports of width x height off SDL's queue once SDL has
// read what the X server sent; reports of other sizes stay.
void DropResizeReports(int width, int height) {
  // sdl12-compat over SDL 3 turns the window's new size into SDL_VIDEORESIZE
  // (SDL 2 takes its full-screen window to have the screen's size already
  // and reports nothing): it is in SDL's queue once SDL has read X's.
  SDL_PumpEvents();
  SDL_Event resizes[64];
  const int n = SDL_PeepEvents(resizes, 64, SDL_GETEVENT, SDL_VIDEORESIZEMASK);
  for (int i = 0; i < n; ++i)
    if (resizes[i].resize.w != width || resizes[i].resize.h != height) SDL_PushEvent(&resizes[i]);
}

}  // namespace

void DropWindowedSizeReports() {
  // Classic SDL 1.2.15 reports no size for the window it left, and reading
  // X's queue now would hand it the box's focus changes, which it answers
  // by leaving full screen on its own (under xmonad, after a click on OK).
  if (IsClassicSdl()) return;
  // What the X server sent while the box was up is read first.
  SDL_PumpEvents();
  SDL_Event resizes[64];
  while (SDL_PeepEvents(resizes, 64, SDL_GETEVENT, SDL_VIDEORESIZEMASK) > 0) {
  }
}

void KeepCloseRequests() {
  const XWindow x;
  if (!x.ok()) return;
  XSync(x.display(), False);  // whatever the server sent by now is in the queue
  bool requested = false;
  XEvent e;
  while (XCheckIfEvent(x.display(), &e, IsCloseRequest, nullptr)) requested = true;
  if (!requested) return;
  SDL_Event quit{};
  quit.type = SDL_QUIT;
  SDL_PushEvent(&quit);
}

unsigned long ViewerClientWindow() {
  const XWindow x;
  return x.ok() ? ClientWindow(x.display(), x.window()) : 0;
}

bool ViewerHasKeyboard() {
  const XWindow x;
  return x.ok() && HasKeyboard(x);
}

bool IsAboveViewer(unsigned long window) {
  const XWindow x;
  if (!x.ok() || window == 0) return false;
  const Window own = Ancestry(x.display(), window).back();
  const Window viewer = Ancestry(x.display(), x.managedWindow()).back();
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(x.display(), DefaultRootWindow(x.display()), &root, &parent, &children, &count)) return false;
  // Bottom to top.
  int ownAt = -1, viewerAt = -1;
  for (unsigned int i = 0; i < count; ++i) {
    if (children[i] == own) ownAt = static_cast<int>(i);
    if (children[i] == viewer) viewerAt = static_cast<int>(i);
  }
  if (children) XFree(children);
  return ownAt >= 0 && viewerAt >= 0 && ownAt > viewerAt;
}

namespace {

// Back in full screen with no manager on two monitors or more, sdl12-compat
// takes its window to have the size of SDL 2's display, which spans every
// monitor that shares an output, and draws for that: nothing tells it
// otherwise. SDL is to see the window at the mode's size before it goes to
// the monitor's (FitFullScreenWindow). SDL 2.32 (Debian 13) does not see
// the two sizes when both wait in its queue, nor with the window's leaving
// of full screen for the box still unread there (SDL reads nothing while
// the box is up), and goes on drawing for both monitors. So what is queued
// is read first, then the window goes to the mode's size, which is read
// too. True when it did.
bool ShowModeSizeFirst(const SDL_Surface* screen) {
  {
    const XWindow x;
    if (!x.ok() || IsClassicSdl() || WindowManagerRunning(x.display()) || Monitors(x.display()).size() < 2)
      return false;
    XWindowAttributes a;
    if (!XGetWindowAttributes(x.display(), Ancestry(x.display(), x.window()).back(), &a) || a.override_redirect)
      return false;
  }
  SDL_PumpEvents();
  {
    const XWindow x;
    if (!x.ok()) return false;
    const Window top = Ancestry(x.display(), x.window()).back();
    XWindowAttributes a;
    if (!XGetWindowAttributes(x.display(), top, &a)) return false;
    if (a.width != screen->w || a.height != screen->h) {
      XResizeWindow(x.display(), top, static_cast<unsigned>(screen->w), static_cast<unsigned>(screen->h));
      XSync(x.display(), False);
    }
  }
  SDL_PumpEvents();
  return true;
}

}  // namespace

void FitFullScreenWindow() {
  const SDL_Surface* screen = SDL_GetVideoSurface();
  if (screen == nullptr || (screen->flags & SDL_FULLSCREEN) == 0) return;
  // A report of the mode's size is no resize to the viewer.
  const bool detour = ShowModeSizeFirst(screen);
  int w = 0, h = 0;
  {
    const XWindow x;
    if (!x.ok() || WindowManagerRunning(x.display())) return;
    const Window top = Ancestry(x.display(), x.window()).back();
    XWindowAttributes a;
    if (!XGetWindowAttributes(x.display(), top, &a) || a.override_redirect) return;
    const Area area = FullScreenArea(x.display());
    w = area.w;
    h = area.h;
    if (Area{a.x, a.y, a.width, a.height} == area && !detour) return;
    XMoveResizeWindow(x.display(), top, area.x, area.y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    // With no manager the server resizes the window at once: after the
    // round trip its configure event is in the queue that SDL reads.
    XSync(x.display(), False);
  }
  DropResizeReports(w, h);
}

void CentreOnFullScreenMonitor() {
  const SDL_Surface* screen = SDL_GetVideoSurface();
  if (screen == nullptr || (screen->flags & SDL_FULLSCREEN) != 0) return;
  const XWindow x;
  if (!x.ok() || !WindowManagerRunning(x.display())) return;
  const std::vector<Area> monitors = Monitors(x.display());
  const Window client = ClientWindow(x.display(), x.managedWindow());
  XWindowAttributes a;
  if (monitors.size() < 2 || !XGetWindowAttributes(x.display(), client, &a)) return;
  const Area& m = monitors.front();
  XMoveWindow(x.display(), client, m.x + (m.w - a.width) / 2, m.y + (m.h - a.height) / 2);
  XSync(x.display(), False);
}

void ReturnToFullScreen() {
  SDL_Surface* screen = SDL_GetVideoSurface();
  if (screen == nullptr || (screen->flags & SDL_FULLSCREEN) != 0) return;
  // A manager makes a window full screen on the monitor it is on, and the
  // window out of full screen is where the manager placed it (on the seam,
  // as likely as not). Classic SDL 1.2 places its full-screen window itself
  // (on the head ChooseClassicFullScreenHead named).
  if (!IsClassicSdl()) CentreOnFullScreenMonitor();
  SDL_WM_ToggleFullScreen(screen);
  FitFullScreenWindow();
}

namespace {

// Whether the manager says it supports hint (in _NET_SUPPORTED).
bool ManagerSupports(Display* display, const char* hint) {
  const Atom supported = XInternAtom(display, "_NET_SUPPORTED", True), wanted = XInternAtom(display, hint, True);
  if (supported == None || wanted == None) return false;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  bool found = false;
  if (XGetWindowProperty(display, DefaultRootWindow(display), supported, 0, 1024, False, XA_ATOM, &type, &format,
                         &count, &after, &data) == Success &&
      type == XA_ATOM && format == 32)
    for (unsigned long i = 0; i < count && !found; ++i) found = reinterpret_cast<Atom*>(data)[i] == wanted;
  if (data) XFree(data);
  return found;
}

// Asks the manager to make the full-screen client cover just the monitor
// it belongs on (EWMH 1.5 _NET_WM_FULLSCREEN_MONITORS, by Xinerama's number
// of the monitor), where it supports that (xfwm4 4.18 does, and keeps it
// for every later full screen; openbox 3.6 does not). False where not.
bool AskForFullScreenMonitor(Display* display, Window client) {
  const std::vector<Area> monitors = Monitors(display);
  int event = 0, error = 0, count = 0;
  if (monitors.size() < 2 || !ManagerSupports(display, "_NET_WM_FULLSCREEN_MONITORS") ||
      !XineramaQueryExtension(display, &event, &error) || !XineramaIsActive(display))
    return false;
  long head = -1;
  if (XineramaScreenInfo* heads = XineramaQueryScreens(display, &count)) {
    for (int i = 0; i < count && head < 0; ++i)
      if (Area{heads[i].x_org, heads[i].y_org, heads[i].width, heads[i].height} == monitors.front()) head = i;
    XFree(heads);
  }
  if (head < 0) return false;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = client;
  e.xclient.message_type = XInternAtom(display, "_NET_WM_FULLSCREEN_MONITORS", False);
  e.xclient.format = 32;
  for (int i = 0; i < 4; ++i) e.xclient.data.l[i] = head;  // top, bottom, left, right
  e.xclient.data.l[4] = 1;                                 // from an application
  XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XSync(display, False);
  return true;
}

}  // namespace

void PlaceOnFullScreenMonitor() {
  SDL_Surface* screen = SDL_GetVideoSurface();
  if (screen == nullptr || (screen->flags & SDL_FULLSCREEN) == 0 || IsClassicSdl()) return;
  {
    const XWindow x;
    if (!x.ok() || !WindowManagerRunning(x.display())) return;
    if (AskForFullScreenMonitor(x.display(), ClientWindow(x.display(), x.managedWindow()))) return;
  }
  // Elsewhere, a manager makes the window full screen on the monitor it
  // is on, or on its primary (openbox 3.6): until it covers one, for a
  // second at most, then to the one it belongs on if it is elsewhere.
  bool elsewhere = false;
  for (int waited = 0; waited < 1000; waited += 20) {
    {
      const XWindow x;
      if (!x.ok() || !WindowManagerRunning(x.display())) return;
      const std::vector<Area> monitors = Monitors(x.display());
      if (monitors.size() < 2) return;
      const Window client = ClientWindow(x.display(), x.managedWindow());
      XWindowAttributes a;
      int left = 0, top = 0;
      Window child = 0;
      if (XGetWindowAttributes(x.display(), client, &a) && a.map_state == IsViewable &&
          XTranslateCoordinates(x.display(), client, a.root, 0, 0, &left, &top, &child)) {
        const Area at{left, top, a.width, a.height};
        if (at == monitors.front()) return;
        elsewhere = std::find(monitors.begin(), monitors.end(), at) != monitors.end();
      }
    }
    if (elsewhere) break;
    SDL_Delay(20);
  }
  if (!elsewhere || SDL_WM_ToggleFullScreen(screen) == 0) return;
  ReturnToFullScreen();
}

bool FullScreenMonitor(int* x, int* y, int* w, int* h) {
  const XWindow window;
  if (!window.ok()) return false;
  const std::vector<Area> monitors = Monitors(window.display());
  if (monitors.size() < 2) return false;
  *x = monitors.front().x;
  *y = monitors.front().y;
  *w = monitors.front().w;
  *h = monitors.front().h;
  return true;
}

void ReleaseHeldPointer() {
  const SDL_Surface* screen = SDL_GetVideoSurface();
  if (screen == nullptr || (screen->flags & SDL_FULLSCREEN) == 0) return;
  const XWindow x;
  if (!x.ok()) return;
  XUngrabPointer(x.display(), CurrentTime);
  XSync(x.display(), False);
}

void RegainKeyboardFocus(int firstWait, int budget) {
  const XWindow x;
  if (!x.ok()) return;
  if (!WindowManagerRunning(x.display())) {
    // No one hands the keyboard back when the box goes (it reverts to the
    // root): take it, as clients do where no manager runs. sdl12-compat
    // holds the pointer again only once its window has the keyboard.
    XWindowAttributes a;
    if (XGetWindowAttributes(x.display(), x.window(), &a) && a.map_state == IsViewable)
      XSetInputFocus(x.display(), x.window(), RevertToParent, CurrentTime);
    XSync(x.display(), False);
    return;
  }
  // The manager gives the keyboard back, or (weston's) gives it to no one
  // and keeps X clients from taking it; a newly shown window gets it there,
  // so the client window it manages (the one it marked with WM_STATE) is
  // shown anew.
  class Steps : public KeyboardRegainSteps {
   public:
    explicit Steps(const XWindow& x)
        : x_(x), ours_(Ancestry(x.display(), x.window())), wmState_(XInternAtom(x.display(), "WM_STATE", True)) {
      if (wmState_ != None)
        for (const Window w : ours_)
          if (client_ == None && HasProperty(x.display(), w, wmState_)) client_ = w;
    }
    std::uint32_t Now() override { return SDL_GetTicks(); }
    void Sleep(int milliseconds) override {
      XSync(x_.display(), False);
      SDL_Delay(static_cast<Uint32>(milliseconds));
    }
    bool HasKeyboard() override {
      Window focus = 0;
      int revert = 0;
      XGetInputFocus(x_.display(), &focus, &revert);
      return std::find(ours_.begin(), ours_.end(), focus) != ours_.end();
    }
    bool Withdraw() override {
      if (client_ == None) return false;
      XWithdrawWindow(x_.display(), client_, DefaultScreen(x_.display()));
      return true;
    }
    bool Released() override { return client_ == None || ManagedState(x_.display(), client_, wmState_) == 0; }
    void Show() override {
      if (client_ == None) return;
      XMapWindow(x_.display(), client_);
      XSync(x_.display(), False);
      ours_ = Ancestry(x_.display(), x_.window());  // a new frame, likely
    }

   private:
    const XWindow& x_;
    std::vector<Window> ours_;
    Atom wmState_;
    Window client_ = None;
  };
  Steps steps(x);
  RegainKeyboard(steps, firstWait, budget);
}

namespace {

// Held from one change SDL reports to the next.
KeyboardFollowState followState;

}  // namespace

bool AwayOutOfFullScreen() { return followState.left; }

void FollowKeyboard() {
  SDL_Surface* screen = SDL_GetVideoSurface();
  if (screen == nullptr) return;
  {
    const XWindow x;
    if (!x.ok() || !WindowManagerRunning(x.display())) return;
  }
  // Each step takes SDL's lock for its X requests only, and lets it go
  // before SDL is called.
  class Steps : public KeyboardFollowSteps {
   public:
    explicit Steps(SDL_Surface* screen) : screen_(screen) {}
    void Sleep(int milliseconds) override { SDL_Delay(static_cast<Uint32>(milliseconds)); }
    bool HasKeyboard() override {
      const XWindow x;
      return x.ok() && ::HasKeyboard(x);
    }
    bool KeyboardElsewhere() override {
      const XWindow x;
      return x.ok() && ::KeyboardElsewhere(x);
    }
    bool KeyboardInAClient() override {
      const XWindow x;
      if (!x.ok()) return false;
      Window focus = 0;
      int revert = 0;
      XGetInputFocus(x.display(), &focus, &revert);
      return InAClient(x.display(), focus);
    }
    bool ShownByManager() override {
      const XWindow x;
      return x.ok() && ::ShownByManager(x.display(), ClientWindow(x.display(), x.managedWindow()));
    }
    bool FullScreen() override { return (screen_->flags & SDL_FULLSCREEN) != 0; }
    bool LeftByClassicSdl() override {
      // Classic SDL 1.2 draws in a window of its own inside an unmanaged one
      // in full screen, and moves it back into its managed window when it
      // leaves full screen by itself.
      const XWindow x;
      if (!x.ok() || x.managedWindow() == x.window()) return false;
      const std::vector<Window> chain = Ancestry(x.display(), x.window());
      return std::find(chain.begin(), chain.end(), x.managedWindow()) != chain.end();
    }
    bool DrawsForAStaleSize() override {
      // Full screen on one monitor of several, sdl12-compat (1.2.60, SDL
      // 2.26) draws for the size SDL 2 gives full screen on its display,
      // which spans every monitor that shares an output, and the manager's
      // window of one monitor shows the left part of that.
      return !IsClassicSdl() && SeveralMonitors();
    }
    int Grab() override { return SDL_WM_GrabInput(SDL_GRAB_QUERY); }
    void SetGrab(int mode) override { SDL_WM_GrabInput(static_cast<SDL_GrabMode>(mode)); }
    void ReleaseInput() override { SDL_WM_GrabInput(SDL_GRAB_OFF); }
    bool ToggleFullScreen() override { return SDL_WM_ToggleFullScreen(screen_) != 0; }
    void Iconify() override { SDL_WM_IconifyWindow(); }
    void KeepCloseRequests() override { ::KeepCloseRequests(); }
    void ReturnToFullScreen() override { ::ReturnToFullScreen(); }

   private:
    SDL_Surface* screen_;
  };
  Steps steps(screen);
  FollowKeyboardWith(steps, followState);
}

void GiveKeyboardTo(unsigned long window) {
  const XWindow x;
  if (!x.ok() || window == 0) return;
  XWindowAttributes a;
  if (XGetWindowAttributes(x.display(), window, &a) && a.map_state == IsViewable)
    XSetInputFocus(x.display(), window, RevertToParent, CurrentTime);
  XSync(x.display(), False);
}

bool IsUnseenManagerClose(const SDL_keysym& key) {
  if (key.sym != SDLK_F4 || (key.mod & KMOD_ALT) == 0 || (key.mod & (KMOD_CTRL | KMOD_SHIFT | KMOD_META)) != 0)
    return false;
  const SDL_Surface* screen = SDL_GetVideoSurface();
  if (!IsClassicSdl() || screen == nullptr || (screen->flags & SDL_FULLSCREEN) == 0) return false;
  const XWindow x;
  return x.ok() && WindowManagerRunning(x.display());
}

bool ViewerOnWayland() {
  char driver[32] = "";
  return SDL_VideoDriverName(driver, sizeof driver) != nullptr && SDL_strcmp(driver, "wayland") == 0;
}

std::string ViewerExportHandle() {
  if (!ViewerOnWayland()) return std::string();
  // sdl12-compat (over sdl2-compat) hands out no Wayland window; SDL 3,
  // which they load underneath, keeps the handle among the window's
  // properties. Found only when SDL 3 is already loaded: nothing is loaded
  // for it.
  void* sdl3 = dlopen("libSDL3.so.0", RTLD_LAZY | RTLD_NOLOAD);
  if (sdl3 == nullptr) return std::string();
  using GetWindows = void** (*)(int*);
  using GetProperties = Uint32 (*)(void*);
  using GetString = const char* (*)(Uint32, const char*, const char*);
  using Free = void (*)(void*);
  const auto windows = reinterpret_cast<GetWindows>(dlsym(sdl3, "SDL_GetWindows"));
  const auto properties = reinterpret_cast<GetProperties>(dlsym(sdl3, "SDL_GetWindowProperties"));
  const auto text = reinterpret_cast<GetString>(dlsym(sdl3, "SDL_GetStringProperty"));
  const auto release = reinterpret_cast<Free>(dlsym(sdl3, "SDL_free"));
  std::string handle;
  if (windows != nullptr && properties != nullptr && text != nullptr && release != nullptr) {
    int count = 0;
    void** list = windows(&count);
    // The viewer has one window.
    if (list != nullptr && count == 1)
      if (const char* h = text(properties(list[0]), "SDL.window.wayland.xdg_toplevel_export_handle", nullptr))
        handle = h;
    release(list);
  }
  dlclose(sdl3);
  return handle;
}

bool ToolkitDisplayAvailable(bool toolkitTakesWayland) {
  if (XWindow().ok()) return true;  // the toolkit opens the display SDL is on
  if (toolkitTakesWayland && ViewerOnWayland()) return true;
  // Not on X: a platform the user chose for the toolkit is theirs to judge.
  if (const char* platform = SDL_getenv("QT_QPA_PLATFORM"))
    if (*platform != '\0' && SDL_strncmp(platform, "xcb", 3) != 0) return true;
  if (Display* display = XOpenDisplay(nullptr)) {
    XCloseDisplay(display);
    return true;
  }
  char driver[32] = "";
  SDL_VideoDriverName(driver, sizeof driver);
  SDL_SetError("no display to show the window on (SDL video driver \"%s\")", driver);
  return false;
}

namespace {

// Classic SDL 1.2.15 covers the whole X screen in full screen, across every
// monitor, with its window in the middle of it (on the seam of two), unless
// SDL_VIDEO_FULLSCREEN_DISPLAY names a Xinerama head: then it covers that
// head and centres its window there, each time it goes full screen. It
// reads the variable as SDL starts: the head of the monitor full screen
// goes on is named first, unless the user named one.
void ChooseClassicFullScreenHead() {
  if (!IsClassicSdl() || SDL_getenv("SDL_VIDEO_FULLSCREEN_DISPLAY") != nullptr ||
      SDL_getenv("SDL_VIDEO_FULLSCREEN_HEAD") != nullptr)
    return;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return;  // SDL says why, if it matters
  const std::vector<Area> monitors = Monitors(display);
  int event = 0, error = 0, count = 0;
  XineramaScreenInfo* heads = nullptr;
  if (monitors.size() >= 2 && XineramaQueryExtension(display, &event, &error) && XineramaIsActive(display))
    heads = XineramaQueryScreens(display, &count);
  for (int i = 0; i < count; ++i) {
    if (Area{heads[i].x_org, heads[i].y_org, heads[i].width, heads[i].height} == monitors.front()) {
      setenv("SDL_VIDEO_FULLSCREEN_DISPLAY", std::to_string(heads[i].screen_number).c_str(), 1);
      break;
    }
  }
  if (heads) XFree(heads);
  XCloseDisplay(display);
}

// Whether display is a kwin's Xwayland: its RandR outputs are Xwayland's
// ("XWAYLAND0" on), and the X window manager on it names itself KWin.
bool OnKwinXwayland(Display* display) {
  bool xwayland = false;
  int event = 0, error = 0;
  if (XRRQueryExtension(display, &event, &error)) {
    if (XRRScreenResources* r = XRRGetScreenResourcesCurrent(display, DefaultRootWindow(display))) {
      for (int i = 0; i < r->noutput && !xwayland; ++i)
        if (XRROutputInfo* o = XRRGetOutputInfo(display, r, r->outputs[i])) {
          xwayland = std::string(o->name, static_cast<size_t>(o->nameLen)).rfind("XWAYLAND", 0) == 0;
          XRRFreeOutputInfo(o);
        }
      XRRFreeScreenResources(r);
    }
  }
  if (!xwayland || !WindowManagerRunning(display)) return false;
  const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", True);
  const Window manager = static_cast<Window>(ReadProperty(display, DefaultRootWindow(display), check, XA_WINDOW).first);
  const Atom name = XInternAtom(display, "_NET_WM_NAME", True), utf8 = XInternAtom(display, "UTF8_STRING", True);
  if (name == None || utf8 == None) return false;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // A manager window that has gone answers BadWindow: nothing to ignore
  // here but that, so the default handler is kept out for the call.
  XErrorHandler old = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  const bool read =
      XGetWindowProperty(display, manager, name, 0, 16, False, utf8, &type, &format, &count, &after, &data) == Success;
  XSync(display, False);
  XSetErrorHandler(old);
  const bool kwin =
      read && data != nullptr && format == 8 && std::string(reinterpret_cast<const char*>(data), count) == "KWin";
  if (data) XFree(data);
  return kwin;
}

// Classic SDL 1.2.15 switches to the 640 x 480 mode through VidMode. On
// Xwayland that mode is emulated: Xwayland scales the window to the
// monitor through a viewport, which kwin 5.27 crops to the window's X size,
// so only the top left 640 x 480 of the scaled picture showed. Without the
// switch SDL centres its 640 x 480 window on the screen, black around it,
// and the whole tube shows. A user's own SDL_VIDEO_X11_VIDMODE is kept.
void KeepClassicModeOffKwinXwayland() {
  if (!IsClassicSdl() || SDL_getenv("SDL_VIDEO_X11_VIDMODE") != nullptr) return;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return;
  if (OnKwinXwayland(display)) setenv("SDL_VIDEO_X11_VIDMODE", "0", 1);
  XCloseDisplay(display);
}

// libwayland-client 1.26 prints "error: XDG_RUNTIME_DIR is invalid or not
// set in the environment." on stderr when asked to connect by a socket name
// without XDG_RUNTIME_DIR, and SDL 3.4 (sdl12-compat over sdl2-compat on
// Debian testing) asks first, even where no Wayland display is named
// (sudo, su, a login without a session). No Wayland connection can be made
// there, so X11 is the driver SDL ends up with anyway: it is named, where
// there is an X display and the user named no driver.
void SkipUnreachableWayland() {
  if (IsClassicSdl()) return;
  // The C library's environment, not SDL_getenv: SDL 3 takes a copy of the
  // environment at its first SDL_getenv and never sees a later setenv.
  // SDL 3 reads its own name for the setting too.
  const char* driver = std::getenv("SDL_VIDEODRIVER");
  if (driver == nullptr || *driver == '\0') driver = std::getenv("SDL_VIDEO_DRIVER");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* x = std::getenv("DISPLAY");
  if ((driver != nullptr && *driver != '\0') || (runtime != nullptr && *runtime != '\0') ||
      (wayland != nullptr && wayland[0] == '/') || x == nullptr || *x == '\0')
    return;
  setenv("SDL_VIDEODRIVER", "x11", 1);
}

}  // namespace

bool IsClassicSdl() {
  const SDL_version* v = SDL_Linked_Version();
  return v != nullptr && v->major == 1 && v->minor == 2 && v->patch < 50;
}

int OpenViewerWindow(const char* title, void (*afterSdlInit)(), bool (*quitRequested)(), bool toolkitTakesWayland) {
  // Classic SDL 1.2.15 goes on to its text-terminal drivers when X is not
  // there, and the terminal library (ncurses, under libcaca) ends the
  // process with status 1 and "Error opening terminal: unknown." where TERM
  // is unset or unknown. None of those drivers has OpenGL; on classic SDL
  // only the X11 driver can give this window, so it is the one asked for,
  // unless the user named a driver.
  const char* driver = std::getenv("SDL_VIDEODRIVER");
  if (IsClassicSdl() && (driver == nullptr || *driver == '\0')) setenv("SDL_VIDEODRIVER", "x11", 1);
  // Watched from here on: the head is chosen over an X connection of its
  // own, which a server that never answers holds as it holds SDL's.
  OpenWatch watch(quitRequested);
  ChooseClassicFullScreenHead();
  KeepClassicModeOffKwinXwayland();
  SkipUnreachableWayland();
  if (SDL_Init(SDL_INIT_VIDEO) < 0) {
    std::fprintf(stderr, "Unable to initialize SDL: %s\n", SDL_GetError());
    return 1;
  }
  watch.Stage("Unable to create OpenGL screen", 2);
  if (afterSdlInit != nullptr) afterSdlInit();
  SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 24);
  SDL_WM_SetCaption(title, title);
  if (SDL_SetVideoMode(640, 480, 0, kViewerVideoFlags) == nullptr || !ToolkitDisplayAvailable(toolkitTakesWayland)) {
    std::fprintf(stderr, "Unable to create OpenGL screen: %s\n", SDL_GetError());
    SDL_Quit();
    return 2;
  }
  FitFullScreenWindow();
  PlaceOnFullScreenMonitor();
  return 0;
}
