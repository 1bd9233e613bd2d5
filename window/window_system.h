#pragma once

#include <string>

#include "SDL.h"

// The viewer's window, and what it asks of the window system directly, past
// SDL 1.2. The floor program of the benchmarks opens its window here too,
// so that it pays what the viewer pays.

// Full screen and OpenGL, nothing else: at start-up and on every resize.
constexpr Uint32 kViewerVideoFlags = SDL_FULLSCREEN | SDL_OPENGL;

// Starts SDL video (then calls afterSdlInit, when given), asks for 24 depth
// bits, names the window and sets the full-screen 640 x 480 OpenGL mode at
// the display's depth, then fits it to the screen where no window manager
// does. Returns 0, or after writing "Unable to initialize SDL: <reason>" 1,
// or after "Unable to create OpenGL screen: <reason>" and SDL_Quit 2 (a
// mode no one can see counts as none). A window system that has not
// answered within kOpenSeconds (open_watch.h) ends the process with the
// same line and status, the reason saying so; quitRequested, when given,
// is asked meanwhile, and a quit request ends the process with status 0.
// toolkitTakesWayland says that the toolkit can show its box where SDL took
// Wayland (ToolkitDisplayAvailable).
int OpenViewerWindow(const char* title, void (*afterSdlInit)() = nullptr, bool (*quitRequested)() = nullptr,
                     bool toolkitTakesWayland = false);

// Classic SDL 1.2.15, as against sdl12-compat (SDL 1.2's interface over SDL
// 2, versions 1.2.50 and up). Valid before SDL_Init.
bool IsClassicSdl();

// Whether SDL draws through its Wayland driver (sdl12-compat over SDL 2
// or SDL 3, in a Wayland session).
bool ViewerOnWayland();

// The handle under which the compositor lets other clients make their
// windows children of the viewer's Wayland window (xdg-foreign v2), as
// SDL 3 exports it for each window; empty where SDL is not on Wayland or
// exported none (SDL 2, a compositor without xdg-foreign).
std::string ViewerExportHandle();

// The rest does nothing when SDL is not drawing on X.

// With no window manager to honour a full-screen request, a top-level
// window stays the size it was made (sdl12-compat then draws for the whole
// screen into a window of the mode's size): make it cover the screen, as a
// manager would. Windows SDL placed itself (override-redirect, as classic
// SDL 1.2's full-screen window is) are left alone. The report of the new
// size that SDL passes back (sdl12-compat over SDL 3 does) is the viewer's
// own doing, not the window system's: it is taken off SDL's queue.
void FitFullScreenWindow();

// Takes off SDL's queue the sizes it reported for the window while the
// viewer was out of full screen for the box: the manager's size for the
// window it left (fluxbox 1.3.5's is 640 x 483), no resize. sdl12-compat
// only: classic SDL 1.2 reports none.
void DropWindowedSizeReports();

// Goes back to full screen after the viewer left it itself (for the box,
// or when the keyboard went), on the monitor it is full screen on, then
// fits the window (FitFullScreenWindow). Nothing when already full screen.
void ReturnToFullScreen();

// Under a manager, on two monitors or more: moves the viewer's window out
// of full screen to the middle of the monitor it is full screen on, where
// the manager puts it back in full screen, and centres the box above it.
void CentreOnFullScreenMonitor();

// Under a manager, on two monitors or more: once the manager has made the
// new full-screen window cover a monitor, takes it to the one it belongs on
// (FullScreenMonitor) if that is another. Classic SDL 1.2 places its
// full-screen window itself.
void PlaceOnFullScreenMonitor();

// On a screen of two or more monitors (RandR 1.5 monitors, or Xinerama's
// heads), the one the viewer is full screen on, in the root window's
// coordinates: the primary, else the first. False with one monitor (the
// whole screen is the viewer's), or where SDL is not on X.
bool FullScreenMonitor(int* x, int* y, int* w, int* h);

