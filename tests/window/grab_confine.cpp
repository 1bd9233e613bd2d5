// grab_confine: a plain X client that does to the pointer what SDL does for
// a full-screen window, and nothing else: it maps a window that asks for
// full screen (_NET_WM_STATE_FULLSCREEN), grabs the pointer as soon as the
// window is mapped, confined to the window, and stays for three seconds.
// The weston tests run it on a fresh weston to tell weston's crash from the
// viewer's. Ends with 0, or 1 if the display went away under it.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdio>

namespace {
int OnIoError(Display*) { _exit(1); }
}  // namespace

int main() {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fprintf(stderr, "cannot open display\n");
    return 1;
  }
  XSetIOErrorHandler(OnIoError);
  const int screen = DefaultScreen(d);
  const Window w = XCreateSimpleWindow(d, RootWindow(d, screen), 0, 0, 640, 480, 0, 0, BlackPixel(d, screen));
  XStoreName(d, w, "grab_confine");
  XSelectInput(d, w, StructureNotifyMask);
  const Atom state = XInternAtom(d, "_NET_WM_STATE", False);
  const Atom fullscreen = XInternAtom(d, "_NET_WM_STATE_FULLSCREEN", False);
  XChangeProperty(d, w, state, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&fullscreen), 1);
  XMapRaised(d, w);
  for (XEvent e;;) {
    XNextEvent(d, &e);
    if (e.type == MapNotify) break;
  }
  // As SDL does: retried until the grab succeeds (for a second at most).
  for (int i = 0; i < 100; ++i) {
    if (XGrabPointer(d, w, False, ButtonPressMask | ButtonReleaseMask | PointerMotionMask, GrabModeAsync, GrabModeAsync,
                     w, None, CurrentTime) == GrabSuccess)
      break;
    usleep(10000);
  }
  for (int i = 0; i < 30; ++i) {
    XSync(d, False);
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
    }
    usleep(100000);
  }
  XCloseDisplay(d);
  return 0;
}
