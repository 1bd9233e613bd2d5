// Preloaded into the real twistview by the window tests: it writes what the
// viewer asked of SDL, GL and the toolkit, one line a fact, to the file
// named by OBSERVE_LOG. Nothing here changes what the viewer does.
//
// Flags are written by the names SDL.h gives them, joined by "|" in the
// order of the tables below (SDL_FULLSCREEN|SDL_OPENGL); bits with no name
// follow in hex, and no bit at all is SDL_SWSURFACE (surfaces) or 0.
//
//   init FLAGS -> RESULT                    every SDL_Init (SDL_INIT_VIDEO)
//   mode W H BPP FLAGS -> FLAGS             every SDL_SetVideoMode, and the surface's flags ("null" on failure)
//   toggle -> RESULT FLAGS                  every SDL_WM_ToggleFullScreen, and the surface flags after it
//   grab MODE -> MODE                       every SDL_WM_GrabInput (SDL_GRAB_QUERY, SDL_GRAB_OFF, SDL_GRAB_ON)
//   caption TITLE | ICON                    every SDL_WM_SetCaption
//   attribute ATTR VALUE                    every SDL_GL_SetAttribute (SDL_GL_DEPTH_SIZE 24)
//   event TYPE [details]                    every event the viewer took off the queue but mouse motion:
//     event SDL_KEYDOWN KEY                   KEY as SDL_GetKeyName says it ("escape", "space")
//     event SDL_KEYUP KEY
//     event SDL_VIDEORESIZE W H
//     event SDL_ACTIVEEVENT gained|lost STATE STATE as flags (SDL_APPINPUTFOCUS)
//     event SDL_QUIT
//     event TYPE                              any other type by its name (SDL_VIDEOEXPOSE), or its number
//   frames N fullscreen F size WxH          a run of N buffer swaps, written when something else happens
//   spin A at S                             then the last of those frames' turn about +y (degrees) and
//                                           when it was drawn (CLOCK_MONOTONIC seconds, as the tests read it)
//   enabled CAP CAP ...                     the GL 1.1 capabilities on when the first frame after a viewport
//                                           change begins (so: what Reshape left on)
//   box caption "C" text "T" buttons B default D
//                                           the arguments the viewer gave the message box, buttons by
//                                           QMessageBox's names (Ok, NoButton)
//   box shown title "C" text "T" buttons "B"...
//                                           the box as the toolkit put it on screen, and its buttons' texts
//   box platform NAME                       the toolkit's platform as it shows the box (xcb, wayland)
//   box active                              each time the box gets the keyboard (the toolkit's WindowActivate)
//   box closed
//   sdl quit                                SDL_Quit
#include <GL/gl.h>

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QMessageBox>
#include <QMetaEnum>
#include <QObject>
#include <QString>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "SDL.h"
#include "preload_next.h"

