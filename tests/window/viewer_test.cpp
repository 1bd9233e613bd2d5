#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "viewer.h"
#include "xvfb.h"

namespace {

void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

const char kSizeLine[] = "QImage loaded 256 256 \n";

// Escape ends the run; the viewer must have been running until then.
void QuitWithEscape(Viewer& v) {
  ASSERT_TRUE(v.Running()) << v.process().err();
  ASSERT_TRUE(XDo({"key", "Escape"}));
  ASSERT_TRUE(v.WaitExit(10)) << "still running after Escape";
  EXPECT_EQ(v.status(), 0) << v.process().err();
}

// The size line used to sit in stdio's buffer while stdout was a pipe; a
// script reading it saw nothing until the viewer ended.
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
  Pause(700);
  const std::string a = ScreenRGB();
  Pause(300);
  const std::string b = ScreenRGB();
  ASSERT_FALSE(a.empty());
  EXPECT_GT(LitShare(a), 0.03);  // the tube, on a 1024 x 768 root
  EXPECT_LT(LitShare(a), 0.4);
  EXPECT_GT(ChangedShare(a, b), 0.005);  // and it moved
  QuitWithEscape(v);
}

TEST(Viewer, EscapeAndQuitRequestsEndWithStatusZero) {
  const struct {
    const char* name;
    bool signal;
  } cases[] = {{"Escape key", false}, {"SIGTERM, SDL's quit request", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Viewer v;
    ASSERT_TRUE(v.started()) << v.process().err();
    Pause(300);
    if (c.signal) {
      v.process().Signal(SIGTERM);
    } else {
      ASSERT_TRUE(XDo({"key", "Escape"}));
    }
    ASSERT_TRUE(v.WaitExit(10));
    EXPECT_EQ(v.status(), 0) << v.process().err();
    EXPECT_EQ(v.process().out(), kSizeLine);
  }
}

TEST(Viewer, OtherKeysAndClicksChangeNothing) {
  Viewer v;
  ASSERT_TRUE(v.started()) << v.process().err();
  const char* keys[] = {"a", "Return", "Tab", "F1", "Up", "BackSpace", "KP_Enter", "q", "ctrl+c"};
  for (const char* key : keys) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(XDo({"key", key}));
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

// Full screen, SDL held keyboard and pointer: the box got neither a key nor
// a click and the viewer hung for good. Each way of closing it must work.
TEST(Viewer, MessageBoxCanBeClosedFromFullScreen) {
  const struct {
    const char* name;
    const char* key;  // nullptr: click the OK button
  } cases[] = {{"Return", "Return"}, {"click on OK", nullptr}, {"Escape closes the box, not the viewer", "Escape"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Viewer v;
    ASSERT_TRUE(v.started()) << v.process().err();
    Pause(300);
    ASSERT_TRUE(XDo({"key", "space"}));
    const unsigned long box = FindWindow("asdfads", 10);
    ASSERT_NE(box, 0u) << "no box titled asdfads";

    // While it is up, the loop is blocked: no frame changes the screen.
    const std::string a = ScreenRGB();
    Pause(300);
    const std::string b = ScreenRGB();
    EXPECT_EQ(ChangedShare(a, b), 0.0);

    if (c.key == nullptr) {
      std::string geometry;
      ASSERT_TRUE(XDo({"getwindowgeometry", "--shell", std::to_string(box)}, &geometry));
      auto field = [&](const std::string& name) {
        const size_t at = geometry.find(name + "=");
        return at == std::string::npos ? -1 : std::stoi(geometry.substr(at + name.size() + 1));
      };
      const int x = field("X"), y = field("Y"), w = field("WIDTH"), h = field("HEIGHT");
      ASSERT_GT(w, 0);
      // The box's one button sits in its bottom-right corner.
      ASSERT_TRUE(XDo({"mousemove", std::to_string(x + w - 51), std::to_string(y + h - 23), "click", "1"}));
    } else {
      ASSERT_TRUE(XDo({"key", c.key}));
    }
    EXPECT_TRUE(WindowGone("asdfads", 10)) << "the box stayed open";
    EXPECT_TRUE(v.Running());

    // The loop goes on: frames again, and the keys reach it again.
    Pause(500);
    const std::string c1 = ScreenRGB();
    Pause(300);
    const std::string c2 = ScreenRGB();
    EXPECT_GT(LitShare(c1), 0.03);
    EXPECT_GT(ChangedShare(c1, c2), 0.005);
    QuitWithEscape(v);
  }
}

TEST(Viewer, WithoutTextureFileItStartsAndSaysSo) {
  Viewer v(Viewer::Texture::None);
  ASSERT_TRUE(v.started()) << v.process().err();
  EXPECT_EQ(v.process().out(), "QImage loaded 0 0 \n");
  Pause(500);
  v.process().Pump();
  EXPECT_NE(v.process().err().find("\"Texture.png\""), std::string::npos) << v.process().err();
  EXPECT_GT(LitShare(ScreenRGB()), 0.03);  // the tube, lit, untextured
  QuitWithEscape(v);
}

struct FailureCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> env;
  int status;
  const char* line;  // the whole message expected on stderr
};

// Runs the viewer in a folder with the shipped texture and waits for its end.
std::unique_ptr<ChildProcess> RunToEnd(const TempDir& dir, std::vector<std::pair<std::string, std::string>> env,
                                       bool display) {
  dir.Copy(SHIPPED_TEXTURE, "Texture.png");
  ProcessOptions options;
  options.argv = {TWISTVIEW_BINARY};
  options.workdir = dir.path();
  options.setEnv = std::move(env);
  options.setEnv.push_back({"XDG_RUNTIME_DIR", dir.path()});
  if (!display) options.unsetEnv = {"DISPLAY"};
  auto p = std::make_unique<ChildProcess>(options);
  EXPECT_TRUE(p->WaitExit(20));
  EXPECT_EQ(p->out().find("QImage loaded"), std::string::npos);  // no window, no texture
  return p;
}

TEST(Viewer, StartupFailuresEndWithTheirMessageAndStatus) {
  const FailureCase cases[] = {
      {"SDL cannot start video", {{"SDL_VIDEODRIVER", "bogus"}}, 1,
       "Unable to initialize SDL: No available video device\n"},
      {"no OpenGL mode", {{"SDL_VIDEODRIVER", "dummy"}}, 2, "Unable to create OpenGL screen: OpenGL not available\n"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto p = RunToEnd(dir, c.env, true);
    EXPECT_EQ(p->status(), c.status) << p->err();
    EXPECT_NE(p->err().find(c.line), std::string::npos) << p->err();
  }
}

// With no display the toolkit, built first, aborted the process (status
// 134) before SDL could say anything. Now SDL reports and the status tells.
TEST(Viewer, NoDisplayEndsWithAMessageNotAnAbort) {
  TempDir dir;
  const auto p = RunToEnd(dir, {}, false);
  const std::string& err = p->err();
  if (p->status() == 1) {
    EXPECT_NE(err.find("Unable to initialize SDL: "), std::string::npos) << err;
  } else {
    EXPECT_EQ(p->status(), 2) << err;  // in particular not 134
    EXPECT_NE(err.find("Unable to create OpenGL screen: "), std::string::npos) << err;
  }
}

}  // namespace