// The X window that the window manager manages for the viewer (the one it
// frames and lists), or the viewer's top-level window when no manager
// runs; 0 when SDL is not on X. Windows the toolkit shows are made
// transient for it.
unsigned long ViewerClientWindow();

// Whether the keyboard is with one of the viewer's windows.
bool ViewerHasKeyboard();

// Whether window (one of the toolkit's) is stacked above the viewer's
// window (their top-level windows, the managers' frames where they frame).
bool IsAboveViewer(unsigned long window);

// Lets go of the pointer where SDL still holds it in full screen after it
// was asked to leave: sdl12-compat over SDL 3 with no window manager stays
// full screen (SDL 3 waits for a manager to take the window out of it) and
// keeps the pointer confined, so the box could never be clicked. SDL takes
// the pointer again once its window has the keyboard back.
void ReleaseHeldPointer();

// Makes sure the viewer's window has the keyboard again after the box
// closed: waits firstWait milliseconds for the manager to give it back, and
// returns after budget milliseconds in all, with or without it. With no
// manager it takes the keyboard itself. Managers give it back to the
// previous window; weston's gives it to no one and keeps X clients from
// taking it, so there the window is shown anew, which gets it the keyboard
// (RegainKeyboard). Call it while the window is not full screen.
void RegainKeyboardFocus(int firstWait, int budget);

// Follows the keyboard in full screen, as GLFW does with a full-screen
// window: when the manager gives the keyboard to another window and still
// shows the viewer (Alt+Tab, a click elsewhere), leaves full screen, lets
// go of the input and iconifies the window; when the manager hides the
// viewer itself (another workspace, a minimize), leaves that to it. When
// the keyboard comes back, the viewer is full screen again at once, with
// the grab it had. Classic SDL 1.2.15 leaves full screen by itself when the
// keyboard goes and would go back only 1.5 s after it has it again, later
// still while events keep coming. Nothing happens where no manager runs.
// Call it for each SDL_ACTIVEEVENT; it reads the window system's state, not
// the event, which may be stale (the box's focus changes come after it).
// What it decides, and when, is FollowKeyboardWith's (keyboard_follow.h).
void FollowKeyboard();

// Whether the viewer is out of full screen and minimized because the user
// went to another window (FollowKeyboard), until the keyboard is back. A
// size SDL reports meanwhile is the one the manager gives the window the
// viewer left full screen (fluxbox 1.3.5's is 640 x 483, not the mode's).
bool AwayOutOfFullScreen();

// Moves a close request the window manager sent (WM_DELETE_WINDOW) out of
// X's queue into SDL's as a quit. Classic SDL 1.2 throws X's queue away when
// it goes back to full screen, and a close that came while the box was up
// would go with it. Only the requests: handing SDL the rest of that queue would feed
// it the focus changes the box made, and classic SDL answers those by
// leaving full screen on its own.
void KeepCloseRequests();

// Gives the keyboard to window (one of the toolkit's), now. A toolkit's
// own request carries the time of the last event it saw, and the X server
// ignores it after a later focus change (a manager's, on a click).
void GiveKeyboardTo(unsigned long window);

// Whether key is the window manager's close (Alt+F4) that the manager
// never saw: classic SDL 1.2 grabs the keyboard in full screen, and the
// manager's keys reach the viewer instead. The viewer then closes as the
// manager would have had it close. False where a manager gets its keys
// (sdl12-compat grabs no keyboard, and out of full screen classic SDL
// grabs none) and where no manager runs.
bool IsUnseenManagerClose(const SDL_keysym& key);

// Whether the toolkit will find a display for its box. SDL may have set its
// mode somewhere no one sees (sdl12-compat falls back to an offscreen driver
// when there is no display), and the toolkit aborts the process without one.
// Where SDL took Wayland, toolkitTakesWayland says whether the toolkit can
// take it too; without X it has nothing else. When false, SDL's error text
// says why.
bool ToolkitDisplayAvailable(bool toolkitTakesWayland);