namespace {

std::FILE* Log() {
  static std::FILE* f = [] {
    const char* path = std::getenv("OBSERVE_LOG");
    std::FILE* file = path ? std::fopen(path, "a") : nullptr;
    if (file) setvbuf(file, nullptr, _IOLBF, 0);
    return file;
  }();
  return f;
}

// A value of type T and its name in the library's header.
template <typename T>
struct Named {
  T value;
  const char* name;
};
using Name = Named<Uint32>;

// value's name in names, or its number.
template <typename T, size_t N>
std::string NameOf(T value, const Named<T> (&names)[N]) {
  for (const Named<T>& n : names)
    if (n.value == value) return n.name;
  return std::to_string(static_cast<long>(value));
}

// SDL_SetVideoMode's and a surface's flags. SDL_OPENGLBLIT holds
// SDL_OPENGL's bit, so it comes first.
const Name kSurfaceFlags[] = {
    {SDL_FULLSCREEN, "SDL_FULLSCREEN"}, {SDL_OPENGLBLIT, "SDL_OPENGLBLIT"}, {SDL_OPENGL, "SDL_OPENGL"},
    {SDL_HWSURFACE, "SDL_HWSURFACE"},   {SDL_ASYNCBLIT, "SDL_ASYNCBLIT"},   {SDL_ANYFORMAT, "SDL_ANYFORMAT"},
    {SDL_HWPALETTE, "SDL_HWPALETTE"},   {SDL_DOUBLEBUF, "SDL_DOUBLEBUF"},   {SDL_RESIZABLE, "SDL_RESIZABLE"},
    {SDL_NOFRAME, "SDL_NOFRAME"},       {SDL_HWACCEL, "SDL_HWACCEL"},       {SDL_SRCCOLORKEY, "SDL_SRCCOLORKEY"},
    {SDL_RLEACCELOK, "SDL_RLEACCELOK"}, {SDL_RLEACCEL, "SDL_RLEACCEL"},     {SDL_SRCALPHA, "SDL_SRCALPHA"},
    {SDL_PREALLOC, "SDL_PREALLOC"},
};

const Name kInitFlags[] = {
    {SDL_INIT_TIMER, "SDL_INIT_TIMER"},
    {SDL_INIT_AUDIO, "SDL_INIT_AUDIO"},
    {SDL_INIT_VIDEO, "SDL_INIT_VIDEO"},
    {SDL_INIT_CDROM, "SDL_INIT_CDROM"},
    {SDL_INIT_JOYSTICK, "SDL_INIT_JOYSTICK"},
    {SDL_INIT_NOPARACHUTE, "SDL_INIT_NOPARACHUTE"},
    {SDL_INIT_EVENTTHREAD, "SDL_INIT_EVENTTHREAD"},
};

const Name kAppStates[] = {{SDL_APPMOUSEFOCUS, "SDL_APPMOUSEFOCUS"},
                           {SDL_APPINPUTFOCUS, "SDL_APPINPUTFOCUS"},
                           {SDL_APPACTIVE, "SDL_APPACTIVE"}};

// The flags in bits by name; none is none.
template <size_t N>
std::string Flags(Uint32 bits, const Name (&names)[N], const char* none) {
  std::string text;
  for (const Name& n : names) {
    if ((bits & n.value) != n.value) continue;
    text += (text.empty() ? "" : "|") + std::string(n.name);
    bits &= ~n.value;
  }
  if (bits != 0) {
    char rest[16];
    std::snprintf(rest, sizeof rest, "0x%x", bits);
    text += (text.empty() ? "" : "|") + std::string(rest);
  }
  return text.empty() ? none : text;
}

std::string SurfaceFlags(Uint32 bits) { return Flags(bits, kSurfaceFlags, "SDL_SWSURFACE"); }

const char* GrabName(SDL_GrabMode mode) {
  return mode == SDL_GRAB_QUERY ? "SDL_GRAB_QUERY" : mode == SDL_GRAB_OFF ? "SDL_GRAB_OFF" : "SDL_GRAB_ON";
}

const Named<SDL_GLattr> kAttributes[] = {
    {SDL_GL_RED_SIZE, "SDL_GL_RED_SIZE"},
    {SDL_GL_GREEN_SIZE, "SDL_GL_GREEN_SIZE"},
    {SDL_GL_BLUE_SIZE, "SDL_GL_BLUE_SIZE"},
    {SDL_GL_ALPHA_SIZE, "SDL_GL_ALPHA_SIZE"},
    {SDL_GL_BUFFER_SIZE, "SDL_GL_BUFFER_SIZE"},
    {SDL_GL_DOUBLEBUFFER, "SDL_GL_DOUBLEBUFFER"},
    {SDL_GL_DEPTH_SIZE, "SDL_GL_DEPTH_SIZE"},
    {SDL_GL_STENCIL_SIZE, "SDL_GL_STENCIL_SIZE"},
    {SDL_GL_ACCUM_RED_SIZE, "SDL_GL_ACCUM_RED_SIZE"},
    {SDL_GL_ACCUM_GREEN_SIZE, "SDL_GL_ACCUM_GREEN_SIZE"},
    {SDL_GL_ACCUM_BLUE_SIZE, "SDL_GL_ACCUM_BLUE_SIZE"},
    {SDL_GL_ACCUM_ALPHA_SIZE, "SDL_GL_ACCUM_ALPHA_SIZE"},
    {SDL_GL_STEREO, "SDL_GL_STEREO"},
    {SDL_GL_MULTISAMPLEBUFFERS, "SDL_GL_MULTISAMPLEBUFFERS"},
    {SDL_GL_MULTISAMPLESAMPLES, "SDL_GL_MULTISAMPLESAMPLES"},
    {SDL_GL_ACCELERATED_VISUAL, "SDL_GL_ACCELERATED_VISUAL"},
    {SDL_GL_SWAP_CONTROL, "SDL_GL_SWAP_CONTROL"},
};

const Named<Uint8> kEventTypes[] = {
    {SDL_ACTIVEEVENT, "SDL_ACTIVEEVENT"},
    {SDL_KEYDOWN, "SDL_KEYDOWN"},
    {SDL_KEYUP, "SDL_KEYUP"},
    {SDL_MOUSEMOTION, "SDL_MOUSEMOTION"},
    {SDL_MOUSEBUTTONDOWN, "SDL_MOUSEBUTTONDOWN"},
    {SDL_MOUSEBUTTONUP, "SDL_MOUSEBUTTONUP"},
    {SDL_JOYAXISMOTION, "SDL_JOYAXISMOTION"},
    {SDL_JOYBALLMOTION, "SDL_JOYBALLMOTION"},
    {SDL_JOYHATMOTION, "SDL_JOYHATMOTION"},
    {SDL_JOYBUTTONDOWN, "SDL_JOYBUTTONDOWN"},
    {SDL_JOYBUTTONUP, "SDL_JOYBUTTONUP"},
    {SDL_QUIT, "SDL_QUIT"},
    {SDL_SYSWMEVENT, "SDL_SYSWMEVENT"},
    {SDL_VIDEORESIZE, "SDL_VIDEORESIZE"},
    {SDL_VIDEOEXPOSE, "SDL_VIDEOEXPOSE"},
    {SDL_USEREVENT, "SDL_USEREVENT"},
};

// StandardButtons by QMessageBox's own names ("Ok", "Ok|Cancel",
// "NoButton"), from its meta-object; in hex where it names none.
std::string Buttons(int buttons) {
  const QMetaObject& meta = QMessageBox::staticMetaObject;
  const int index = meta.indexOfEnumerator("StandardButtons");
  std::string keys;
  if (index >= 0) {
    const QMetaEnum e = meta.enumerator(index);
    if (buttons == 0 && e.valueToKey(0) != nullptr) return e.valueToKey(0);
    // Each button's own name: not FirstButton and LastButton, which only
    // give the range.
    for (int i = 0; i < e.keyCount(); ++i) {
      const std::string key = e.key(i);
      if (key == "FirstButton" || key == "LastButton" || e.value(i) == 0 || (buttons & e.value(i)) != e.value(i))
        continue;
      keys += (keys.empty() ? "" : "|") + key;
    }
  }
  if (!keys.empty()) return keys;
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(buttons));
  return hex;
}

