// The floor: the viewer's window and loop with nothing of its own in them.
// The same SDL 1.2 full-screen 640 x 480 OpenGL mode with 24 depth bits, the
// same poll-one-event loop that never sleeps, the same 100-per-second gate;
// each frame only clears and swaps. No mesh, no texture, no Qt.
#include <GL/gl.h>

#include <cstdio>
#include <cstdlib>

#include "SDL.h"
#include "frame_pacer.h"

int main(int, char**) {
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
  FramePacer pacer;
  bool quit = false;
  SDL_Event event;
  while (!quit) {
    if (!SDL_PollEvent(&event)) {
      if (pacer.Tick(MonotonicMillis())) {
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        SDL_GL_SwapBuffers();
      }
      continue;
    }
    if (event.type == SDL_QUIT || (event.type == SDL_KEYDOWN && event.key.keysym.sym == SDLK_ESCAPE)) quit = true;
  }
  SDL_Quit();
  return 0;
}
