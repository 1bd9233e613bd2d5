// plain_gl_fullscreen: the plainest full-screen SDL 1.2 OpenGL program, on
// whichever SDL 1.2 the loader finds (the cell's): it sets a full-screen
// 640 x 480 OpenGL mode, as the viewer does, clears and swaps for three
// seconds, and ends. None of the viewer's own code: no window fitting, no
// keyboard handling, no toolkit. The weston tests run it on a fresh weston,
// beside grab_confine, to tell weston's crash from the viewer's. Ends with
// 0, or 1 if the mode could not be set.
#include <GL/gl.h>

#include <cstdio>

#include "SDL.h"

int main(int, char**) {
  if (SDL_Init(SDL_INIT_VIDEO) != 0) {
    std::fprintf(stderr, "SDL_Init: %s\n", SDL_GetError());
    return 1;
  }
  if (SDL_SetVideoMode(640, 480, 0, SDL_OPENGL | SDL_FULLSCREEN) == nullptr) {
    std::fprintf(stderr, "SDL_SetVideoMode: %s\n", SDL_GetError());
    SDL_Quit();
    return 1;
  }
  const Uint32 start = SDL_GetTicks();
  while (SDL_GetTicks() - start < 3000) {
    SDL_Event event;
    while (SDL_PollEvent(&event)) {
    }
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    SDL_GL_SwapBuffers();
    SDL_Delay(10);
  }
  SDL_Quit();
  return 0;
}