long gFrames = 0;
// The last spin the viewer drew with, and when.
bool gSpun = false;
double gSpin = 0.0, gSpinAt = 0.0;

double MonotonicSeconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

void FlushFrames() {
  if (gFrames == 0 || Log() == nullptr) return;
  const SDL_Surface* s = SDL_GetVideoSurface();
  std::fprintf(Log(), "frames %ld fullscreen %d size %dx%d\n", gFrames,
               s != nullptr && (s->flags & SDL_FULLSCREEN) != 0, s ? s->w : 0, s ? s->h : 0);
  if (gSpun) std::fprintf(Log(), "spin %.3f at %.4f\n", gSpin, gSpinAt);
  gFrames = 0;
}

void Say(const char* format, ...) {
  if (Log() == nullptr) return;
  FlushFrames();
  va_list args;
  va_start(args, format);
  std::vfprintf(Log(), format, args);
  va_end(args);
}

// Every capability that glEnable takes in GL 1.1.
const struct {
  GLenum cap;
  const char* name;
} kCaps[] = {
    {GL_ALPHA_TEST, "GL_ALPHA_TEST"},
    {GL_AUTO_NORMAL, "GL_AUTO_NORMAL"},
    {GL_BLEND, "GL_BLEND"},
    {GL_CLIP_PLANE0, "GL_CLIP_PLANE0"},
    {GL_CLIP_PLANE1, "GL_CLIP_PLANE1"},
    {GL_CLIP_PLANE2, "GL_CLIP_PLANE2"},
    {GL_CLIP_PLANE3, "GL_CLIP_PLANE3"},
    {GL_CLIP_PLANE4, "GL_CLIP_PLANE4"},
    {GL_CLIP_PLANE5, "GL_CLIP_PLANE5"},
    {GL_COLOR_LOGIC_OP, "GL_COLOR_LOGIC_OP"},
    {GL_COLOR_MATERIAL, "GL_COLOR_MATERIAL"},
    {GL_CULL_FACE, "GL_CULL_FACE"},
    {GL_DEPTH_TEST, "GL_DEPTH_TEST"},
    {GL_DITHER, "GL_DITHER"},
    {GL_FOG, "GL_FOG"},
    {GL_INDEX_LOGIC_OP, "GL_INDEX_LOGIC_OP"},
    {GL_LIGHT0, "GL_LIGHT0"},
    {GL_LIGHT1, "GL_LIGHT1"},
    {GL_LIGHT2, "GL_LIGHT2"},
    {GL_LIGHT3, "GL_LIGHT3"},
    {GL_LIGHT4, "GL_LIGHT4"},
    {GL_LIGHT5, "GL_LIGHT5"},
    {GL_LIGHT6, "GL_LIGHT6"},
    {GL_LIGHT7, "GL_LIGHT7"},
    {GL_LIGHTING, "GL_LIGHTING"},
    {GL_LINE_SMOOTH, "GL_LINE_SMOOTH"},
    {GL_LINE_STIPPLE, "GL_LINE_STIPPLE"},
    {GL_MAP1_COLOR_4, "GL_MAP1_COLOR_4"},
    {GL_MAP1_INDEX, "GL_MAP1_INDEX"},
    {GL_MAP1_NORMAL, "GL_MAP1_NORMAL"},
    {GL_MAP1_TEXTURE_COORD_1, "GL_MAP1_TEXTURE_COORD_1"},
    {GL_MAP1_TEXTURE_COORD_2, "GL_MAP1_TEXTURE_COORD_2"},
    {GL_MAP1_TEXTURE_COORD_3, "GL_MAP1_TEXTURE_COORD_3"},
    {GL_MAP1_TEXTURE_COORD_4, "GL_MAP1_TEXTURE_COORD_4"},
    {GL_MAP1_VERTEX_3, "GL_MAP1_VERTEX_3"},
    {GL_MAP1_VERTEX_4, "GL_MAP1_VERTEX_4"},
    {GL_MAP2_COLOR_4, "GL_MAP2_COLOR_4"},
    {GL_MAP2_INDEX, "GL_MAP2_INDEX"},
    {GL_MAP2_NORMAL, "GL_MAP2_NORMAL"},
    {GL_MAP2_TEXTURE_COORD_1, "GL_MAP2_TEXTURE_COORD_1"},
    {GL_MAP2_TEXTURE_COORD_2, "GL_MAP2_TEXTURE_COORD_2"},
    {GL_MAP2_TEXTURE_COORD_3, "GL_MAP2_TEXTURE_COORD_3"},
    {GL_MAP2_TEXTURE_COORD_4, "GL_MAP2_TEXTURE_COORD_4"},
    {GL_MAP2_VERTEX_3, "GL_MAP2_VERTEX_3"},
    {GL_MAP2_VERTEX_4, "GL_MAP2_VERTEX_4"},
    {GL_NORMALIZE, "GL_NORMALIZE"},
    {GL_POINT_SMOOTH, "GL_POINT_SMOOTH"},
    {GL_POLYGON_OFFSET_FILL, "GL_POLYGON_OFFSET_FILL"},
    {GL_POLYGON_OFFSET_LINE, "GL_POLYGON_OFFSET_LINE"},
    {GL_POLYGON_OFFSET_POINT, "GL_POLYGON_OFFSET_POINT"},
    {GL_POLYGON_SMOOTH, "GL_POLYGON_SMOOTH"},
    {GL_POLYGON_STIPPLE, "GL_POLYGON_STIPPLE"},
    {GL_SCISSOR_TEST, "GL_SCISSOR_TEST"},
    {GL_STENCIL_TEST, "GL_STENCIL_TEST"},
    {GL_TEXTURE_1D, "GL_TEXTURE_1D"},
    {GL_TEXTURE_2D, "GL_TEXTURE_2D"},
    {GL_TEXTURE_GEN_Q, "GL_TEXTURE_GEN_Q"},
    {GL_TEXTURE_GEN_R, "GL_TEXTURE_GEN_R"},
    {GL_TEXTURE_GEN_S, "GL_TEXTURE_GEN_S"},
    {GL_TEXTURE_GEN_T, "GL_TEXTURE_GEN_T"},
};

