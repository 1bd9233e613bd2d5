#pragma once

#include <cstdio>

#include "SDL.h"
#include "window_system.h"

// The viewer's window, for the programs that measure against it, set up as
// the viewer sets it up: SDL video, 24 depth bits, a caption, full-screen
// 640 x 480 OpenGL, a display the toolkit could use, and the window fitted
// to the screen where no window manager does it (sdl12-compat then draws
// each frame scaled for the whole screen, and that is what the viewer pays
// there). Returns 0, or the viewer's start-up status (1 or 2) after saying
// what failed.
inline int OpenViewerWindow(const char* title) {
  if (SDL_Init(SDL_INIT_VIDEO) < 0) {
    std::fprintf(stderr, "Unable to initialize SDL: %s\n", SDL_GetError());
    return 1;
  }
  SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 24);
  SDL_WM_SetCaption(title, title);
  if (SDL_SetVideoMode(640, 480, 0, SDL_FULLSCREEN | SDL_OPENGL) == nullptr || !ToolkitDisplayAvailable()) {
    std::fprintf(stderr, "Unable to create OpenGL screen: %s\n", SDL_GetError());
    SDL_Quit();
    return 2;
  }
  FitFullScreenWindow();
  return 0;
}
