#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "SDL.h"
#include "open_watch.h"
#include "viewer.h"
#include "wait.h"
#include "xvfb.h"

namespace {

const char kSizeLine[] = "QImage loaded 256 256 \n";

// Escape ends the run; the viewer must have been running until then.
void QuitWithEscape(Viewer& v) {
  ASSERT_TRUE(v.Running()) << v.process().err();
  ASSERT_TRUE(XDo({"key", "Escape"}));
  ASSERT_TRUE(v.WaitExit(10)) << "still running after Escape";
  EXPECT_EQ(v.status(), 0) << v.process().err();
}

// stdio keeps what goes to a pipe in its buffer: unflushed, the size line
// would reach a script reading it only when the viewer ends.
TEST(Viewer, SizeLineReachesAPipeWhileRunning) {
  Viewer v;
  ASSERT_TRUE(v.started()) << v.process().err();
  EXPECT_TRUE(v.Running());
  EXPECT_EQ(v.process().out(), kSizeLine);
  QuitWithEscape(v);
  EXPECT_EQ(v.process().out(), kSizeLine);  // printed once, nothing after
}

TEST(Viewer, ShowsTheTubeSpinning) {
  Viewer v;
  ASSERT_TRUE(v.started()) << v.process().err();
  ASSERT_TRUE(WaitForTube(15)) << "no tube on the screen";
  const std::string a = ScreenRGB();
  ASSERT_FALSE(a.empty());
  EXPECT_GT(LitShare(a), 0.03);  // the tube, on a 1024 x 768 root
  EXPECT_LT(LitShare(a), 0.4);
  EXPECT_TRUE(WaitFor([&a] { return ChangedShare(a, ScreenRGB()) > 0.005; }, 5)) << "the tube did not move";
  QuitWithEscape(v);
}

TEST(Viewer, OtherKeysAndClicksChangeNothing) {
  Viewer v;
  ASSERT_TRUE(v.started()) << v.process().err();
  const char* keys[] = {"a", "Return", "Tab", "F1", "Up", "BackSpace", "KP_Enter", "q", "ctrl+c"};
  for (const char* key : keys) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(XDo({"key", key}));
    // The check is that nothing happens: the viewer is given a moment to.
    Pause(150);
    EXPECT_TRUE(v.Running());
    EXPECT_EQ(FindWindow("asdfads", 0), 0u);
  }
  ASSERT_TRUE(XDo({"mousemove", "512", "384", "click", "1"}));
  Pause(200);
  EXPECT_TRUE(v.Running());
  EXPECT_EQ(FindWindow("asdfads", 0), 0u);
  EXPECT_EQ(v.process().out(), kSizeLine);
  QuitWithEscape(v);
}

TEST(Viewer, WithoutTextureFileItStartsAndSaysSo) {
  Viewer v(Viewer::Texture::None);
  ASSERT_TRUE(v.started()) << v.process().err();
  EXPECT_EQ(v.process().out(), "QImage loaded 0 0 \n");
  WaitFor(
      [&v] {
        v.process().Pump();
        return v.process().err().find("\"Texture.png\"") != std::string::npos;
      },
      10);
  EXPECT_NE(v.process().err().find("\"Texture.png\""), std::string::npos) << v.process().err();
  EXPECT_TRUE(WaitForTube(15)) << "no tube on the screen";  // lit, untextured
  QuitWithEscape(v);
}

struct FailureCase {
  const char* name;
  const char* driver;  // SDL_VIDEODRIVER for the run
  bool videoMode;      // the failure comes from the video mode, not SDL_Init
  int status;
  const char* prefix;  // the viewer's words before SDL's reason
};

// What SDL itself says when it fails that way, asked in a child process
// with the same driver: the viewer must quote it, on either SDL 1.2.
std::string SdlReason(const char* driver, bool videoMode) {
  int fds[2];
  if (pipe(fds) != 0) return "(pipe failed)";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    setenv("SDL_VIDEODRIVER", driver, 1);
    std::string reason = "(no failure)";
    if (SDL_Init(SDL_INIT_VIDEO) < 0) {
      reason = SDL_GetError();
    } else if (videoMode) {
      SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 24);
      if (SDL_SetVideoMode(640, 480, 0, SDL_FULLSCREEN | SDL_OPENGL) == nullptr) reason = SDL_GetError();
    }
    if (write(fds[1], reason.data(), reason.size()) < 0) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  std::string reason;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) reason.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return reason;
}