bool gViewportChanged = false;

void SayEnabled() {
  std::string line = "enabled";
  for (const auto& c : kCaps)
    if (glIsEnabled(c.cap)) line += std::string(" ") + c.name;
  Say("%s\n", line.c_str());
}

std::string Quoted(const QString& s) { return "\"" + s.toStdString() + "\""; }

// Sees the box as the toolkit shows it: its window title and its text.
class BoxWatcher : public QObject {
 public:
  bool eventFilter(QObject* object, QEvent* event) override {
    // The toolkit's own show, not the window system's (a spontaneous show
    // comes when the box's window is mapped again: mutter 48 does that as
    // it frames it).
    if (event->type() == QEvent::Show && !event->spontaneous()) {
      if (auto* box = qobject_cast<QMessageBox*>(object)) {
        std::string buttons;
        for (const QAbstractButton* button : box->buttons()) buttons += " " + Quoted(button->text());
        Say("box shown title %s text %s buttons%s\n", Quoted(box->windowTitle()).c_str(), Quoted(box->text()).c_str(),
            buttons.c_str());
        Say("box platform %s\n", QGuiApplication::platformName().toStdString().c_str());
      }
    } else if (event->type() == QEvent::WindowActivate && qobject_cast<QMessageBox*>(object) != nullptr) {
      Say("box active\n");
    }
    return false;
  }
};

}  // namespace

