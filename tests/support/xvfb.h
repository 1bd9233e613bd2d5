#pragma once

#include <string>
#include <utility>
#include <vector>

#include "process.h"

// A server of this test program's own, ended (and reaped) with the object.
// What a client needs to reach it is empty when it did not come up.
class OwnServer {
 public:
  OwnServer(const OwnServer&) = delete;
  OwnServer& operator=(const OwnServer&) = delete;
  bool ok() const { return !reach_.empty(); }

 protected:
  OwnServer() = default;
  ~OwnServer();
  pid_t pid_ = -1;
  std::string reach_;
};

// An X server of this test program's own (Xvfb, 1024 x 768 x 24, no TCP);
// DISPLAY points at it while it lives. With TWISTVIEW_TEST_MONITORS=2 its
// screen is 2048 x 768, split into two 1024 x 768 RandR monitors side by
// side (xrandr --setmonitor), as one graphics output driving two screens
// shows to X: the left one holds the output, the right one is the primary.
// Xinerama reports the two as heads; SDL 2, which counts outputs, sees one
// display of 2048 x 768.
//
// It runs with -noreset: an X server that resets when its last client
// leaves refuses connections while it does ("Couldn't open X11 display"),
// and a test's clients come and go in quick succession (SDL opens two
// connections in a row at start-up, xdotool one per call).
//
// With TWISTVIEW_TEST_SERVER=xorg-dummy it is Xorg with the dummy driver
// instead, and two monitors are two RandR outputs (DUMMY0 and, right of
// it and primary, DUMMY1), each with its CRTC, as two screens plugged in:
// SDL 2 sees two displays.
class Xvfb : public OwnServer {
 public:
  Xvfb();
  ~Xvfb();
  const std::string& display() const { return reach_; }

 private:
  std::string dir_;  // Xorg's configuration and log
};

// Whether the desktop's X server is Xorg's dummy (TWISTVIEW_TEST_SERVER).
bool OnXorgDummy();

// A D-Bus session bus of this test program's own (dbus-daemon --session);
// DBUS_SESSION_BUS_ADDRESS points at it while it lives. Without one, a
// viewer on sdl12-compat has SDL 2 autolaunch a bus through dbus-launch
// where that is installed (leaving it running past the test), and where it
// is not, libdbus loses the block it read the failure into: the tests
// would depend on the machine's session.
class SessionBus : public OwnServer {
 public:
  SessionBus();
  ~SessionBus();
  const std::string& address() const { return reach_; }
};

// The process id of the living SessionBus, -1 when there is none.
pid_t SessionBusPid();

