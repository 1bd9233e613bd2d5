#include "xvfb.h"

#include <fcntl.h>
#include <glob.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "temp_dir.h"
#include "wait.h"

// Last: it defines None, Window and more as macros and types.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

// The display whose root window shows the screen: the Xvfb, also when the
// clients talk to a compositor's Xwayland.
std::string ScreenDisplay() {
  const char* screen = std::getenv("TWISTVIEW_TEST_SCREEN");
  if (screen != nullptr && *screen != '\0') return screen;
  const char* display = std::getenv("DISPLAY");
  return display != nullptr ? display : "";
}

bool RootHas(const std::string& display, const char* property) {
  std::string out;
  return RunCommand({"xprop", "-display", display, "-root", property}, 5, &out) == 0 &&
         out.find("window id") != std::string::npos;
}

// The child leads a process group of its own, which Stop ends whole (a
// manager may start helpers of its own).
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
            const std::string& log) {
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // a test program killed outright takes its desktop with it
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(out, 2);
    const int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    for (const auto& kv : env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

void Stop(pid_t pid) {
  if (pid <= 0) return;
  kill(-pid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      kill(-pid, SIGKILL);  // what is left of its group
      return;
    }
    Pause(20);
  }
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Starts a server that ends with this test program and hands it a pipe's
// write end: the descriptor's number fills each argument that is empty and
// ends each that ends in "=". Returns its pid, with the first line it
// writes there (within 10 s) in *line, empty if none came. Its standard
// streams go to /dev/null.
pid_t StartServer(std::vector<std::string> argv, std::string* line) {
  int fds[2];
  line->clear();
  if (pipe(fds) != 0) return -1;
  for (std::string& a : argv)
    if (a.empty() || a.back() == '=') a += std::to_string(fds[1]);
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // a test program killed outright takes its servers with it
    close(fds[0]);
    const int devnull = open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd) dup2(devnull, fd);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  pollfd p = {fds[0], POLLIN, 0};
  char c;
  while (poll(&p, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') *line += c;
  close(fds[0]);
  return pid;
}

void StopServer(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

pid_t gSessionBusPid = -1;

// Whether a window mapped on display gets WM_STATE, which a manager sets on
// each window it manages, within seconds. The window goes again either way.
bool ManagesANewWindow(const std::string& name, double seconds) {
  Display* display = XOpenDisplay(name.c_str());
  if (display == nullptr) return false;
  const Atom wmState = XInternAtom(display, "WM_STATE", False);
  const Window probe = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 50, 50, 0, 0, 0);
  XStoreName(display, probe, "twistview-test-probe");
  XMapWindow(display, probe);
  XSync(display, False);
  bool managed = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!managed && std::chrono::steady_clock::now() < end) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    managed = XGetWindowProperty(display, probe, wmState, 0, 2, False, wmState, &type, &format, &count, &after,
                                 &data) == Success &&
              type == wmState && count > 0;
    if (data) XFree(data);
    if (!managed) Pause(20);
  }
  XDestroyWindow(display, probe);
  XCloseDisplay(display);
  return managed;
}

}  // namespace

int TestMonitors() {
  const char* monitors = std::getenv("TWISTVIEW_TEST_MONITORS");
  return monitors != nullptr && std::atoi(monitors) == 2 ? 2 : 1;
}

ScreenArea ViewerMonitor() {
  return TestMonitors() == 2 ? ScreenArea{1024, 0, 1024, 768} : ScreenArea{0, 0, 1024, 768};
}

ScreenArea OtherMonitor() { return TestMonitors() == 2 ? ScreenArea{0, 0, 1024, 768} : ScreenArea{}; }

bool OnXorgDummy() {
  const char* server = std::getenv("TWISTVIEW_TEST_SERVER");
  return server != nullptr && std::strcmp(server, "xorg-dummy") == 0;
}

namespace {

// Xorg's dummy driver (0.4): a frame buffer in memory, no device, and
// sixteen RandR outputs of which DUMMY0 is connected. The screen may grow
// to two monitors side by side; no input device is looked for.
const char kXorgDummyConfig[] = R"(Section "ServerFlags"
  Option "DontVTSwitch" "true"
  Option "AllowMouseOpenFail" "true"
  Option "PciForceNone" "true"
  Option "AutoEnableDevices" "false"
  Option "AutoAddDevices" "false"
EndSection
Section "Device"
  Identifier "card"
  Driver "dummy"
  VideoRam 65536
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 1.0 - 200.0
  VertRefresh 1.0 - 200.0
EndSection
Section "Screen"
  Identifier "screen"
  Device "card"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Modes "1024x768"
    Virtual 2048 768
  EndSubSection
EndSection
)";

}  // namespace