// Runs the viewer in dir, with the shipped texture, to its end: a start
// that must fail, with no window and so no texture loaded. Without
// display, DISPLAY is unset.
std::unique_ptr<Viewer> RunToEnd(const TempDir& dir, ViewerOptions options, bool display) {
  dir.Copy(SHIPPED_TEXTURE, "Texture.png");
  if (!display) options.unsetEnv.push_back("DISPLAY");
  options.ready = ViewerOptions::Ready::Ended;
  // Some of these end at a bound of 10 s, which a busy machine's start-up
  // comes on top of.
  options.readySeconds = 60;
  auto v = std::make_unique<Viewer>(dir, options);
  EXPECT_TRUE(v->started()) << v->why();
  EXPECT_EQ(v->out().find("QImage loaded"), std::string::npos);  // no window, no texture
  return v;
}

TEST(Viewer, StartupFailuresEndWithTheirMessageAndStatus) {
  SCOPED_TRACE(Cell());
  const FailureCase cases[] = {
      {"SDL cannot start video", "bogus", false, 1, "Unable to initialize SDL: "},
      {"no OpenGL mode", "dummy", true, 2, "Unable to create OpenGL screen: "},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = c.prefix + SdlReason(c.driver, c.videoMode) + "\n";
    TempDir dir;
    ViewerOptions options = Observing();
    options.env = {{"SDL_VIDEODRIVER", c.driver}};
    const auto p = RunToEnd(dir, options, true);
    EXPECT_EQ(p->status(), c.status) << p->err();
    EXPECT_NE(p->err().find(line), std::string::npos) << "expected " << line << "got " << p->err();
    // SDL is shut down after a failed mode, not after a failed start.
    EXPECT_EQ(p->Observations("sdl quit").size(), c.videoMode ? 1u : 0u) << p->ObservedLog();
  }
}

// A listening socket at path (abstract where it starts with '@') that takes
// connections and never answers, as a window system that hangs does.
class SilentServer {
 public:
  explicit SilentServer(const std::string& path) {
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
    if (path[0] == '@') address.sun_path[0] = '\0';
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(fd_, 8) != 0) {
      if (fd_ >= 0) close(fd_);
      fd_ = -1;
    }
  }
  ~SilentServer() {
    if (fd_ >= 0) close(fd_);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A window system that never answers would leave the viewer waiting for
// good, with no window, deaf to SIGTERM (SDL 2.32's Wayland driver under
// kwin 6.3 does, in SDL_SetVideoMode). Past the bound the viewer says so,
// at each stage with its own line and status.
TEST(Viewer, StartupFailuresWhereTheWindowSystemNeverAnswersEndAtTheBound) {
  SCOPED_TRACE(Cell());
  // An X display number no server has here: its abstract socket.
  const std::string display = ":" + std::to_string(7000 + getpid() % 1000);
  // Classic SDL is asked for its X11 driver by name; sdl12-compat's SDL is
  // still trying its drivers when X keeps it waiting.
  const std::string x11 = OnSdl12Compat() ? "SDL video driver not yet chosen" : "SDL video driver \"x11\"";
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    bool compatOnly;  // classic SDL 1.2 has no Wayland driver
    int status;
    std::string line;
  } cases[] = {
      {"an X server that takes the connection and never answers",
       {{"DISPLAY", display}},
       false,
       1,
       "Unable to initialize SDL: the window system did not answer within 10 s (" + x11 + ")\n"},
      {"a Wayland compositor that takes the connection and never answers",
       {{"SDL_VIDEODRIVER", "wayland"}, {"WAYLAND_DISPLAY", ""}},
       true,
       1,
       "Unable to initialize SDL: the window system did not answer within 10 s (SDL video driver \"wayland\")\n"},
      {"a full-screen mode that never comes",
       {Preload(FAULT_INJECT), {"FAULT", "hang-mode"}},
       false,
       2,
       "Unable to create OpenGL screen: the window system did not answer within 10 s (SDL video driver \"x11\")\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.compatOnly && !OnSdl12Compat()) continue;
    TempDir dir;
    SilentServer x("@/tmp/.X11-unix/X" + display.substr(1));
    SilentServer wayland(dir.File("wayland-silent"));
    ASSERT_TRUE(x.ok() && wayland.ok());
    std::vector<std::pair<std::string, std::string>> env = c.env;
    for (auto& [name, value] : env)
      if (name == "WAYLAND_DISPLAY") value = dir.File("wayland-silent");
    const auto p = RunToEnd(dir, WithEnv(env), true);
    EXPECT_EQ(p->status(), c.status) << p->err();
    EXPECT_NE(p->err().find(c.line), std::string::npos) << "expected " << c.line << "got " << p->err();
  }
  // A start that is slow because it works (12 s of processor time in the
  // mode, as under valgrind) is no window system that does not answer. On
  // a busy machine those 12 s take minutes of the clock, and the viewer
  // waits for a start at work as long as it is at work, up to its limit:
  // so does the test.
  {
    SCOPED_TRACE("a full-screen mode that takes 12 s of work");
    TempDir dir;
    dir.Copy(SHIPPED_TEXTURE, "Texture.png");
    ViewerOptions options = WithEnv({Preload(FAULT_INJECT), {"FAULT", "slow-mode"}});
    options.readySeconds = kOpenSecondsWorking;
    Viewer v(dir, options);
    ASSERT_TRUE(v.started()) << v.why();
    EXPECT_EQ(v.out(), kSizeLine);
    QuitWithEscape(v);
  }
  // A quit request while the window system keeps it waiting: status 0, and
  // nothing said.
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(std::string(strsignal(sig)) + " while an X server that never answers keeps the start waiting");
    TempDir dir;
    dir.Copy(SHIPPED_TEXTURE, "Texture.png");
    SilentServer x("@/tmp/.X11-unix/X" + display.substr(1));
    ASSERT_TRUE(x.ok());
    ViewerOptions options = WithEnv({{"DISPLAY", display}});
    options.ready = ViewerOptions::Ready::Started;
    Viewer v(dir, options);
    ASSERT_TRUE(v.started()) << v.why();
    Pause(1000);  // well into the wait, and well before its bound
    v.Signal(sig);
    ASSERT_TRUE(v.WaitExit(5)) << "still running after " << strsignal(sig);
    EXPECT_EQ(v.status(), 0) << v.err();
    EXPECT_EQ(v.err(), "");
  }
}

