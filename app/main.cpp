#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "SDL.h"
#include "frame.h"
#include "gl_setup.h"
#include "mesh.h"
#include "process_setup.h"
#include "profile.h"
#include "startup_tube.h"
#include "texture_decoder.h"
#include "wayland_box.h"
#include "window_system.h"

namespace {

// The name window lists and the window manager's frame show.
const char kTitle[] = "twistview";

// The keys that press the box's one button in the box itself: Return and
// Enter (its default button), Escape (its escape button) and Space (the
// button has the focus).
bool PressesTheButton(const SDL_keysym& key) {
  switch (key.sym) {
    case SDLK_RETURN:
    case SDLK_KP_ENTER:
    case SDLK_ESCAPE:
    case SDLK_SPACE:
      return true;
    default:
      return false;
  }
}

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
//
// On Wayland a compositor hands the blocked viewer the keyboard when it is
// clicked, where the box is no dialog of the viewer's (Qt 5.15 hands out no
// toplevel to make one of), and the viewer cannot give it back: the keys
// its window gets while the box is up are the box's. Return and Escape
// press the box's button, as in the box, and no key reaches the viewer
// after it. Taking SDL's events meanwhile also answers the compositor's
// pings, which kwin 6.7 otherwise takes for a hung viewer ("Not
// Responding").
class BoxWatch : public QObject {
 public:
  explicit BoxWatch(unsigned long window) : owner_(window != 0 ? QWindow::fromWinId(window) : nullptr) {
    QCoreApplication::instance()->installEventFilter(this);
    watch_.setInterval(50);
    connect(&watch_, &QTimer::timeout, this, [this] {
      if (TakeBackTheKeyboard()) watch_.stop();
    });
    if (ViewerOnWayland()) {
      viewerKeys_.setInterval(50);
      connect(&viewerKeys_, &QTimer::timeout, this, &BoxWatch::TakeViewerKeys);
      viewerKeys_.start();
    }
  }
  ~BoxWatch() override { delete owner_; }
  BoxWatch(const BoxWatch&) = delete;
  BoxWatch& operator=(const BoxWatch&) = delete;

  bool eventFilter(QObject* object, QEvent* event) override {
    // On Wayland the box's window is tied to the viewer's once the toolkit
    // has made its toplevel, which it has by the first expose, and before
    // the box draws itself.
    if (event->type() == QEvent::Expose && object == boxWindow_ && !tied_) {
      tied_ = true;
      TieBoxToViewer(boxWindow_);
    }
    auto* box = qobject_cast<QMessageBox*>(object);
    if (box == nullptr || box->windowHandle() == nullptr) return false;
    if (event->type() == QEvent::Show) {
      if (owner_ != nullptr && box->windowHandle()->transientParent() == nullptr)
        box->windowHandle()->setTransientParent(owner_);
      boxWindow_ = box->windowHandle();
      shown_ = box;
      // The toolkit centres a box without a parent widget on its screen,
      // and takes a screen of two RandR monitors that share one output for
      // one: the middle of the viewer's monitor, then. Before the box is
      // mapped, which follows this event.
      int x = 0, y = 0, w = 0, h = 0;
      if (FullScreenMonitor(&x, &y, &w, &h)) box->move(x + (w - box->width()) / 2, y + (h - box->height()) / 2);
      // OK, Return and Escape all click the one button. A member function:
      // Qt 6 makes no unique connection to a lambda.
      connect(box, &QMessageBox::buttonClicked, this, &BoxWatch::ButtonClicked, Qt::UniqueConnection);
    } else if (event->type() == QEvent::WindowActivate && !placed_) {
      // Some managers place a transient box themselves as they map it,
      // across the seam of two monitors (xfwm4 4.18): once it is up, it
      // goes to the middle of the viewer's monitor.
      placed_ = true;
      int x = 0, y = 0, w = 0, h = 0;
      const QRect frame = box->frameGeometry();
      if (FullScreenMonitor(&x, &y, &w, &h) && !QRect(x, y, w, h).contains(frame.center()))
        box->move(x + (w - frame.width()) / 2, y + (h - frame.height()) / 2);
    } else if (event->type() == QEvent::Close) {
      Closing(box);  // the manager's close
    } else if (event->type() == QEvent::WindowDeactivate && box->isVisible()) {
      // The blocked viewer may have taken the keyboard (a click on it): the
      // box takes it back, on top. IceWM 3.3.1 and i3 4.22 give a clicked
      // window the keyboard even when a modal box is transient for it, and
      // i3 raises it over the box too. The keyboard may reach the viewer a
      // moment after the box lost it (xmonad 0.17 moves it twice, on the
      // pointer's way in and on the click): watched while the box is
      // inactive.
      box_ = box;
      if (!TakeBackTheKeyboard()) watch_.start();
    } else if (event->type() == QEvent::WindowActivate) {
      watch_.stop();
    }
    return false;
  }