Xvfb::Xvfb() {
  std::string number;
  const bool two = TestMonitors() == 2;
  const bool xorg = OnXorgDummy();
  if (xorg) {
    // Its configuration and log in a folder of this server's own; the
    // empty configuration folder keeps the system's snippets out.
    char dir[] = "/tmp/twistview-xorg-XXXXXX";
    if (mkdtemp(dir) == nullptr) return;
    dir_ = dir;
    std::ofstream(dir_ + "/xorg.conf") << kXorgDummyConfig;
    mkdir((dir_ + "/conf.d").c_str(), 0700);
    pid_ = StartServer({"Xorg", "-displayfd", "", "-noreset", "-nolisten", "tcp", "-config", dir_ + "/xorg.conf",
                        "-configdir", dir_ + "/conf.d", "-logfile", dir_ + "/xorg.log"},
                       &number);
  } else {
    pid_ = StartServer(
        {"Xvfb", "-displayfd", "", "-noreset", "-screen", "0", two ? "2048x768x24" : "1024x768x24", "-nolisten", "tcp"},
        &number);
  }
  if (number.empty()) return;
  const std::string display = ":" + number;
  setenv("DISPLAY", display.c_str(), 1);
  for (int i = 0; i < 50; ++i) {
    if (RunCommand({"xdpyinfo"}, 5) == 0) {
      if (two && xorg) {
        // A second output, connected and right of the first, the primary,
        // as a second screen plugged in shows to X.
        if (RunCommand({"xrandr", "--addmode", "DUMMY1", "1024x768"}, 10) != 0 ||
            RunCommand({"xrandr", "--output", "DUMMY1", "--mode", "1024x768", "--right-of", "DUMMY0", "--primary"},
                       10) != 0)
          return;
      } else if (two) {
        // The left monitor takes the output's place (else RandR keeps the
        // output's own monitor of the whole screen beside the two); the
        // right one, with no output, is the primary ("*").
        if (RunCommand({"xrandr", "--setmonitor", "A", "1024/271x768/203+0+0", "screen"}, 10) != 0 ||
            RunCommand({"xrandr", "--setmonitor", "*B", "1024/271x768/203+1024+0", "none"}, 10) != 0)
          return;
      }
      reach_ = display;
      return;
    }
    Pause(100);
  }
}