// --help and --version print, and end with status 0 on their own,
// display or none: the viewer never starts. Any other argument is the
// toolkit's, and the viewer runs.
TEST(Viewer, HelpAndVersionPrintAndEndWithoutAWindow) {
  SCOPED_TRACE(Cell());
  const std::string version = std::string("twistview ") + TWISTVIEW_VERSION + "\n";
  const struct {
    const char* name;
    const char* args;  // after the program's name, as a shell splits them
    bool display;
    std::string out;  // the whole of stdout; empty: the viewer runs
  } cases[] = {
      {"--help", "--help", true, "Usage: twistview [--help | --version]\n"},
      {"--version", "--version", true, version},
      {"--version with no display", "--version", false, version},
      {"--version after toolkit options", "-style fusion --version", true, version},
      {"the first of the two", "--version --help", true, version},
      {"a near miss is the toolkit's", "--versions -help", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ViewerOptions options;
    options.wrapper = {"bash", "-c", std::string("exec \"$1\" ") + c.args, "with-arguments"};
    if (c.out.empty()) {
      dir.Copy(SHIPPED_TEXTURE, "Texture.png");
      Viewer v(dir, options);
      ASSERT_TRUE(v.started()) << v.why();
      EXPECT_EQ(v.out(), kSizeLine);
      QuitWithEscape(v);
      continue;
    }
    const auto p = RunToEnd(dir, options, c.display);
    ASSERT_TRUE(p->started()) << "still running";
    EXPECT_EQ(p->status(), 0) << p->err();
    EXPECT_EQ(p->err(), "");
    if (c.out == version) {
      EXPECT_EQ(p->out(), c.out);
    } else {
      EXPECT_EQ(p->out().rfind(c.out, 0), 0u) << p->out();
      EXPECT_NE(p->out().find("--version"), std::string::npos) << p->out();
    }
  }
}

// With no display the toolkit, built first, aborted the process (status
// 134) before SDL could say anything; classic SDL's text-terminal drivers
// then ended it with status 1 and only "Error opening terminal: unknown."
// where TERM is unset or unknown, as it is for services and scripts. In
// every such environment the viewer's own message and status come.
TEST(Viewer, NoDisplayEndsWithTheViewersMessageWhateverTheTerminal) {
  SCOPED_TRACE(Cell());
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> unset;
    std::vector<int> closeFds;
    bool clean;  // nothing of this environment but what the cell needs
  };
  const Case cases[] = {
      {"a terminal's environment", {{"TERM", "xterm"}}, {}, {}, false},
      {"TERM unset", {}, {"TERM"}, {}, false},
      {"TERM unknown", {{"TERM", "unknown"}}, {}, {}, false},
      {"TERM dumb", {{"TERM", "dumb"}}, {}, {}, false},
      {"standard input closed, TERM unset", {}, {"TERM"}, {0}, false},
      {"a clean environment, as env -i gives", {}, {}, {}, true},
      {"a clean environment, standard input closed", {}, {}, {0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ViewerOptions options = WithEnv(c.env);
    options.unsetEnv = c.unset;
    options.closeFds = c.closeFds;
    options.cleanEnv = c.clean;
    const auto p = RunToEnd(dir, options, false);
    const std::string& err = p->err();
    if (p->status() == 1) {
      EXPECT_NE(err.find("Unable to initialize SDL: "), std::string::npos) << err;
    } else {
      EXPECT_EQ(p->status(), 2) << err;  // in particular not 134
      EXPECT_NE(err.find("Unable to create OpenGL screen: "), std::string::npos) << err;
    }
    EXPECT_EQ(err.find("Error opening terminal"), std::string::npos) << err;
  }
}

}  // namespace
