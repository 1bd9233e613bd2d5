// The floor: the viewer's window and loop with nothing of its own in them.
// The same window set-up (the viewer's own code for the window system), the
// same poll-one-event loop that never sleeps, the same 100-per-second gate;
// each frame only clears and swaps. No mesh, no texture, no Qt.
#include <GL/gl.h>

#include "SDL.h"
#include "frame_pacer.h"
#include "window_system.h"

int main(int, char**) {
  if (const int status = OpenViewerWindow("floor")) return status;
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