Xvfb::~Xvfb() {
  StopServer(pid_);
  pid_ = -1;
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

OwnServer::~OwnServer() { StopServer(pid_); }

pid_t SessionBusPid() { return gSessionBusPid; }

SessionBus::SessionBus() {
  pid_ = StartServer({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address="}, &reach_);
  if (reach_.empty()) return;
  gSessionBusPid = pid_;
  setenv("DBUS_SESSION_BUS_ADDRESS", reach_.c_str(), 1);
}

SessionBus::~SessionBus() {
  if (pid_ == gSessionBusPid) gSessionBusPid = -1;
}

namespace {
// The living TestDesktop's manager, and its wait status once it has ended.
pid_t gManagerPid = -1;
bool gManagerEnded = false;
int gManagerStatus = 0;
// Where the living gnome-wayland desktop's PipeWire listens (its runtime
// folder); empty without one.
std::string gCastRuntime;
// Where the manager writes its log (weston's, a Wayland session's
// compositor's); empty for the others.
std::string gManagerLog;
// The living Wayland session's runtime folder (the compositor's); empty
// without one.
std::string gSessionRuntime;
}  // namespace

namespace {
// How a manager's process ended, from its wait status.
std::string EndOf(int status) {
  const std::string name = WindowManager();
  if (WIFSIGNALED(status))
    return name + " ended by signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
  return name + " ended with status " + std::to_string(WEXITSTATUS(status));
}
}  // namespace

std::string WindowManagerEnd() {
  if (gManagerPid <= 0) return "";
  if (!gManagerEnded && waitpid(gManagerPid, &gManagerStatus, WNOHANG) == gManagerPid) gManagerEnded = true;
  if (!gManagerEnded) return "";
  return EndOf(gManagerStatus);
}

bool CrashesAFreshManager(const std::vector<std::string>& client) {
  const char* names[] = {"DISPLAY", "TWISTVIEW_TEST_SCREEN", "TWISTVIEW_TEST_WM", "DBUS_SESSION_BUS_ADDRESS"};
  std::vector<std::pair<std::string, const char*>> saved;
  std::vector<std::string> values;
  values.reserve(4);
  for (const char* n : names) {
    const char* v = std::getenv(n);
    values.push_back(v ? v : "");
    saved.push_back({n, v ? values.back().c_str() : nullptr});
  }
  const pid_t bus = gSessionBusPid;
  const pid_t pid = gManagerPid;
  const bool ended = gManagerEnded;
  const int status = gManagerStatus;
  const std::string log = gManagerLog;
  bool crashed = false;
  {
    TestDesktop desktop;
    crashed = desktop.managerEnd().find(" by signal ") != std::string::npos;
    if (desktop.ok()) {
      RunCommand(client, 20);
      // A manager goes down a moment after the client's grab (weston 16
      // within a second), if at all: what is asked is whether it does.
      WaitFor([] { return !WindowManagerEnd().empty(); }, 3);
      crashed = WindowManagerEnd().find(" by signal ") != std::string::npos;
    }
  }
  gSessionBusPid = bus;
  gManagerPid = pid;
  gManagerEnded = ended;
  gManagerStatus = status;
  gManagerLog = log;
  for (const auto& kv : saved) {
    if (kv.second)
      setenv(kv.first.c_str(), kv.second, 1);
    else
      unsetenv(kv.first.c_str());
  }
  return crashed;
}

std::string WindowManagerVersion() {
  static const std::pair<const char*, const char*> programs[] = {{"openbox", "openbox"},
                                                                 {"mutter", "mutter"},
                                                                 {"kwin", "kwin_x11"},
                                                                 {"xfwm4", "xfwm4"},
                                                                 {"xfwm4-composited", "xfwm4"},
                                                                 {"i3", "i3"},
                                                                 {"icewm", "icewm"},
                                                                 {"gnome-wayland", "mutter"},
                                                                 {"gnome-session", "mutter"},
                                                                 {"kde-session", "kwin_wayland"},
                                                                 {"weston", "weston"},
                                                                 {"xmonad", "xmonad"},
                                                                 {"fluxbox", "fluxbox"},
                                                                 {"kwin-wayland", "kwin_wayland"}};
  const std::string wm = WindowManager();
  for (const auto& [name, program] : programs) {
    if (wm != name) continue;
    std::string out;
    RunCommand({program, "--version"}, 10, &out);
    // The first line with words on it (xfwm4's starts with a blank one).
    size_t at = 0;
    std::string line;
    while (line.empty() && at < out.size()) {
      const size_t end = std::min(out.find('\n', at), out.size());
      line = out.substr(at, end - at);
      line.erase(0, line.find_first_not_of(" \t"));
      at = end + 1;
    }
    return line.empty() ? std::string(program) + " (version not known)" : line;
  }
  return wm;
}

std::string WindowManager() {
  const char* wm = std::getenv("TWISTVIEW_TEST_WM");
  return wm == nullptr || *wm == '\0' ? "none" : wm;
}

TestDesktop::TestDesktop() {
  if (!xvfb_.ok()) {
    error_ = "could not start Xvfb";
    return;
  }
  if (!bus_.ok()) {
    error_ = "could not start a session bus (dbus-daemon --session)";
    return;
  }
  setenv("TWISTVIEW_TEST_SCREEN", xvfb_.display().c_str(), 1);
  const std::string wm = WindowManager();
  if (wm == "none") return;
  char tmpl[] = "/tmp/twistview-desktop-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    error_ = "mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  if (wm == "openbox") {
    StartManager({"openbox", "--sm-disable"});
  } else if (wm == "mutter") {
    // GNOME's manager, on X; it uses the desktop's session bus. Mutter 48
    // (Debian 13) announces itself on the root before it has taken on the
    // windows already there, and a window mapped in between is taken on as
    // one that was there before it: never given the keyboard. It names the
    // active window (none yet) once it has.
    StartManager({"mutter", "--x11", "--replace"}, {"_NET_SUPPORTING_WM_CHECK", "_NET_ACTIVE_WINDOW"});
  } else if (wm == "kwin") {
    // KDE's, on X; it draws no decorations on an Xvfb. From Plasma 6 on
    // (Debian 13) its shortcuts, Alt+Tab among them, go through
    // kglobalacceld, which the Plasma session starts (no D-Bus activation
    // starts it): started here too, on the desktop's bus.
    StartShortcutDaemon();
    StartManager({"kwin_x11", "--replace"});
  } else if (wm == "xfwm4" || wm == "xfwm4-composited") {
    // Xfce's, with its compositor off and on; its settings come from
    // xfconfd, which the session bus starts.
    StartManager({"xfwm4", "--replace", "--sm-client-disable", wm == "xfwm4" ? "--compositor=off" : "--compositor=on"});
  } else if (wm == "i3") {
    // i3's own defaults, without the bar and the first-run wizard that
    // /etc/i3/config starts.
    // Its control socket goes in a runtime folder of the desktop's own.
    std::ofstream(dir_ + "/i3.config") << "# i3 config file (v4)\nfont pango:monospace 8\n";
    const std::string runtime = dir_ + "/runtime";
    mkdir(runtime.c_str(), 0700);
    StartManager({"i3", "-c", dir_ + "/i3.config"}, {"_NET_SUPPORTING_WM_CHECK"}, {{"XDG_RUNTIME_DIR", runtime}});
  } else if (wm == "xmonad") {
    // Tiling, with Debian's build of its default configuration: no
    // configuration of the user's (it would compile one), and no EWMH, so
    // it names itself nowhere on the root; a window it manages gets
    // WM_STATE.
    const std::string home = dir_ + "/home";
    mkdir(home.c_str(), 0700);
    StartManager({"xmonad"}, {},
                 {{"HOME", home}, {"XDG_CONFIG_HOME", home}, {"XDG_CACHE_HOME", home}, {"XDG_DATA_HOME", home}});
  } else if (wm == "fluxbox") {
    // With its own first-run configuration, in a home of the desktop's own,
    // but for the wallpaper: fluxbox 1.3.5's Debian style sets one through
    // fbsetbg, which, where ImageMagick's display fails, puts up an xmessage
    // that takes the keyboard, on a busy machine after the viewer is up (and
    // the viewer then steps aside, as for any other window). The overlay,
    // which fluxbox keeps where it is there, sets none.
    const std::string home = dir_ + "/home";
    mkdir(home.c_str(), 0700);
    mkdir((home + "/.fluxbox").c_str(), 0700);
    std::ofstream(home + "/.fluxbox/overlay") << "background: none\n";
    StartManager({"fluxbox"}, {"_NET_SUPPORTING_WM_CHECK"}, {{"HOME", home}});
  } else if (wm == "icewm") {
    // With its task bar, as users have it.
    StartManager({"icewm", "--replace"});
  } else if (wm == "gnome-wayland") {
    StartMutterWayland();
  } else if (wm == "kwin-wayland") {
    StartKwinWayland();
  } else if (wm == "weston") {
    StartWeston();
  } else if (wm == "gnome-session" || wm == "kde-session") {
    StartWaylandSession(wm);
  } else {
    error_ = "unknown window manager \"" + wm + "\" in TWISTVIEW_TEST_WM";
  }
  int status = 0;
  if (!error_.empty() && managerEnd_.empty() && manager_ > 0 && waitpid(manager_, &status, WNOHANG) == manager_) {
    managerEnd_ = EndOf(status);
    manager_ = gManagerPid = -1;
  }
}

TestDesktop::~TestDesktop() {
  Stop(shortcuts_);
  if (pipewire_ > 0) gCastRuntime.clear();
  gSessionRuntime.clear();
  if (manager_ == gManagerPid) {
    if (WindowManagerEnd().empty()) Stop(manager_);
    gManagerPid = -1;
    gManagerEnded = false;
  } else {
    Stop(manager_);
  }
  Stop(wireplumber_);
  Stop(pipewire_);
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

void TestDesktop::StartShortcutDaemon() {
  glob_t found{};
  if (glob("/usr/lib/*/libexec/kglobalacceld", 0, nullptr, &found) == 0 && found.gl_pathc > 0)
    shortcuts_ = Spawn({found.gl_pathv[0]}, {}, dir_ + "/kglobalacceld.log");
  globfree(&found);
  // Without it (Debian 13's kwin only recommends package kglobalacceld;
  // scripts/deps installs it) Plasma 6's kwin binds no shortcut, and
  // Alt+Tab goes to the focused window.
  if (shortcuts_ <= 0) return;
  // kwin registers its shortcuts as it starts: the daemon is on the bus
  // first, so that they reach it.
  for (int i = 0; i < 200; ++i) {
    std::string reply;
    if (RunCommand({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                    "org.freedesktop.DBus.NameHasOwner", "string:org.kde.kglobalaccel"},
                   5, &reply) == 0 &&
        reply.find("boolean true") != std::string::npos)
      return;
    Pause(50);
  }
  error_ = "kglobalacceld did not take its name on the bus: " + ReadFile(dir_ + "/kglobalacceld.log");
}

void TestDesktop::StartManager(const std::vector<std::string>& argv, const std::vector<std::string>& ready,
                               const std::vector<std::pair<std::string, std::string>>& env) {
  const std::string log = dir_ + "/manager.log";
  manager_ = Spawn(argv, env, log);
  gManagerPid = manager_;
  gManagerEnded = false;
  // Up once the root has what says so and it really manages: a window
  // mapped then gets its WM_STATE from it (a busy machine gives kwin
  // several seconds).
  for (int i = 0; i < 600; ++i) {
    if (std::all_of(ready.begin(), ready.end(),
                    [&](const std::string& p) { return RootHas(xvfb_.display(), p.c_str()); }) &&
        ManagesANewWindow(xvfb_.display(), 10))
      return;
    if (int status = 0; waitpid(manager_, &status, WNOHANG) == manager_) {
      managerEnd_ = EndOf(status);
      manager_ = gManagerPid = -1;
      break;
    }
    Pause(50);
  }
  error_ = argv[0] + " did not come up: " + ReadFile(log);
}

namespace {

// What a compositor's log names after marker, up to one of ends, once it
// has written it (within seconds); empty if it never does.
std::string WordAfter(const std::string& log, const std::string& marker, const char* ends, double seconds) {
  for (int i = 0, tries = static_cast<int>(seconds * 20); i < tries; ++i) {
    const std::string text = ReadFile(log);
    const size_t at = text.find(marker);
    if (at != std::string::npos) {
      const size_t end = text.find_first_of(ends, at + marker.size());
      return text.substr(at + marker.size(), end - at - marker.size());
    }
    Pause(50);
  }
  return "";
}

// Xwayland 24.1 connects its XTEST to the compositor's input emulation
// (libei) at the first injected key, and under weston, which offers none,
// the setup fails ("[xwayland ei] EI setup failed" in weston's log) and
// that first non-modifier key is lost, whichever X client has the focus;
// the keys after it arrive. A Shift pressed here, before any client, sets
// it up, so that a test's first key reaches the viewer. Older Xwayland has
// no EI (no -enable-ei-portal) and loses nothing.
void SetUpXwaylandInputEmulation(const std::string& log) {
  if (RunCommand({"sh", "-c", "Xwayland -help 2>&1 | grep -q -e -enable-ei-portal"}, 5) != 0) return;
  XDo({"key", "shift"});
  WaitFor([&log] { return ReadFile(log).find("[xwayland ei]") != std::string::npos; }, 10);
}

}  // namespace

void TestDesktop::StartWeston() {
  // No panel and a black background: the screen shows only the clients.
  std::ofstream(dir_ + "/weston.ini") << "[core]\nidle-time=0\n"
                                      << "[shell]\npanel-position=none\nbackground-color=0xff000000\nlocking=false\n";
  const std::string runtime = dir_ + "/runtime";
  mkdir(runtime.c_str(), 0700);
  const std::string log = dir_ + "/weston.log";
  const std::string socket = "twistview-test-" + std::to_string(getpid());
  manager_ = Spawn({"weston", "--backend=x11-backend.so", "--width=1024", "--height=768", "--xwayland",
                    "--socket=" + socket, "--config=" + dir_ + "/weston.ini"},
                   {{"XDG_RUNTIME_DIR", runtime}}, log);
  gManagerPid = manager_;
  gManagerEnded = false;
  gManagerLog = log;
  const std::string xwayland = WordAfter(log, "xserver listening on display ", " \n", 10);
  if (xwayland.empty()) {
    error_ = "weston did not start Xwayland: " + ReadFile(log);
    return;
  }
  setenv("DISPLAY", xwayland.c_str(), 1);
  // Xwayland starts at the first client; weston's X window manager then
  // announces itself on its root.
  for (int i = 0; i < 200; ++i) {
    if (RunCommand({"xdpyinfo"}, 5) == 0 && RootHas(xwayland, "_NET_SUPPORTING_WM_CHECK")) {
      SetUpXwaylandInputEmulation(log);
      return;
    }
    Pause(50);
  }
  error_ = "weston's Xwayland did not come up: " + ReadFile(log);
}

void TestDesktop::StartPipeWire(const std::string& runtime) {
  // Where installed: mutter's ScreenCast records through it, the one
  // picture of mutter's screen there is.
  if (RunCommand({"sh", "-c", "command -v pipewire && command -v wireplumber && command -v gst-launch-1.0"}, 5) != 0)
    return;
  pipewire_ = Spawn({"pipewire"}, {{"XDG_RUNTIME_DIR", runtime}}, dir_ + "/pipewire.log");
  const std::string socket = runtime + "/pipewire-0";
  WaitFor([&] { return access(socket.c_str(), F_OK) == 0; }, 10);
  wireplumber_ = Spawn({"wireplumber"}, {{"XDG_RUNTIME_DIR", runtime}}, dir_ + "/wireplumber.log");
  gCastRuntime = runtime;
}

void TestDesktop::StartMutterWayland() {
  // GNOME on Wayland without a GPU or a seat: mutter's own headless
  // back end with one virtual monitor, and its Xwayland for the clients.
  const std::string runtime = dir_ + "/runtime";
  mkdir(runtime.c_str(), 0700);
  StartPipeWire(runtime);
  const std::string log = dir_ + "/mutter.log";
  manager_ = Spawn({"mutter", "--wayland", "--headless", "--virtual-monitor", "1024x768",
                    "--wayland-display=twistview-test-" + std::to_string(getpid())},
                   {{"XDG_RUNTIME_DIR", runtime}}, log);
  gManagerPid = manager_;
  gManagerEnded = false;
  // It picks Xwayland's display number itself and says which.
  const std::string xwayland = WordAfter(log, "Using public X11 display ", ", \n", 20);
  if (xwayland.empty()) {
    error_ = "mutter did not start Xwayland: " + ReadFile(log);
    return;
  }
  for (const auto& entry : std::filesystem::directory_iterator(runtime))
    if (entry.path().filename().string().rfind(".mutter-Xwaylandauth.", 0) == 0)
      setenv("XAUTHORITY", entry.path().c_str(), 1);
  setenv("DISPLAY", xwayland.c_str(), 1);
  // The screen is mutter's; ScreenRGB puts it together from Xwayland's
  // windows.
  setenv("TWISTVIEW_TEST_SCREEN", xwayland.c_str(), 1);
  for (int i = 0; i < 400; ++i) {
    if (RunCommand({"xdpyinfo"}, 5) == 0 && RootHas(xwayland, "_NET_SUPPORTING_WM_CHECK") &&
        ManagesANewWindow(xwayland, 10))
      return;
    if (int status = 0; waitpid(manager_, &status, WNOHANG) == manager_) {
      managerEnd_ = EndOf(status);
      manager_ = gManagerPid = -1;
      break;
    }
    Pause(50);
  }
  error_ = "mutter's Xwayland did not come up: " + ReadFile(log);
}

std::string WindowManagerLog() { return gManagerLog.empty() ? std::string() : ReadFile(gManagerLog); }

void TestDesktop::StartWaylandSession(const std::string& wm) {
  const std::string runtime = dir_ + "/runtime";
  mkdir(runtime.c_str(), 0700);
  const std::string log = dir_ + "/compositor.log";
  const std::string socket = "twistview-test-" + std::to_string(getpid());
  gManagerLog = log;
  gSessionRuntime = runtime;
  std::string xwayland;
  if (wm == "gnome-session") {
    StartPipeWire(runtime);
    manager_ =
        Spawn({"mutter", "--wayland", "--headless", "--virtual-monitor", "1024x768", "--wayland-display=" + socket},
              {{"XDG_RUNTIME_DIR", runtime}}, log);
    gManagerPid = manager_;
    gManagerEnded = false;
    xwayland = WordAfter(log, "Using public X11 display ", ", \n", 20);
    for (const auto& entry : std::filesystem::directory_iterator(runtime))
      if (entry.path().filename().string().rfind(".mutter-Xwaylandauth.", 0) == 0)
        setenv("XAUTHORITY", entry.path().c_str(), 1);
  } else {
    // kwin names its Xwayland's display only to the session it runs: a
    // session of the desktop's own writes it down and lives as long as kwin.
    const std::string session = dir_ + "/session";
    std::ofstream(session) << "#!/bin/sh\nprintf '%s\\n%s\\n' \"$DISPLAY\" \"$XAUTHORITY\" > '" << dir_
                           << "/display.tmp'\nmv '" << dir_ << "/display.tmp' '" << dir_
                           << "/display'\nwhile kill -0 $PPID 2>/dev/null; do sleep 1; done\n";
    chmod(session.c_str(), 0755);
    manager_ = Spawn({"kwin_wayland", "--virtual", "--xwayland", "--no-lockscreen", "--width", "1024", "--height",
                      "768", "--socket", socket, "--exit-with-session", session},
                     // Its screenshot plugin hands pictures only to the
                     // programs a desktop file allows, unless told so.
                     {{"XDG_RUNTIME_DIR", runtime}, {"KWIN_SCREENSHOT_NO_PERMISSION_CHECKS", "1"}}, log);
    gManagerPid = manager_;
    gManagerEnded = false;
    WaitFor([&] { return std::filesystem::exists(dir_ + "/display"); }, 20);
    std::istringstream lines(ReadFile(dir_ + "/display"));
    std::string auth;
    std::getline(lines, xwayland);
    std::getline(lines, auth);
    if (!auth.empty()) setenv("XAUTHORITY", auth.c_str(), 1);
  }
  if (xwayland.empty()) {
    error_ = wm + ": the compositor named no Xwayland display: " + ReadFile(log);
    return;
  }
  // What a Wayland session gives its clients: both displays, and the
  // session's kind, which the toolkit goes by. The socket by its full path:
  // the viewer's runtime folder is not the compositor's.
  setenv("DISPLAY", xwayland.c_str(), 1);
  setenv("WAYLAND_DISPLAY", (runtime + "/" + socket).c_str(), 1);
  setenv("XDG_SESSION_TYPE", "wayland", 1);
  setenv("XDG_CURRENT_DESKTOP", wm == "gnome-session" ? "GNOME" : "KDE", 1);
  // The test machines have no GPU: Mesa's EGL on Wayland tries the
  // hardware drivers first and says so on stderr, which a user's machine
  // does not.
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  // A GNOME session's bus has the desktop portal, which Qt 6's GNOME theme
  // asks for the colour scheme; the desktop's own bus has none, and the
  // theme's complaint of it is the test machine's, not the viewer's.
  if (wm == "gnome-session") setenv("QT_LOGGING_RULES", "qt.qpa.theme.gnome.warning=false", 1);
  setenv("TWISTVIEW_TEST_SCREEN", xwayland.c_str(), 1);
  if (!WaitFor([&] { return std::filesystem::exists(runtime + "/" + socket); }, 20)) {
    error_ = wm + ": no Wayland socket: " + ReadFile(log);
    return;
  }
  // The remote input the tests' keys go through is on the bus a moment
  // after the socket.
  const std::string service = wm == "gnome-session" ? "org.gnome.Mutter.RemoteDesktop" : "org.kde.KWin";
  if (!WaitFor(
          [&] {
            std::string reply;
            return RunCommand({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                               "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + service},
                              5, &reply) == 0 &&
                   reply.find("boolean true") != std::string::npos;
          },
          30))
    error_ = wm + ": " + service + " did not come on the bus: " + ReadFile(log);
}

void TestDesktop::StartKwinWayland() {
  // Plasma on Wayland: kwin_wayland drawing into the Xvfb (its X11
  // back end), with its Xwayland for the clients, so that the Xvfb shows
  // what kwin composed. Its virtual back end draws where no one can read
  // it, and Xwayland's windows alone do not say what kwin shows of them.
  // Debian's binary carries a file capability (cap_sys_resource in 5.27,
  // cap_sys_nice in 6.3), and a process whose bounding set lacks it may not
  // run it; a copy has none.
  const std::string kwin = dir_ + "/kwin_wayland";
  std::error_code ec;
  std::filesystem::copy_file("/usr/bin/kwin_wayland", kwin, ec);
  chmod(kwin.c_str(), 0755);
  const std::string runtime = dir_ + "/runtime";
  mkdir(runtime.c_str(), 0700);
  // kwin names Xwayland's display only to the programs it starts.
  const std::string tell = dir_ + "/tell-display";
  std::ofstream(tell) << "#!/bin/sh\necho \"$DISPLAY\" > " << dir_ << "/display.tmp && mv " << dir_ << "/display.tmp "
                      << dir_ << "/display\n";
  chmod(tell.c_str(), 0755);
  // kwin 6.7 feeds Xwayland's XTEST (xdotool's keys and clicks) through
  // its EIS and drops it until the user allows it in a prompt, which a
  // session with no one at it never answers; XwaylandEisNoPrompt allows it
  // up front (earlier kwins keep XTEST inside Xwayland and ignore the key).
  const std::string config = dir_ + "/config";
  mkdir(config.c_str(), 0700);
  std::ofstream(config + "/kwinrc") << "[Xwayland]\nXwaylandEisNoPrompt=true\n";
  const std::string log = dir_ + "/kwin.log";
  manager_ = Spawn({kwin, "--x11-display", xvfb_.display(), "--xwayland", "--width", "1024", "--height", "768",
                    "--socket", "twistview-test-" + std::to_string(getpid()), "--no-lockscreen", tell},
                   {{"XDG_RUNTIME_DIR", runtime}, {"XDG_CONFIG_HOME", config}}, log);
  gManagerPid = manager_;
  gManagerEnded = false;
  std::string xwayland;
  for (int i = 0; i < 600 && xwayland.empty(); ++i) {
    xwayland = ReadFile(dir_ + "/display");
    xwayland.erase(xwayland.find_last_not_of(" \n") + 1);
    if (int status = 0; xwayland.empty() && waitpid(manager_, &status, WNOHANG) == manager_) {
      managerEnd_ = EndOf(status);
      manager_ = gManagerPid = -1;
      error_ = "kwin_wayland did not come up: " + ReadFile(log);
      return;
    }
    if (xwayland.empty()) Pause(50);
  }
  if (xwayland.empty()) {
    error_ = "kwin_wayland did not start Xwayland: " + ReadFile(log);
    return;
  }
  setenv("DISPLAY", xwayland.c_str(), 1);
  for (int i = 0; i < 400; ++i) {
    if (RunCommand({"xdpyinfo"}, 5) == 0 && RootHas(xwayland, "_NET_SUPPORTING_WM_CHECK") &&
        ManagesANewWindow(xwayland, 10))
      return;
    Pause(50);
  }
  error_ = "kwin_wayland's Xwayland did not come up: " + ReadFile(log);
}

namespace {

// xdotool on display (empty: on DISPLAY).
bool XDoOn(const std::string& display, const std::vector<std::string>& args, std::string* out) {
  std::vector<std::string> argv = {"xdotool"};
  if (!display.empty()) argv = {"env", "DISPLAY=" + display, "xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::string err;
    if (RunCommand(argv, 10, out, &err) == 0) return true;
    // Failures other than the connection (a search that found nothing) are final.
    if (err.find("display") == std::string::npos && err.find("Display") == std::string::npos) return false;
    Pause(100);
  }
  return false;
}

}  // namespace

bool XDo(const std::vector<std::string>& args, std::string* out) { return XDoOn("", args, out); }

bool ManagerKeys(const std::string& keys) {
  // kwin_wayland's X11 back end reads the Xvfb's keyboard in its window,
  // which covers the Xvfb's screen and so has the keys wherever the
  // Xvfb's pointer is (the focus stays PointerRoot: nothing sets it).
  return XDoOn(WindowManager() == "kwin-wayland" ? ScreenDisplay() : std::string(), {"key", keys}, nullptr);
}

namespace {

// RGB pixels, 3 bytes each, rows top to bottom.
struct Canvas {
  int w, h;
  std::string rgb;
  Canvas(int width, int height) : w(width), h(height), rgb(static_cast<size_t>(width) * height * 3, '\0') {}
};

// Copies what window shows of itself, and then of its children, bottom to
// top, into canvas, with its parent's origin at (x, y).
void PaintWindow(Display* display, Window window, int x, int y, Canvas* canvas) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(display, window, &a) || a.map_state != IsViewable || a.c_class != InputOutput) return;
  x += a.x;
  y += a.y;
  const int left = std::max(0, -x), top = std::max(0, -y);
  const int w = std::min(a.width, canvas->w - x) - left, h = std::min(a.height, canvas->h - y) - top;
  if (w > 0 && h > 0) {
    XImage* image =
        XGetImage(display, window, left, top, static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes, ZPixmap);
    if (image != nullptr) {
      const unsigned long masks[3] = {image->red_mask, image->green_mask, image->blue_mask};
      int shifts[3];
      for (int c = 0; c < 3; ++c) {
        shifts[c] = 0;
        while (masks[c] != 0 && ((masks[c] >> shifts[c]) & 1) == 0) ++shifts[c];
      }
      for (int row = 0; row < h; ++row)
        for (int col = 0; col < w; ++col) {
          const unsigned long pixel = XGetPixel(image, col, row);
          const size_t i = (static_cast<size_t>(y + top + row) * canvas->w + static_cast<size_t>(x + left + col)) * 3;
          for (int c = 0; c < 3; ++c) canvas->rgb[i + c] = static_cast<char>((pixel & masks[c]) >> shifts[c]);
        }
      XDestroyImage(image);
    }
  }
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, window, &root, &parent, &children, &count)) return;
  for (unsigned int i = 0; i < count; ++i)
    PaintWindow(display, children[i], x + a.border_width, y + a.border_width, canvas);
  if (children) XFree(children);
}

// Whether Xwayland emulates a mode for a top-level window that covers just
// that mode (_XWAYLAND_RANDR_EMU_MONITOR_RECTS holds the window's own
// place and size): the compositor then shows it scaled to the monitor, as
// classic SDL 1.2's full-screen window is.
bool ScaledToTheMonitor(Display* display, Window window) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(display, window, &a) || a.map_state != IsViewable) return false;
  const Atom rects = XInternAtom(display, "_XWAYLAND_RANDR_EMU_MONITOR_RECTS", True);
  if (rects == None) return false;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  bool scaled = false;
  if (XGetWindowProperty(display, window, rects, 0, 64, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
          Success &&
      format == 32) {
    const long* r = reinterpret_cast<const long*>(data);
    for (unsigned long i = 0; i + 3 < count && !scaled; i += 4)
      scaled = r[i] == a.x && r[i + 1] == a.y && r[i + 2] == a.width && r[i + 3] == a.height;
  }
  if (data) XFree(data);
  return scaled;
}

}  // namespace

