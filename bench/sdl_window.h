#pragma once

#include <cstdio>

#include "SDL.h"

// The viewer's window, for the programs that measure against it: SDL video,
// 24 depth bits, full-screen 640 x 480 OpenGL. Returns 0, or the viewer's
// start-up status (1 or 2) after saying what failed.
inline int OpenViewerWindow() {
  if (SDL_Init(SDL_INIT_VIDEO) < 0) {
    std::fprintf(stderr, "Unable to initialize SDL: %s\n", SDL_GetError());
    return 1;
  }
  SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 24);
  if (SDL_SetVideoMode(640, 480, 0, SDL_FULLSCREEN | SDL_OPENGL) == nullptr) {
    std::fprintf(stderr, "Unable to create OpenGL screen: %s\n", SDL_GetError());
    SDL_Quit();
    return 2;
  }
  return 0;
}
