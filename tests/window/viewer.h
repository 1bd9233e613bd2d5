#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "process.h"
#include "sdl_stack.h"
#include "temp_dir.h"

// How a test starts the viewer. It runs on the SDL 1.2 this test program
// runs on (its cell's), in the folder the Viewer is given or a folder of
// its own, with stdin on /dev/null and stdout and stderr captured.
struct ViewerOptions {
  // What shows that the viewer is up, which the Viewer waits for
  // (generously) before its constructor returns.
  enum class Ready {
    SizeLine,  // its size line on stdout
    Shown,     // its size line, then, while the manager runs, the full-screen
               // viewer shown and taking keys (AwaitShown); observes it
    Tube,      // the tube on the screen (for a viewer with stdout closed)
    Ended,     // its end (for a start that must fail)
    Started,   // nothing: the process is started, no more
  };
  Ready ready = Ready::SizeLine;
  // Environment: added or replaced, removed; with cleanEnv an empty one,
  // as env -i gives, but for what every child of the test run needs.
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> unsetEnv;
  bool cleanEnv = false;
  std::vector<int> closeFds;         // streams it starts without
  std::vector<std::string> wrapper;  // before the viewer on its command line: valgrind, setpriv, a shell
  std::string binary;                // the viewer to run; empty: the one built
  // With the observer preloaded (observer.cpp): it writes what the viewer
  // asks of SDL, GL and the toolkit to "observe.log" in the viewer's
  // folder (Viewer::Observations). observeAlso: another preload after it,
  // which the observer then sees inject its events (the resize storm).
  bool observe = false;
  std::string observeAlso;
  double readySeconds = 20;  // how long ready may take
};

// A running twistview: the one way the window tests start it.
//
// A start that fails at the X connection (SDL's "Couldn't open X11
// display", or, with stderr closed, only SDL's start-up status) is tried
// again, up to four times, for SizeLine and Tube: a loaded machine can
// refuse one connection without a fault of the viewer's.
// The process is killed (SIGKILL) at destruction if it still runs.
class Viewer {
 public:
  enum class Texture { Shipped, None };

  // In a folder of its own, with the shipped "Texture.png" or none.
  explicit Viewer(Texture texture = Texture::Shipped, ViewerOptions options = {});
  // In dir, which the caller prepared and keeps until the Viewer is gone.
  Viewer(const TempDir& dir, ViewerOptions options);

  // Whether it got ready as options.ready asks; why not, if it did not.
  bool started() const { return started_; }
  const std::string& why() const { return why_; }
  ChildProcess& process() { return *process_; }
  const ChildProcess& process() const { return *process_; }
  const TempDir& dir() const { return *dir_; }
  // With observe: the observer's lines that start with prefix (all when it
  // is empty), and its log whole, for failure messages.
  std::vector<std::string> Observations(const std::string& prefix = "") const;
  std::string ObservedLog() const;

  // The ChildProcess's own, for the viewer.
  bool WaitExit(double seconds) { return process_->WaitExit(seconds); }
  bool WaitForOutput(const std::string& needle, double seconds) { return process_->WaitForOutput(needle, seconds); }
  int status() const { return process_->status(); }
  bool Running() { return process_->Running(); }
  pid_t pid() const { return process_->pid(); }
  long peakKb() const { return process_->peakKb(); }
  void Signal(int sig) { process_->Signal(sig); }
  const std::string& out() const { return process_->out(); }
  const std::string& err() const { return process_->err(); }

 private:
  void Start(const ViewerOptions& options);

  std::unique_ptr<TempDir> ownDir_;
  const TempDir* dir_ = nullptr;
  std::unique_ptr<ChildProcess> process_;
  bool started_ = false;
  std::string why_;
};

// Options with env and nothing else changed.
ViewerOptions WithEnv(std::vector<std::pair<std::string, std::string>> env);

// Environment that keeps Qt's runtime-folder warning out of stderr.
std::vector<std::pair<std::string, std::string>> QuietEnv(const TempDir& dir);

// Share of the screen's pixels that are not black.
double LitShare(const std::string& rgb);
// Until the screen shows the tube (a lit share above 3 %); false if it has
// not within seconds.
bool WaitForTube(double seconds);
// Where the lit pixels of a screen are, and how many of them are the blue
// of the texture's tiles: the untextured tube is all material red.
struct Picture {
  double litShare = 0.0;
  double blueShare = 0.0;               // of the lit pixels
  double centreX = 0.0, centreY = 0.0;  // the lit pixels' mean place
  int onBorder = 0;                     // lit pixels on the screen's outermost rows and columns
  // Lit pixels on the outermost lit row or column inside the screen (8
  // pixels in from its edges): a few dozen where the tube's outline turns,
  // hundreds where a window smaller than the picture cuts it off.
  int onStraightEdge = 0;

  explicit Picture(const std::string& rgb);
};
std::string Describe(const Picture& p);
// What keeps a picture from being the whole tube, lit and textured, in the
// middle of the screen; empty when nothing does.
std::string WhatIsOff(const Picture& p);
// Share of the screen in the tube's salmon tiles (no desktop background
// here is red): any of the viewer that shows.
double TubeShare(const std::string& rgb);
// What keeps the screen from showing the whole tube, lit and textured, in
// the middle of the viewer's monitor (ScreenRGB), and nothing of it on the
// other one where there are two; empty when nothing does.
std::string WhatIsOffOnTheScreen(const std::string& rgb);
// The whole tube, lit and textured, in the middle of the screen (of the
// viewer's monitor), within seconds (a busy desktop takes a while to show
// a frame): the last look is checked.
void ExpectWholeTubeInTheMiddle(double seconds = 10);
// Share of the pixels that differ between two screens.
double ChangedShare(const std::string& a, const std::string& b);
// The visible window whose title is exactly title; 0 if none within seconds.
unsigned long FindWindow(const std::string& title, double seconds);
bool WindowGone(const std::string& title, double seconds);

// "classic SDL 1.2.15, no window manager" and so on: for failure messages.
std::string Cell();

// LD_PRELOAD of libs (one or more, loaded in that order), keeping a preload
// the test run itself has (the sanitizer runs add one).
std::pair<std::string, std::string> Preload(const std::string& libs);
// Options with the observer in the viewer, and also after it when given.
ViewerOptions Observing(const std::string& also = "");

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};
// A window's place on the screen as the X server has it (under a
// reparenting manager xdotool's geometry is off by the frame).
Rect WindowRect(unsigned long window);
// The same, once the window has stopped moving (a manager may place a new
// window after it is shown).
Rect SettledRect(unsigned long window);
// Moves the pointer there in small steps, as a hand would, and clicks
// button 1: after a single jump weston (10 and 14) at times puts the X
// pointer back where it was, and the click lands there.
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
// here but weston's X manager and xmonad's default configuration, which
// do neither.
bool ManagerTakesRequests();
// Asks the viewer's window to close the way the window manager's close
// does: through the manager where it takes such requests (EWMH), otherwise
// with the WM_DELETE_WINDOW message a manager sends.
bool RequestClose(unsigned long window);
// Whether some client holds the pointer: a grab of ours is refused.
bool PointerHeld();
// Weston 14 at times leaves a mapped X window unshown: where it left
// window (at r on the screen) so, maps it again and says so (true).
bool WestonLeftUnshown(unsigned long window, const Rect& r);
// Until the full-screen viewer (started with observe) shows and takes
// keys; Ready::Shown waits so at start-up.
void AwaitShown(const Viewer& viewer);