// A rootless Xwayland has no screen of its own to read (XGetImage of its
// root fails): the screen is put together from the windows it has mapped,
// each one's own pixels, bottom to top, a window that Xwayland runs in an
// emulated mode scaled to the monitor. Only the compositor knows which of
// them it shows: a window it hides (another workspace, minimized) stays
// mapped here.
std::string WindowsRGB(const std::string& screen) {
  Display* display = XOpenDisplay(screen.c_str());
  if (display == nullptr) return std::string();
  // Errors are expected: a window may go while it is read.
  XErrorHandler old = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  Canvas canvas(1024, 768);
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count; ++i) {
      XWindowAttributes a;
      if (!ScaledToTheMonitor(display, children[i]) || !XGetWindowAttributes(display, children[i], &a)) {
        PaintWindow(display, children[i], 0, 0, &canvas);
        continue;
      }
      Canvas own(a.width, a.height);
      PaintWindow(display, children[i], -a.x, -a.y, &own);
      for (int y = 0; y < canvas.h; ++y)
        for (int x = 0; x < canvas.w; ++x) {
          const size_t from = (static_cast<size_t>(y * own.h / canvas.h) * own.w + x * own.w / canvas.w) * 3;
          canvas.rgb.replace(static_cast<size_t>(y * canvas.w + x) * 3, 3, own.rgb, from, 3);
        }
    }
    if (children) XFree(children);
  }
  XSync(display, False);
  XSetErrorHandler(old);
  XCloseDisplay(display);
  return canvas.rgb;
}

