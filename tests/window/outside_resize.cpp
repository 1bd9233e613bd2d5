// Preloaded into the real twistview by the observed tests. Right after the
// viewer's first SDL_SetVideoMode, before the viewer fits its window to the
// screen, it resizes the viewer's top-level window to OUTSIDE_RESIZE ("W H"),
// over an X connection of its own and waited for, as a window system may
// just then: the report of that size is in what SDL reads next, beside the
// report of the viewer's own fit.
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>

#include "SDL.h"
#include "SDL_syswm.h"
#include "preload_next.h"

namespace {

bool gDone = false;

void ResizeFromOutside() {
  int w = 0, h = 0;
  const char* size = std::getenv("OUTSIDE_RESIZE");
  if (size == nullptr || std::sscanf(size, "%d %d", &w, &h) != 2 || w <= 0 || h <= 0) return;
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (SDL_GetWMInfo(&info) <= 0 || info.subsystem != SDL_SYSWM_X11 || info.info.x11.window == 0) return;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return;
  Window top = info.info.x11.window;
  for (;;) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, top, &root, &parent, &children, &count)) break;
    if (children) XFree(children);
    if (parent == root || parent == 0) break;
    top = parent;
  }
  XResizeWindow(display, top, static_cast<unsigned>(w), static_cast<unsigned>(h));
  XSync(display, False);  // done, and reported to SDL's connection, when this returns
  XCloseDisplay(display);
}

}  // namespace

extern "C" {

SDL_Surface* SDL_SetVideoMode(int w, int h, int bpp, Uint32 flags) {
  static auto next = Next<SDL_Surface* (*)(int, int, int, Uint32)>("SDL_SetVideoMode");
  SDL_Surface* s = next(w, h, bpp, flags);
  if (s != nullptr && !gDone) {
    gDone = true;
    ResizeFromOutside();
  }
  return s;
}

}  // extern "C"
