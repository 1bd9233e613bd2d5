/*
 * Checks what a viewer run leaves behind: lines on stderr, processes, and grabs of the keyboard or
 * pointer. The process checks list the pids in /proc and read each one's parent, so they also see
 * processes nobody kept a handle for. AdoptOrphans has to run before the viewer can leave orphans,
 * since StrayProcesses looks only at direct children of this program. CanGrabInput asks the X
 * server itself, by taking both grabs over a new connection and giving them back.
 */
#include "real_run.h"

#include <dirent.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "xvfb.h"

// Last: it defines None, Window and more as macros and types.
#include <X11/Xlib.h>

namespace {

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// "PID NAME STATE PPID" of a process, from /proc; false if it is gone.
bool ReadStat(pid_t pid, std::string* name, char* state, pid_t* parent) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The name may itself hold spaces or parentheses, so it runs from the first '(' to the last ')':
  // "12 (a) b) S 1" gives the name "a) b", state S and parent 1.
  const size_t open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return false;
  *name = stat.substr(open + 1, close - open - 1);
  std::istringstream rest(stat.substr(close + 1));
  rest >> *state >> *parent;
  return static_cast<bool>(rest);
}

std::vector<pid_t> AllPids() {
  std::vector<pid_t> pids;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      // Entries that are not processes, such as "self" or "..", turn into 0 here and are dropped.
      const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      if (pid > 0) pids.push_back(pid);
    }
    closedir(d);
  }
  return pids;
}

}  // namespace

std::vector<std::string> TextureReports(const std::string& err) {
  std::vector<std::string> lines;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);)
    if (Contains(line, "\"Texture.png\"")) lines.push_back(line);
  return lines;
}

std::string Joined(const std::vector<std::string>& items) {
  std::string s;
  for (const std::string& item : items) s += item + "; ";
  return s;
}

void AdoptOrphans() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

std::vector<std::string> ChildrenOf(pid_t pid) {
  std::vector<std::string> found;
  for (pid_t p : AllPids()) {
    std::string name;
    char state = 0;
    pid_t parent = 0;
    if (ReadStat(p, &name, &state, &parent) && parent == pid) found.push_back(std::to_string(p) + " " + name);
  }
  return found;
}

std::vector<std::string> StrayProcesses(double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  const pid_t self = getpid();
  // The list is built afresh on each pass, and at least one pass is made even with seconds at 0.
  for (;;) {
    std::vector<std::string> strays;
    for (pid_t p : AllPids()) {
      std::string name;
      char state = 0;
      pid_t parent = 0;
      if (!ReadStat(p, &name, &state, &parent) || parent != self || name == "Xvfb" || p == SessionBusPid()) continue;
      // WNOHANG keeps the loop from blocking. Reaping uses up the exit status, so the viewer
      // itself must have been waited for before this runs.
      if (state == 'Z' && waitpid(p, nullptr, WNOHANG) == p) continue;  // an orphan that ended: reaped
      strays.push_back(std::to_string(p) + " " + name + " (" + state + ")");
    }
    if (strays.empty() || std::chrono::steady_clock::now() > end) return strays;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool CanGrabInput(std::string* why) {
  Display* display = nullptr;
  for (int attempt = 0; attempt < 8 && display == nullptr; ++attempt) {
    display = XOpenDisplay(nullptr);
    if (display == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (display == nullptr) {
    *why = "cannot connect to the X server";
    return false;
  }
  const Window root = DefaultRootWindow(display);
  const int keyboard = XGrabKeyboard(display, root, False, GrabModeAsync, GrabModeAsync, CurrentTime);
  const int pointer =
      XGrabPointer(display, root, False, ButtonPressMask, GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
  // Both are released whatever the results: releasing a grab this client does not hold does
  // nothing.
  XUngrabPointer(display, CurrentTime);
  XUngrabKeyboard(display, CurrentTime);
  XCloseDisplay(display);
  auto name = [](int result) {
    return result == GrabSuccess      ? "granted"
           : result == AlreadyGrabbed ? "already grabbed"
           : result == GrabFrozen     ? "frozen"
                                      : "refused";
  };
  *why = std::string("keyboard ") + name(keyboard) + ", pointer " + name(pointer);
  return keyboard == GrabSuccess && pointer == GrabSuccess;
}
