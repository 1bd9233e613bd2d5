// Preloaded into the real twistview by the resize-storm test. Once the
// first frame is on screen it feeds the loop STORM_COUNT resize events of
// assorted sizes (a frame may come between them), records every texture
// name the viewer makes, and when the storm is over and frames flow again
// writes to STORM_REPORT what GL holds:
//   viewport X Y W H
//   textures MADE ALIVE_OLD CURRENT_ALIVE
// then asks the viewer to quit (unless STORM_QUIT is 0: then it leaves the
// viewer running, for a look at the screen). With STORM_WAIT_FILE, the
// storm starts only once that file exists.
#include <GL/gl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "SDL.h"
#include "preload_next.h"

namespace {

struct Size {
  int w, h;
};
// 0 high, 1 x 1 and larger than the screen among ordinary sizes.
const Size kSizes[] = {{640, 0}, {1, 1},    {4096, 4096}, {800, 600}, {1024, 768},  {320, 200},
                       {1, 768}, {1023, 1}, {0, 480},     {640, 480}, {1280, 1024}, {333, 444}};
const Size kLast = {800, 600};

int gCount = -1;  // resizes still to send; -1 before the first frame
int gSent = 0;
int gFrames = 0;
int gFramesAfter = 0;
bool gAlternate = false;
bool gReported = false;
std::vector<GLuint> gNames;

void Report() {
  const char* path = std::getenv("STORM_REPORT");
  std::FILE* f = path ? std::fopen(path, "w") : nullptr;
  if (f == nullptr) return;
  GLint vp[4] = {0, 0, 0, 0};
  glGetIntegerv(GL_VIEWPORT, vp);
  int aliveOld = 0;
  for (size_t i = 0; i + 1 < gNames.size(); ++i)
    if (gNames[i] != gNames.back() && glIsTexture(gNames[i])) ++aliveOld;
  const int current = !gNames.empty() && glIsTexture(gNames.back());
  std::fprintf(f, "viewport %d %d %d %d\ntextures %zu %d %d\n", vp[0], vp[1], vp[2], vp[3], gNames.size(), aliveOld,
               current);
  std::fclose(f);
}

}  // namespace

extern "C" {

void glGenTextures(GLsizei n, GLuint* names) {
  static auto next = Next<void (*)(GLsizei, GLuint*)>("glGenTextures");
  next(n, names);
  for (GLsizei i = 0; i < n; ++i) gNames.push_back(names[i]);
}

void SDL_GL_SwapBuffers(void) {
  static auto next = Next<void (*)(void)>("SDL_GL_SwapBuffers");
  next();
  ++gFrames;
  const char* wait = std::getenv("STORM_WAIT_FILE");
  if (gCount < 0 && wait != nullptr && access(wait, F_OK) != 0) return;
  if (gCount < 0) gCount = std::getenv("STORM_COUNT") ? std::atoi(std::getenv("STORM_COUNT")) : 1000;
  if (gCount == 0) ++gFramesAfter;
}

int SDL_PollEvent(SDL_Event* event) {
  static auto next = Next<int (*)(SDL_Event*)>("SDL_PollEvent");
  if (gCount > 0 && event != nullptr) {
    gAlternate = !gAlternate;
    if (gAlternate || gSent % 3 != 0) {  // now and then an empty pass: a frame between resizes
      const Size s = gCount == 1 ? kLast : kSizes[gSent % (sizeof kSizes / sizeof kSizes[0])];
      event->type = SDL_VIDEORESIZE;
      event->resize.w = s.w;
      event->resize.h = s.h;
      --gCount;
      ++gSent;
      return 1;
    }
    return 0;
  }
  if (gCount == 0 && gFramesAfter >= 20 && !gReported && event != nullptr) {
    Report();
    gReported = true;
    const char* quit = std::getenv("STORM_QUIT");
    if (quit == nullptr || std::atoi(quit) != 0) {
      event->type = SDL_QUIT;
      return 1;
    }
  }
  return next(event);
}

}  // extern "C"
