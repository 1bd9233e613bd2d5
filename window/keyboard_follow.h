#pragma once

// What the full-screen viewer does when the keyboard goes and comes back,
// apart from X and SDL: what is asked of the window system and of SDL, and
// in what order. The viewer drives it with X and SDL (FollowKeyboard); the
// tests with a window system and a clock of their own.
class KeyboardFollowSteps {
 public:
  virtual ~KeyboardFollowSteps() = default;
  virtual void Sleep(int milliseconds) = 0;
  // Whether one of the viewer's windows has the keyboard.
  virtual bool HasKeyboard() = 0;
  // Whether another window has it: not one of the viewer's, and not no
  // one (weston 10 and 14 can leave X clients with none, and classic SDL
  // 1.2 then still has the keys through its grab).
  virtual bool KeyboardElsewhere() = 0;
  // Whether the window that has the keyboard belongs to an application,
  // not to the manager itself (the window openbox focuses on an empty
  // workspace, a panel's). False when the window system cannot say.
  virtual bool KeyboardInAClient() = 0;
  // Whether the manager still shows the viewer: not minimized, on the
  // current workspace. False when the window system cannot say.
  virtual bool ShownByManager() = 0;
  // Whether SDL has the viewer full screen.
  virtual bool FullScreen() = 0;
  // Whether classic SDL 1.2 has left full screen by itself (it does 200 ms
  // after the keyboard went, and goes back only 1.5 s after it returned).
  virtual bool LeftByClassicSdl() = 0;
  // Whether SDL, full screen again after the manager showed the viewer
  // anew, draws for a size that is not its window's until it leaves full
  // screen and goes back (sdl12-compat on one monitor of several).
  virtual bool DrawsForAStaleSize() = 0;
  // SDL's input grab: the one asked for (SDL_GrabMode's value), setting it.
  virtual int Grab() = 0;
  virtual void SetGrab(int mode) = 0;
  // Lets go of the keyboard and the pointer.
  virtual void ReleaseInput() = 0;
  // SDL_WM_ToggleFullScreen: whether it toggled.
  virtual bool ToggleFullScreen() = 0;
  virtual void Iconify() = 0;
  // Keeps the close requests that came while away: classic SDL 1.2 throws
  // X's queue away on its way back to full screen.
  virtual void KeepCloseRequests() = 0;
  // Back to full screen after the viewer left it itself.
  virtual void ReturnToFullScreen() = 0;
};

// What FollowKeyboardWith keeps from one call to the next.
struct KeyboardFollowState {
  bool away = false;  // the keyboard went while the viewer was full screen
  bool left = false;  // and the viewer left full screen itself for it
  int grab = 0;       // the input grab it had then (SDL_GRAB_OFF)
};

// Follows the keyboard in full screen, once for each change SDL reports;
// it reads the window system's state, not the change, which may be stale.
// When another application's window has the keyboard and the manager
// still shows the viewer (Alt+Tab, a click elsewhere), it leaves full
// screen, lets go of the input and iconifies the window. When the manager
// hides the viewer itself (another workspace, a minimize) within
// kSettleMilliseconds, or the keyboard is in a window of the manager's own,
// it leaves the window as it is; so too when the keyboard is with no one
// and the manager no longer shows the viewer. A keyboard back with the viewer within
// that time never went. When the keyboard comes back after it went, the
// viewer is full screen again at once, with the grab it had.
void FollowKeyboardWith(KeyboardFollowSteps& steps, KeyboardFollowState& state);

// How long a manager has to hide the viewer itself once the keyboard went,
// and how often it is asked meanwhile.
constexpr int kSettleMilliseconds = 150;
constexpr int kSettlePollMilliseconds = 10;