// The root window's pixels as the X server holds them: what the screen
// shows, composited or not. (xwd -root builds its picture from each
// window's own contents where windows differ in visual, as a GL window's
// does, so it showed windows that a compositing manager keeps mapped on
// another workspace or minimized but does not draw.)
std::string ScreenRGB() {
  const std::string wm = WindowManager();
  if (wm == "gnome-wayland") return WindowsRGB(ScreenDisplay());
  // A session's native clients are not on Xwayland's root: the picture is
  // the compositor's own.
  if (wm == "gnome-session" || wm == "kde-session") return SessionScreenRGB();
  return AreaRGB(ViewerMonitor());
}

std::string MutterScreenRGB() {
  const std::string wm = WindowManager();
  if ((wm != "gnome-wayland" && wm != "gnome-session") || gCastRuntime.empty()) return std::string();
  const std::string file = gCastRuntime + "/screen.rgb";
  if (RunCommand({"env", "XDG_RUNTIME_DIR=" + gCastRuntime, "python3", MUTTER_SCREENCAST, file}, 40) != 0)
    return std::string();
  std::string rgb = ReadFile(file);
  std::remove(file.c_str());
  return rgb.size() == 1024u * 768u * 3u ? rgb : std::string();
}

std::string SessionScreenRGB(std::string* why) {
  const std::string wm = WindowManager();
  std::string rgb, err;
  if (wm == "gnome-session") {
    rgb = MutterScreenRGB();
    if (rgb.empty()) err = gCastRuntime.empty() ? "no PipeWire" : "mutter's ScreenCast gave no frame";
  } else if (wm == "kde-session") {
    const std::string file = gSessionRuntime + "/screen.rgb";
    if (RunCommand({"python3", KWIN_SCREENSHOT, file}, 40, nullptr, &err) == 0) rgb = ReadFile(file);
    std::remove(file.c_str());
    if (rgb.size() != 1024u * 768u * 3u) {
      if (err.empty()) err = "a picture of " + std::to_string(rgb.size()) + " bytes";
      rgb.clear();
    }
  } else {
    err = "not a Wayland session";
  }
  if (why != nullptr) *why = rgb.empty() ? err : std::string();
  return rgb;
}

