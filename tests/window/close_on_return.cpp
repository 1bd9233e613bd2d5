// Preloaded into the real twistview by the desktop tests. Once the file
// CLOSE_ON_RETURN names exists (the test makes it while the viewer is
// away), the first time SDL hands the viewer news of its window's return
// (an SDL_ACTIVEEVENT gained) with the keyboard back on the viewer, it sends the viewer's managed window the close a
// window manager sends (WM_DELETE_WINDOW), over an X connection of its own and waited for, before the viewer hears the
// news: the close is in what the viewer's X connection reads next, just as the viewer comes back. Then it makes the
// file named with ".sent" after it. Where the keyboard reaches the viewer only after SDL's last news of the return
// (openbox 3.6 on a busy machine, at times), it sends the close as soon as the keyboard is there, for 2 s after
// that news.
#include <X11/Xlib.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "SDL.h"
#include "SDL_syswm.h"
#include "preload_next.h"

namespace {

bool gSent = false;
// When SDL last gave news of the return while the keyboard was not yet
// back, and when the close was last tried since.
std::chrono::steady_clock::time_point gNewsAt, gTriedAt;
bool gNews = false;

// Whether focus is start or one of the windows around it.
bool Around(Display* display, Window start, Window focus) {
  for (Window w = start; w != 0;) {
    if (w == focus) return true;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, w, &root, &parent, &children, &count)) break;
    if (children) XFree(children);
    if (parent == root) break;
    w = parent;
  }
  return false;
}

// Sends the close, once the viewer has the keyboard (SDL's news of the
// window's return may come before the manager hands it over).
void SendClose() {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (SDL_GetWMInfo(&info) <= 0 || info.subsystem != SDL_SYSWM_X11) return;
  const Window target = info.info.x11.wmwindow != 0 ? info.info.x11.wmwindow : info.info.x11.window;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr || target == 0) return;
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  if (!Around(display, info.info.x11.window, focus) && !Around(display, target, focus)) {
    XCloseDisplay(display);
    return;
  }
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = target;
  e.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, target, False, NoEventMask, &e);
  XSync(display, False);  // sent on to the viewer's connection when this returns
  XCloseDisplay(display);
  gSent = true;
}

}  // namespace

extern "C" {

int SDL_PollEvent(SDL_Event* event) {
  static auto next = Next<int (*)(SDL_Event*)>("SDL_PollEvent");
  const int got = next(event);
  const char* armed = std::getenv("CLOSE_ON_RETURN");
  if (gSent || armed == nullptr) return got;
  const auto now = std::chrono::steady_clock::now();
  const bool news =
      got && event != nullptr && event->type == SDL_ACTIVEEVENT && event->active.gain && access(armed, F_OK) == 0;
  const bool late = gNews && now - gNewsAt < std::chrono::seconds(2) && now - gTriedAt >= std::chrono::milliseconds(5);
  if (!news && !late) return got;
  SendClose();
  gTriedAt = now;
  if (news && !gSent) {
    gNews = true;
    gNewsAt = now;
  }
  if (gSent) {
    if (std::FILE* f = std::fopen((std::string(armed) + ".sent").c_str(), "w")) std::fclose(f);
  }
  return got;
}

}  // extern "C"
