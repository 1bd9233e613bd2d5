#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "process.h"
#include "temp_dir.h"

// How a test starts the viewer. It runs on the SDL 1.2 this test program
// runs on (its cell's).
struct RunOptions {
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> prefix;  // before the viewer on its command line
  std::vector<int> closeFds;        // streams it starts without
  // What shows that the viewer is up: this text on stdout, or, when empty
  // (stdout closed), the tube on the screen.
  std::string ready = "QImage loaded";
};

// Starts twistview in dir and waits (generously) until it is ready; retries
// a start that failed only because this machine's X connection flaked.
// Null if it never got ready; why in *why.
std::unique_ptr<ChildProcess> StartViewer(const TempDir& dir, const RunOptions& options, std::string* why);

// A running twistview in a folder of its own.
class Viewer {
 public:
  enum class Texture { Shipped, None };

  // Starts the viewer and waits for its size line; retries a start that
  // failed only because this machine's X connection flaked.
  // prefix goes before the viewer on its command line (a tracer, say).
  explicit Viewer(Texture texture = Texture::Shipped,
                  std::vector<std::pair<std::string, std::string>> env = {},
                  std::vector<std::string> prefix = {});
  // For callers that prepare the folder themselves.
  Viewer(std::unique_ptr<TempDir> dir, std::vector<std::pair<std::string, std::string>> env);

  bool started() const { return started_; }
  ChildProcess& process() { return *process_; }
  const TempDir& dir() const { return *dir_; }

  // Waits until the viewer has ended, sending nothing.
  bool WaitExit(double seconds) { return process_->WaitExit(seconds); }
  int status() const { return process_->status(); }
  bool Running() { return process_->Running(); }

 private:
  void Start(std::vector<std::pair<std::string, std::string>> env, std::vector<std::string> prefix = {});

  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<ChildProcess> process_;
  bool started_ = false;
};

// Environment that keeps Qt's runtime-folder warning out of stderr.
std::vector<std::pair<std::string, std::string>> QuietEnv(const TempDir& dir);

// Share of the screen's pixels that are not black.
double LitShare(const std::string& rgb);
// Until the screen shows the tube (a lit share above 3 %); false if it has
// not within seconds.
bool WaitForTube(double seconds);
// Share of the pixels that differ between two screens.
double ChangedShare(const std::string& a, const std::string& b);
// The visible window whose title is exactly title; 0 if none within seconds.
unsigned long FindWindow(const std::string& title, double seconds);
bool WindowGone(const std::string& title, double seconds);

// "classic SDL 1.2.15" or "sdl12-compat 1.2.N": the SDL the tests, and the
// viewer they start with the same library path, run on.
std::string SdlImplementation();
bool OnSdl12Compat();
// "classic SDL 1.2.15, no window manager" and so on: for failure messages.
std::string Cell();

// LD_PRELOAD of libs (one or more, loaded in that order), keeping a preload
// the test run itself has (the sanitizer runs add one).
std::pair<std::string, std::string> Preload(const std::string& libs);
// Environment that preloads the observer into the viewer (it writes what
// the viewer asks of SDL, GL and the toolkit to log; see observer.cpp),
// then also, when given: the observer goes first, so it sees the events
// another preload (the resize storm) injects.
std::vector<std::pair<std::string, std::string>> Observed(const std::string& log, const std::string& also = "");
// The observer's lines that start with prefix (all when it is empty).
std::vector<std::string> ObservedLines(const std::string& log, const std::string& prefix = "");

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};
// A window's place on the screen as the X server has it (under a
// reparenting manager xdotool's geometry is off by the frame).
Rect WindowRect(unsigned long window);
// The same, once the window has stopped moving (a manager may place a new
// window after it is shown).
Rect SettledRect(unsigned long window);
// Moves the pointer there in small steps, as a hand would (weston missed
// about one click in three after a single jump), and clicks button 1.
bool ClickAt(int x, int y);
// Until window has the keyboard: a box is on the screen a moment before
// the toolkit (or the manager) gives it the focus, and keys pressed in
// between go elsewhere, as they would for a user.
bool WaitForFocus(unsigned long window, double seconds);
// Clicks the OK button of the message box.
bool ClickOk(unsigned long box);
// The viewer's own visible window, by its title; 0 if none within seconds.
unsigned long ViewerWindow(double seconds);
// Whether the manager takes requests from other clients (EWMH: close,
// activate, workspaces) and lists the windows it manages: every manager
// here but weston's X manager, which does neither.
bool ManagerTakesRequests();
// Asks the viewer's window to close the way the window manager's close
// does: through the manager where it takes such requests (EWMH), otherwise
// with the WM_DELETE_WINDOW message a manager sends.
bool RequestClose(unsigned long window);