  // Whether the viewer had the keyboard, which the box then took back.
  bool TakeBackTheKeyboard() {
    if (box_ == nullptr || !box_->isVisible()) {
      watch_.stop();
      return true;
    }
    if (!ViewerHasKeyboard()) return false;
    // Raised only where the click raised the viewer over it (i3): under
    // xmonad 0.17 the restack request has xmonad give the keyboard back to
    // the window it last saw clicked, the viewer, a few milliseconds after
    // the box takes it, and the two go back and forth while the box is up.
    if (!IsAboveViewer(box_->winId())) box_->raise();
    box_->activateWindow();
    // xmonad 0.17 (its default configuration, no EWMH) takes no activation
    // request, and the toolkit's own focus change, timed by the last event
    // it saw, comes before the click's and is ignored: the box takes the
    // keyboard through X itself too.
    GiveKeyboardTo(box_->winId());
    return true;
  }

  void ButtonClicked() {
    if (auto* box = qobject_cast<QMessageBox*>(sender())) Closing(box);
  }

  // The keys that reached the viewer's window since the last look, taken
  // out of SDL's queue; its other events stay for the loop.
  void TakeViewerKeys() {
    SDL_PumpEvents();
    bool press = false;
    SDL_Event keys[16];
    for (int n; (n = SDL_PeepEvents(keys, 16, SDL_GETEVENT, SDL_KEYDOWNMASK | SDL_KEYUPMASK)) > 0;)
      for (int i = 0; i < n; ++i)
        press = press || (keys[i].type == SDL_KEYDOWN && PressesTheButton(keys[i].key.keysym));
    if (!press || shown_ == nullptr || !shown_->isVisible()) return;
    if (QAbstractButton* ok = shown_->button(QMessageBox::Ok)) ok->click();
  }

 private:
  static void Closing(QMessageBox* box) {
    if (box->windowHandle() != nullptr) box->windowHandle()->setModality(Qt::NonModal);
  }

  QWindow* owner_;
  QPointer<QWindow> boxWindow_;
  bool tied_ = false;
  bool placed_ = false;
  QPointer<QMessageBox> box_;
  QTimer watch_;
  QPointer<QMessageBox> shown_;
  QTimer viewerKeys_;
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
  // Managers centre the box over the viewer's window (xfwm4 4.18 does),
  // which a manager placed anywhere, across the seam of two monitors too.
  if (left) CentreOnFullScreenMonitor();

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
    DropWindowedSizeReports();
    ReturnToFullScreen();
  }
  SDL_WM_GrabInput(grab);
}

// Whether the toolkit has a Wayland platform among its plug-ins (Debian's
// qtwayland5, qt6-wayland).
bool ToolkitHasWayland() {
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
  const QString plugins = QLibraryInfo::path(QLibraryInfo::PluginsPath);
#else
  const QString plugins = QLibraryInfo::location(QLibraryInfo::PluginsPath);
#endif
  return !QDir(plugins + "/platforms").entryList({"libqwayland*.so"}, QDir::Files).isEmpty();
}

