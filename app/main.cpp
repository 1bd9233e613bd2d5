#include <QApplication>
#include <QMessageBox>
#include <QString>
#include <cstdio>
#include <cstdlib>

#include "SDL.h"
#include "frame.h"
#include "gl_setup.h"
#include "mesh.h"
#include "process_setup.h"
#include "profile.h"

namespace {

const Uint32 kVideoFlags = SDL_FULLSCREEN | SDL_OPENGL;

// Full screen, SDL grabs keyboard and pointer and the box could never be
// closed; so leave full screen while it is up and go back afterwards.
void ShowMessageBox() {
  SDL_Surface* screen = SDL_GetVideoSurface();
  const bool left = screen != nullptr && (screen->flags & SDL_FULLSCREEN) != 0 && SDL_WM_ToggleFullScreen(screen) != 0;

  const QString caption("asdfads");
  const QString text("Asdfadsf");
  // No button texts: the toolkit shows its one OK button.
  QMessageBox::information(nullptr, caption, text, QString(), QString(), QString(), 0, -1);

  if (left) SDL_WM_ToggleFullScreen(SDL_GetVideoSurface());
}

}  // namespace

int main(int argc, char* argv[]) {
  PrepareProcess();
  if (SDL_Init(SDL_INIT_VIDEO) < 0) {
    std::fprintf(stderr, "Unable to initialize SDL: %s\n", SDL_GetError());
    std::exit(1);
  }
  InstallFatalSignalHandlers();
  SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 24);
  if (SDL_SetVideoMode(640, 480, 0, kVideoFlags) == nullptr) {
    std::fprintf(stderr, "Unable to create OpenGL screen: %s\n", SDL_GetError());
    SDL_Quit();
    std::exit(2);
  }

  // The toolkit comes up only once SDL has a window: without a display it
  // would abort the process before SDL could report the failure. It still
  // exists before the first image load and the first box.
  QApplication app(argc, argv);

  Profile profile;  // three sides, radius 1: the cross-section of the tube
  profile.MakePolygonProfile(3, 1.0);
  gMesh.BuildSweep(profile, 36, 3.0f, 120.0f);

  bool quit = false;
  Reshape(640, 480);

  SDL_Event event;
  while (!quit) {
    if (!SDL_PollEvent(&event)) {
      DrawFrame();
      continue;
    }
    switch (event.type) {
      case SDL_QUIT:
        quit = true;
        break;
      case SDL_KEYDOWN:
        if (event.key.keysym.sym == SDLK_ESCAPE) quit = true;
        if (event.key.keysym.sym == SDLK_SPACE) ShowMessageBox();
        break;
      case SDL_VIDEORESIZE:
        SDL_SetVideoMode(event.resize.w, event.resize.h, 0, kVideoFlags);
        Reshape(event.resize.w, event.resize.h);
        break;
      default:
        break;
    }
  }

  SDL_Quit();
  return 0;  // the profile, then the application object, go out of scope
}
