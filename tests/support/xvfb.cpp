#include "xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "temp_dir.h"

namespace {

void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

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

pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
            const std::string& log) {
  const pid_t pid = fork();
  if (pid == 0) {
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
  kill(pid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    Pause(20);
  }
  kill(pid, SIGKILL);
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

}  // namespace

Xvfb::Xvfb() {
  std::string number;
  pid_ = StartServer({"Xvfb", "-displayfd", "", "-noreset", "-screen", "0", "1024x768x24", "-nolisten", "tcp"},
                     &number);
  if (number.empty()) return;
  const std::string display = ":" + number;
  setenv("DISPLAY", display.c_str(), 1);
  for (int i = 0; i < 50; ++i) {
    if (RunCommand({"xdpyinfo"}, 5) == 0) {
      display_ = display;
      return;
    }
    Pause(100);
  }
}

Xvfb::~Xvfb() { StopServer(pid_); }

pid_t SessionBusPid() { return gSessionBusPid; }

SessionBus::SessionBus() {
  pid_ = StartServer({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address="}, &address_);
  if (address_.empty()) return;
  gSessionBusPid = pid_;
  setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

SessionBus::~SessionBus() {
  if (pid_ == gSessionBusPid) gSessionBusPid = -1;
  StopServer(pid_);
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
    StartOpenbox();
  } else if (wm == "weston") {
    StartWeston();
  } else {
    error_ = "unknown window manager \"" + wm + "\" in TWISTVIEW_TEST_WM";
  }
}

TestDesktop::~TestDesktop() {
  Stop(manager_);
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

void TestDesktop::StartOpenbox() {
  manager_ = Spawn({"openbox", "--sm-disable"}, {}, dir_ + "/openbox.log");
  // Managing windows from the moment it announces itself on the root.
  for (int i = 0; i < 100; ++i) {
    if (RootHas(xvfb_.display(), "_NET_SUPPORTING_WM_CHECK")) return;
    Pause(50);
  }
  error_ = "openbox did not come up: " + ReadFile(dir_ + "/openbox.log");
}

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
  std::string xwayland;
  for (int i = 0; i < 200 && xwayland.empty(); ++i) {
    const std::string text = ReadFile(log);
    const std::string marker = "xserver listening on display ";
    const size_t at = text.find(marker);
    if (at != std::string::npos) {
      const size_t end = text.find_first_of(" \n", at + marker.size());
      xwayland = text.substr(at + marker.size(), end - at - marker.size());
    } else {
      Pause(50);
    }
  }
  if (xwayland.empty()) {
    error_ = "weston did not start Xwayland: " + ReadFile(log);
    return;
  }
  setenv("DISPLAY", xwayland.c_str(), 1);
  // Xwayland starts at the first client; weston's X window manager then
  // announces itself on its root.
  for (int i = 0; i < 200; ++i) {
    if (RunCommand({"xdpyinfo"}, 5) == 0 && RootHas(xwayland, "_NET_SUPPORTING_WM_CHECK")) return;
    Pause(50);
  }
  error_ = "weston's Xwayland did not come up: " + ReadFile(log);
}

bool XDo(const std::vector<std::string>& args, std::string* out) {
  std::vector<std::string> argv = {"xdotool"};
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

std::string ScreenRGB() {
  const std::string screen = ScreenDisplay();
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::string rgb;
    if (RunCommand({"sh", "-c", "xwd -display \"$0\" -root -silent | convert xwd:- -depth 8 rgb:-", screen}, 20,
                   &rgb) == 0 &&
        rgb.size() == 1024u * 768u * 3u)
      return rgb;
    Pause(100);
  }
  return std::string();
}

bool SavePng(const std::string& path) {
  const std::string screen = ScreenDisplay();
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (RunCommand({"sh", "-c", "xwd -display \"$0\" -root -silent | convert xwd:- \"$1\"", screen, path}, 20) == 0)
      return true;
    Pause(100);
  }
  return false;
}
