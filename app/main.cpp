#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QMessageBox>
#include <QObject>
#include <QString>
#include <QWidget>
#include <QWindow>
#include <cstdlib>

#include "SDL.h"
#include "frame.h"
#include "gl_setup.h"
#include "mesh.h"
#include "process_setup.h"
#include "profile.h"
#include "startup_tube.h"
#include "texture_decoder.h"
#include "window_system.h"

namespace {

// The name window lists and the window manager's frame show.
const char kTitle[] = "twistview";

// Looks after the box while it lives, through the toolkit's events.
//
// The box is made transient for the viewer's window, so that managers keep
// it above the viewer and hand it the keyboard when the viewer is clicked.
// It has no parent widget (the viewer's window is SDL's), and without a
// transient parent the toolkit marks it transient for its own hidden group
// leader, which no manager relates to the viewer. Set when the box is shown:
// the toolkit writes WM_TRANSIENT_FOR from it as it maps the window, just
// after.
//
// The box stops being modal as it is closed, just before the toolkit hides
// it; managers see it modal (_NET_WM_STATE_MODAL) for as long as it is up.
// Qt 5.15, hiding a modal window, looks for the window under the pointer to
// send it an enter event: QXcbWindow::hide walks down from the root with
// TranslateCoordinates while the manager tears down the box's frame, and
// when the walk reaches the frame after it has gone, Qt prints "XCB error:
// 3 (BadWindow) ... major code: 40 (TranslateCoords)" on stderr. The viewer
// has no window of the toolkit's to enter.
class BoxWatch : public QObject {
 public:
  explicit BoxWatch(unsigned long window) : owner_(window != 0 ? QWindow::fromWinId(window) : nullptr) {
    QCoreApplication::instance()->installEventFilter(this);
  }
  ~BoxWatch() override { delete owner_; }
  BoxWatch(const BoxWatch&) = delete;
  BoxWatch& operator=(const BoxWatch&) = delete;

  bool eventFilter(QObject* object, QEvent* event) override {
    auto* box = qobject_cast<QMessageBox*>(object);
    if (box == nullptr || box->windowHandle() == nullptr) return false;
    if (event->type() == QEvent::Show) {
      if (owner_ != nullptr && box->windowHandle()->transientParent() == nullptr)
        box->windowHandle()->setTransientParent(owner_);
      // OK, Return and Escape all click the one button. A member function:
      // Qt 6 makes no unique connection to a lambda.
      connect(box, &QMessageBox::buttonClicked, this, &BoxWatch::ButtonClicked, Qt::UniqueConnection);
    } else if (event->type() == QEvent::Close) {
      Closing(box);  // the manager's close
    } else if (event->type() == QEvent::WindowDeactivate && box->isVisible() && ViewerHasKeyboard()) {
      // The blocked viewer took the keyboard (a click on it): the box takes
      // it back, on top. IceWM 3.3.1 and i3 4.22 give a clicked window the
      // keyboard even when a modal box is transient for it, and i3 raises
      // it over the box too.
      box->raise();
      box->activateWindow();
    }
    return false;
  }

  void ButtonClicked() {
    if (auto* box = qobject_cast<QMessageBox*>(sender())) Closing(box);
  }

 private:
  static void Closing(QMessageBox* box) {
    if (box->windowHandle() != nullptr) box->windowHandle()->setModality(Qt::NonModal);
  }

  QWindow* owner_;
};

// Full screen, SDL holds the keyboard or the pointer and the box could
// never be closed: leave full screen while it is up and let go of the
// input (sdl12-compat keeps the pointer confined after leaving), then put
// both back as they were.
void ShowMessageBox() {
  SDL_Surface* screen = SDL_GetVideoSurface();
  const SDL_GrabMode grab = SDL_WM_GrabInput(SDL_GRAB_QUERY);
  const bool left = screen != nullptr && (screen->flags & SDL_FULLSCREEN) != 0 && SDL_WM_ToggleFullScreen(screen) != 0;
  SDL_WM_GrabInput(SDL_GRAB_OFF);
  ReleaseHeldPointer();

  const QString caption("asdfads");
  const QString text("Asdfadsf");
  {
    const BoxWatch watch(ViewerClientWindow());
    // One OK button; with no other, Return and Escape press it as well.
    QMessageBox::information(nullptr, caption, text, QMessageBox::Ok);
  }

  // A close request that came while the box was up must outlive the return
  // to full screen.
  KeepCloseRequests();
  // The toolkit destroys the box's window only when it next handles its
  // events: now, not at the next box.
  QCoreApplication::processEvents();
  // A user waits at most 2 s for the spin to come back.
  RegainKeyboardFocus(500, 2000);
  if (left) {
    SDL_WM_ToggleFullScreen(SDL_GetVideoSurface());
    FitFullScreenWindow();
  }
  SDL_WM_GrabInput(grab);
}

// While a load waits: a quit (Escape, a close request, SIGTERM, SIGINT)
// gives it up, and the loop ends at its next pass; every other event waits
// its turn in SDL's queue.
bool QuitWhileLoading() {
  if (QuitRequested()) return true;
  SDL_PumpEvents();
  SDL_Event events[64];
  bool quit = SDL_PeepEvents(events, 1, SDL_PEEKEVENT, SDL_QUITMASK) > 0;
  const int keys = quit ? 0 : SDL_PeepEvents(events, 64, SDL_PEEKEVENT, SDL_KEYDOWNMASK);
  for (int i = 0; i < keys; ++i) quit = quit || events[i].key.keysym.sym == SDLK_ESCAPE;
  if (quit) RequestQuit();
  return quit;
}

}  // namespace

int main(int argc, char* argv[]) {
  PrepareProcess();
  // SDL video, 24 depth bits, the full-screen 640 x 480 OpenGL mode; a
  // failure is reported, and ends the process, with its own status. The
  // fatal-signal handlers replace SDL's as soon as SDL has installed them.
  if (const int status = OpenViewerWindow(kTitle, InstallFatalSignalHandlers)) std::exit(status);

  // The toolkit comes up only once SDL has a window: without a display it
  // would abort the process before SDL could report the failure. It still
  // exists before the first image load and the first box.
  LendRuntimeFolderToToolkit();
  QApplication app(argc, argv);
  TakeBackRuntimeFolder();

  Profile profile;  // the tube's cross-section, kept until shutdown
  BuildStartupTube(gMesh, profile);

  SetLoadGiveUpCheck(QuitWhileLoading);
  bool quit = false;
  Reshape(640, 480);
  int width = 640, height = 480;  // the size Reshape last had

  SDL_Event event;
  while (!quit) {
    // SIGTERM or SIGINT (at any moment since start-up), or a quit that gave
    // up a load: whatever is still queued is not handled.
    if (QuitRequested()) break;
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
      case SDL_ACTIVEEVENT:
        FollowKeyboard();
        break;
      case SDL_VIDEORESIZE:
        // sdl12-compat reports the mode's own size again whenever full
        // screen is left and re-entered; only a new size is a resize.
        if (event.resize.w == width && event.resize.h == height) break;
        width = event.resize.w;
        height = event.resize.h;
        SDL_SetVideoMode(width, height, 0, kViewerVideoFlags);
        FitFullScreenWindow();
        Reshape(width, height);
        break;
      default:
        break;
    }
  }

  SDL_Quit();
  return 0;  // the profile, then the application object, go out of scope
}