// Where the user chose no platform, the toolkit's box goes on the window
// system SDL's window is on: the box can be tied to the viewer's window
// (above it, modal for it) only there. The toolkit would go by the session
// otherwise: Qt 6 takes Wayland in a Wayland session, Qt 5 where
// XDG_SESSION_TYPE says Wayland outside GNOME (and says on stderr that it
// does not under GNOME), whatever SDL took; SDL 3 falls back to X where
// the compositor lacks what it needs (wp_fifo_manager_v1).
void ChooseToolkitPlatform(bool toolkitHasWayland) {
  if (const char* chosen = std::getenv("QT_QPA_PLATFORM"); chosen != nullptr && *chosen != '\0') return;
  if (ViewerOnWayland() && toolkitHasWayland)
    setenv("QT_QPA_PLATFORM", "wayland", 1);
  else if (ViewerClientWindow() != 0)
    setenv("QT_QPA_PLATFORM", "xcb", 1);
}

const char kUsage[] =
    "Usage: twistview [--help | --version]\n"
    "Shows a twisted, textured tube spinning in full screen, with Texture.png\n"
    "from the current folder on it. Escape or closing the window ends it;\n"
    "Space shows a message box. Other arguments go to the Qt toolkit.\n"
    "\n"
    "  --help     print this help and exit\n"
    "  --version  print the version and exit\n";

// --help and --version are answered, whichever comes first, before
// anything else starts: no window, no toolkit, no decoder process. Every
// other argument is left alone. -1 when neither is asked for, else the
// exit status.
int AnswerInformationRequest(int argc, char* argv[]) {
  for (int i = 1; i < argc; ++i) {
    const char* text = nullptr;
    if (std::strcmp(argv[i], "--help") == 0) text = kUsage;
    if (std::strcmp(argv[i], "--version") == 0) text = "twistview " TWISTVIEW_VERSION "\n";
    if (text == nullptr) continue;
    std::fputs(text, stdout);
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
  }
  return -1;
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
  if (const int status = AnswerInformationRequest(argc, argv); status >= 0) return status;
  PrepareProcess();
  // SDL video, 24 depth bits, the full-screen 640 x 480 OpenGL mode; a
  // failure is reported, and ends the process, with its own status. The
  // fatal-signal handlers replace SDL's as soon as SDL has installed them.
  // A quit request while the window system keeps the opening waiting ends
  // the process with status 0, as at any other moment.
  const bool toolkitHasWayland = ToolkitHasWayland();
  if (const int status = OpenViewerWindow(kTitle, InstallFatalSignalHandlers, QuitRequested, toolkitHasWayland))
    std::exit(status);
  ChooseToolkitPlatform(toolkitHasWayland);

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
        // Escape; or Alt+F4, the manager's close, where SDL's keyboard grab
        // kept it from the manager.
        if (event.key.keysym.sym == SDLK_ESCAPE || IsUnseenManagerClose(event.key.keysym)) quit = true;
        if (event.key.keysym.sym == SDLK_SPACE) ShowMessageBox();
        break;
      case SDL_ACTIVEEVENT:
        FollowKeyboard();
        break;
      case SDL_VIDEORESIZE:
        // sdl12-compat reports the mode's own size again whenever full
        // screen is left and re-entered; only a new size is a resize. Nor is
        // the size of the window the viewer left full screen and minimized
        // for another: a full-screen mode then takes the minimized window
        // back to full screen, and sdl12-compat 1.2.60 (SDL 2.26), shown
        // again on one monitor of several, goes on drawing for the width
        // of every monitor.
        if ((event.resize.w == width && event.resize.h == height) || AwayOutOfFullScreen()) break;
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