extern "C" {

int SDL_Init(Uint32 flags) {
  static auto next = Next<int (*)(Uint32)>("SDL_Init");
  const int result = next(flags);
  Say("init %s -> %d\n", Flags(flags, kInitFlags, "0").c_str(), result);
  return result;
}

void SDL_Quit(void) {
  static auto next = Next<void (*)(void)>("SDL_Quit");
  Say("sdl quit\n");
  next();
}

SDL_Surface* SDL_SetVideoMode(int w, int h, int bpp, Uint32 flags) {
  static auto next = Next<SDL_Surface* (*)(int, int, int, Uint32)>("SDL_SetVideoMode");
  FlushFrames();
  SDL_Surface* s = next(w, h, bpp, flags);
  if (s != nullptr)
    Say("mode %d %d %d %s -> %s\n", w, h, bpp, SurfaceFlags(flags).c_str(), SurfaceFlags(s->flags).c_str());
  else
    Say("mode %d %d %d %s -> null\n", w, h, bpp, SurfaceFlags(flags).c_str());
  return s;
}

int SDL_WM_ToggleFullScreen(SDL_Surface* surface) {
  static auto next = Next<int (*)(SDL_Surface*)>("SDL_WM_ToggleFullScreen");
  FlushFrames();
  const int result = next(surface);
  const SDL_Surface* s = SDL_GetVideoSurface();
  Say("toggle -> %d %s\n", result, SurfaceFlags(s ? s->flags : 0u).c_str());
  return result;
}

SDL_GrabMode SDL_WM_GrabInput(SDL_GrabMode mode) {
  static auto next = Next<SDL_GrabMode (*)(SDL_GrabMode)>("SDL_WM_GrabInput");
  const SDL_GrabMode result = next(mode);
  Say("grab %s -> %s\n", GrabName(mode), GrabName(result));
  return result;
}

void SDL_WM_SetCaption(const char* title, const char* icon) {
  static auto next = Next<void (*)(const char*, const char*)>("SDL_WM_SetCaption");
  Say("caption %s | %s\n", title ? title : "(null)", icon ? icon : "(null)");
  next(title, icon);
}

int SDL_GL_SetAttribute(SDL_GLattr attr, int value) {
  static auto next = Next<int (*)(SDL_GLattr, int)>("SDL_GL_SetAttribute");
  Say("attribute %s %d\n", NameOf(attr, kAttributes).c_str(), value);
  return next(attr, value);
}

int SDL_PollEvent(SDL_Event* event) {
  static auto next = Next<int (*)(SDL_Event*)>("SDL_PollEvent");
  const int got = next(event);
  if (got && event != nullptr) {
    switch (event->type) {
      case SDL_KEYDOWN:
      case SDL_KEYUP:
        Say("event %s %s\n", NameOf(event->type, kEventTypes).c_str(), SDL_GetKeyName(event->key.keysym.sym));
        break;
      case SDL_VIDEORESIZE:
        Say("event SDL_VIDEORESIZE %d %d\n", event->resize.w, event->resize.h);
        break;
      case SDL_ACTIVEEVENT:
        Say("event SDL_ACTIVEEVENT %s %s\n", event->active.gain ? "gained" : "lost",
            Flags(event->active.state, kAppStates, "0").c_str());
        break;
      case SDL_MOUSEMOTION:
        break;  // too many to be worth a line
      default:
        Say("event %s\n", NameOf(event->type, kEventTypes).c_str());
        break;
    }
  }
  return got;
}

void SDL_GL_SwapBuffers(void) {
  static auto next = Next<void (*)(void)>("SDL_GL_SwapBuffers");
  next();
  ++gFrames;
}

// The viewer turns the tube by minus its spin once a frame.
void glRotatef(GLfloat angle, GLfloat x, GLfloat y, GLfloat z) {
  static auto next = Next<void (*)(GLfloat, GLfloat, GLfloat, GLfloat)>("glRotatef");
  next(angle, x, y, z);
  if (x != 0.0f || y != 1.0f || z != 0.0f) return;
  gSpun = true;
  gSpin = -angle;
  gSpinAt = MonotonicSeconds();
}

void glViewport(GLint x, GLint y, GLsizei w, GLsizei h) {
  static auto next = Next<void (*)(GLint, GLint, GLsizei, GLsizei)>("glViewport");
  next(x, y, w, h);
  gViewportChanged = true;
}

void glClear(GLbitfield mask) {
  static auto next = Next<void (*)(GLbitfield)>("glClear");
  if (gViewportChanged) {
    gViewportChanged = false;
    SayEnabled();
  }
  next(mask);
}

// QMessageBox::information(QWidget*, const QString&, const QString&, QMessageBox::StandardButtons,
//                          QMessageBox::StandardButton), in Qt 5 and Qt 6 alike
int _ZN11QMessageBox11informationEP7QWidgetRK7QStringS4_6QFlagsINS_14StandardButtonEES6_(
    QWidget* parent, const QString& caption, const QString& text, QMessageBox::StandardButtons buttons,
    QMessageBox::StandardButton defaultButton) {
  using Fn =
      int (*)(QWidget*, const QString&, const QString&, QMessageBox::StandardButtons, QMessageBox::StandardButton);
  static auto next = Next<Fn>("_ZN11QMessageBox11informationEP7QWidgetRK7QStringS4_6QFlagsINS_14StandardButtonEES6_");
  static BoxWatcher* watcher = nullptr;
  if (watcher == nullptr && qApp != nullptr) {
    watcher = new BoxWatcher;
    qApp->installEventFilter(watcher);
  }
  Say("box caption %s text %s buttons %s default %s\n", Quoted(caption).c_str(), Quoted(text).c_str(),
      Buttons(int(buttons)).c_str(), Buttons(defaultButton).c_str());
  const int result = next(parent, caption, text, buttons, defaultButton);
  Say("box closed\n");
  return result;
}

}  // extern "C"