// The desktop a window test runs on: an Xvfb and a session bus of its own,
// and the window manager that TWISTVIEW_TEST_WM names:
//   "none" (or unset)  nothing else
//   "openbox"          openbox on the Xvfb
//   "mutter"           GNOME's manager (mutter --x11), with a session bus
//   "kwin"             KDE's (kwin_x11), with a session bus
//   "xfwm4"            Xfce's, its compositor off
//   "xfwm4-composited" Xfce's, its compositor on
//   "i3"               i3, with its defaults and no bar
//   "icewm"            IceWM, with its task bar
//   "xmonad"           xmonad (tiling), its default configuration, no EWMH
//   "fluxbox"          fluxbox, its first-run configuration
//   "gnome-wayland"    mutter as a Wayland compositor, headless, with one
//                      1024 x 768 virtual monitor; the clients use its
//                      Xwayland, and the screen is put together from
//                      Xwayland's windows
//   "kwin-wayland"     KDE's kwin_wayland drawing into the Xvfb, with
//                      Xwayland; the clients use its Xwayland
//   "weston"           weston drawing into the Xvfb, with Xwayland; the
//                      clients (the viewer, xdotool) then use Xwayland
//   "gnome-session"    a GNOME session on Wayland: mutter headless with one
//   "kde-session"      1024 x 768 virtual monitor, or kwin_wayland --virtual,
//                      each with its Xwayland; the clients get what such a
//                      session gives them (WAYLAND_DISPLAY and DISPLAY,
//                      XDG_SESSION_TYPE, XDG_CURRENT_DESKTOP) and take
//                      Wayland where they can; keys go through the
//                      compositor's remote input (remote_keys)
// DISPLAY points at the clients' display; screenshots come from the Xvfb,
// which shows what the manager composed (under gnome-wayland, from
// Xwayland's windows; in the session cells, from the compositor).
class TestDesktop {
 public:
  TestDesktop();
  ~TestDesktop();
  TestDesktop(const TestDesktop&) = delete;
  TestDesktop& operator=(const TestDesktop&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // How the manager ended while it was being started, if it did ("openbox
  // ended by signal 11 (Segmentation fault)"); empty otherwise.
  const std::string& managerEnd() const { return managerEnd_; }

 private:
  // Starts the manager (with env added to its environment) and waits until
  // the root has each of ready and a new window gets its WM_STATE from it.
  void StartManager(const std::vector<std::string>& argv,
                    const std::vector<std::string>& ready = {"_NET_SUPPORTING_WM_CHECK"},
                    const std::vector<std::pair<std::string, std::string>>& env = {});
  void StartWeston();
  void StartShortcutDaemon();
  void StartMutterWayland();
  void StartWaylandSession(const std::string& wm);
  void StartPipeWire(const std::string& runtime);
  void StartKwinWayland();

  Xvfb xvfb_;
  SessionBus bus_;
  std::string dir_;
  pid_t manager_ = -1;
  pid_t shortcuts_ = -1;    // kglobalacceld, for kwin
  pid_t pipewire_ = -1;     // PipeWire and its session manager, for mutter's
  pid_t wireplumber_ = -1;  // screen casts
  std::string error_;
  std::string managerEnd_;
};

// A rectangle of the X screen, in the root window's coordinates.
struct ScreenArea {
  int x = 0, y = 0, w = 0, h = 0;
};
// 1, or 2 where TWISTVIEW_TEST_MONITORS says so: the monitors of the Xvfb.
int TestMonitors();
// Where the viewer's full screen belongs: the whole 1024 x 768 screen, or
// with two monitors the primary one (1024, 0, 1024 x 768).
ScreenArea ViewerMonitor();
// The rest of the screen with two monitors (0, 0, 1024 x 768); empty with one.
ScreenArea OtherMonitor();

// "none", "openbox", "mutter", "kwin", "xfwm4", "xfwm4-composited", "i3",
// "icewm", "xmonad", "fluxbox", "gnome-wayland", "kwin-wayland" or "weston": the manager
// the tests run under.
std::string WindowManager();
// How the living TestDesktop's window manager ended, if it has ended
// while the tests ran ("weston ended by signal 11 (Segmentation fault)");
// empty while it runs, and with no manager.
std::string WindowManagerEnd();
// Whether client (a command line) run on a fresh desktop of its own, under
// a fresh window manager of the kind the tests run under, makes that
// manager end by a signal. DISPLAY and the rest are back as they were
// afterwards.
bool CrashesAFreshManager(const std::vector<std::string>& client);
// What weston or the compositor of a Wayland session ("gnome-session",
// "kde-session") has written to its log so far; empty for the others.
std::string WindowManagerLog();
// The window manager's program and the first line of what it says of its
// version ("weston 14.0.2"); "none" with no manager.
std::string WindowManagerVersion();
// Both retry a connection that fails, a few times: with -noreset only a
// real fault makes one fail, and that fault then shows in every try.
// xdotool with the given arguments; true when it succeeded, its stdout in out.
bool XDo(const std::vector<std::string>& args, std::string* out = nullptr);
// Keys typed on the keyboard the manager reads, its shortcuts first
// (xdotool key's arguments, "alt+Tab"): xdotool on DISPLAY, but under
// kwin-wayland on the Xvfb kwin draws into, as a user types into a
// nested kwin. Xwayland 24.1 keeps XTEST's keys to its X clients under a
// kwin that gives it no EIS to feed them through (kwin 6.3 and earlier),
// and the shortcuts never see them.
bool ManagerKeys(const std::string& keys);
// What the viewer's monitor shows (ViewerMonitor: the screen, with one) as
// raw RGB bytes, 3 per pixel, rows top to bottom.
std::string ScreenRGB();
// The same of area (with two monitors, OtherMonitor: the one the viewer
// must leave alone).
std::string AreaRGB(const ScreenArea& area);
// A rootless Xwayland's windows on screen (a display name), put together
// as ScreenRGB's bytes: mapped windows show whether the compositor shows
// them or not.
std::string WindowsRGB(const std::string& screen);
// What mutter's monitor shows, as ScreenRGB's bytes, recorded through its
// ScreenCast interface (PipeWire) in the gnome-wayland cell; empty where
// that cannot be had (no PipeWire, no other cell).
std::string MutterScreenRGB();
// What the compositor of a Wayland session ("gnome-session",
// "kde-session") shows, as ScreenRGB's bytes (ScreenRGB there): mutter's
// monitor through its ScreenCast, kwin's screen through its ScreenShot2
// interface. Empty where it cannot be had, with why in *why.
std::string SessionScreenRGB(std::string* why = nullptr);