std::string AreaRGB(const ScreenArea& area) {
  const std::string screen = ScreenDisplay();
  if (area.w <= 0 || area.h <= 0) return std::string();
  const unsigned w = static_cast<unsigned>(area.w), h = static_cast<unsigned>(area.h);
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (attempt > 0) Pause(100);
    Display* display = XOpenDisplay(screen.c_str());
    if (display == nullptr) continue;
    const Window root = DefaultRootWindow(display);
    XImage* image = XGetImage(display, root, area.x, area.y, w, h, AllPlanes, ZPixmap);
    std::string rgb;
    if (image != nullptr && image->width == area.w && image->height == area.h) {
      rgb.resize(static_cast<size_t>(w) * h * 3u);
      const unsigned long masks[3] = {image->red_mask, image->green_mask, image->blue_mask};
      int shifts[3];
      for (int c = 0; c < 3; ++c) {
        shifts[c] = 0;
        while (masks[c] != 0 && ((masks[c] >> shifts[c]) & 1) == 0) ++shifts[c];
      }
      size_t i = 0;
      for (int y = 0; y < area.h; ++y)
        for (int x = 0; x < area.w; ++x) {
          const unsigned long pixel = XGetPixel(image, x, y);
          for (int c = 0; c < 3; ++c) rgb[i++] = static_cast<char>((pixel & masks[c]) >> shifts[c]);
        }
    }
    if (image != nullptr) XDestroyImage(image);
    XCloseDisplay(display);
    if (!rgb.empty()) return rgb;
  }
  return std::string();
}
