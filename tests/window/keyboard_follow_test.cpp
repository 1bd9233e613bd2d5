#include "keyboard_follow.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// Where the keyboard is.
enum class Keyboard { kViewer, kOtherApp, kManager, kBox, kNoOne };

// What the window system shows from a time on, ms after the start.
struct Moment {
  int at;
  Keyboard keyboard;
  bool shown;        // by the manager: not minimized, on this workspace
  bool classicLeft;  // classic SDL 1.2 has left full screen by itself
};

// A window system on a clock of its own that moves only when slept on, or
// to the next change SDL reports. What the viewer has SDL and the window
// system do is written down, in order.
class FakeSteps : public KeyboardFollowSteps {
 public:
  FakeSteps(std::vector<Moment> script, bool fullScreen, bool staleSize)
      : script_(std::move(script)), staleSize_(staleSize), fullScreen_(fullScreen) {}

  void MoveTo(int t) {
    if (t > now_) now_ = t;
  }

  void Sleep(int milliseconds) override {
    EXPECT_GT(milliseconds, 0);
    now_ += milliseconds;
  }
  bool HasKeyboard() override { return Now().keyboard == Keyboard::kViewer; }
  bool KeyboardElsewhere() override {
    const Keyboard k = Now().keyboard;
    return k != Keyboard::kViewer && k != Keyboard::kNoOne;
  }
  bool KeyboardInAClient() override { return Now().keyboard != Keyboard::kManager; }
  bool ShownByManager() override { return Now().shown && !iconified_; }
  bool FullScreen() override { return fullScreen_; }
  bool LeftByClassicSdl() override { return Now().classicLeft; }
  bool DrawsForAStaleSize() override { return staleSize_; }
  int Grab() override { return grab_; }
  void SetGrab(int mode) override {
    grab_ = mode;
    calls.push_back("grab " + std::to_string(mode));
  }
  void ReleaseInput() override {
    grab_ = 0;
    calls.push_back("release");
  }
  bool ToggleFullScreen() override {
    calls.push_back("toggle");
    if (!toggles_) return false;
    fullScreen_ = !fullScreen_;
    return true;
  }
  void Iconify() override {
    iconified_ = true;
    calls.push_back("iconify");
  }
  void KeepCloseRequests() override { calls.push_back("keep closes"); }
  void ReturnToFullScreen() override {
    if (!fullScreen_) fullScreen_ = true;
    iconified_ = false;
    calls.push_back("full screen");
  }

  void SetGrabbed(int mode) { grab_ = mode; }
  // SDL_WM_ToggleFullScreen fails (SDL 1.2 returns 0 where the driver
  // cannot toggle).
  void SetTogglesFail() { toggles_ = false; }
  bool fullScreen() const { return fullScreen_; }
  std::vector<std::string> calls;

 private:
  const Moment& Now() const {
    const Moment* m = &script_.front();
    for (const Moment& s : script_)
      if (s.at <= now_) m = &s;
    return *m;
  }

  std::vector<Moment> script_;
  bool staleSize_;
  bool fullScreen_;
  int now_ = 0;
  int grab_ = 0;
  bool iconified_ = false;
  bool toggles_ = true;
};

const Keyboard kViewer = Keyboard::kViewer, kOther = Keyboard::kOtherApp;
const int kGrabbed = 1;  // SDL_GRAB_ON

struct Case {
  const char* name;
  std::vector<Moment> script;
  std::vector<int> changes;  // when SDL reports a change, ms after the start
  bool fullScreen;           // at the start
  bool staleSize;            // sdl12-compat on one monitor of several
  std::vector<std::string> calls;
  bool fullScreenAfter;
  bool awayAfter;
  bool togglesFail = false;  // the window system cannot toggle full screen
};

const Case kCases[] = {
    {"Alt+Tab to another window and back: out of the way, then full screen with the grab again",
     {{0, kOther, true, false}, {1000, kViewer, true, false}},
     {0, 1000},
     true,
     false,
     {"toggle", "release", "iconify", "keep closes", "full screen", "grab 1"},
     true,
     false},
    {"Alt+Tab away: out of full screen, input let go, iconified, away until it is back",
     {{0, kOther, true, false}},
     {0, 500},
     true,
     false,
     {"toggle", "release", "iconify"},
     false,
     true},
    {"a workspace switch: the manager hides the viewer a moment after the keyboard goes, the viewer is left alone",
     {{0, kOther, true, false}, {40, kOther, false, false}, {2000, kViewer, true, false}},
     {0, 2000},
     true,
     false,
     {"grab 1"},
     true,
     false},
    {"a workspace switch under classic SDL, which left full screen itself: back at once, with what came meanwhile",
     {{0, kOther, false, false}, {200, kOther, false, true}, {2000, kViewer, true, true}},
     {0, 300, 2000},
     true,
     false,
     {"keep closes", "toggle", "full screen", "grab 1"},
     true,
     false},
    {"a minimize, back on sdl12-compat on one monitor of two: full screen anew for the window's size",
     {{0, kOther, false, false}, {1500, kViewer, true, false}},
     {0, 1500},
     true,
     true,
     {"toggle", "full screen", "grab 1"},
     true,
     false},
    {"the box, up while the viewer is out of full screen, takes the keyboard and gives it back: nothing to follow",
     {{0, Keyboard::kBox, true, false}, {800, kViewer, true, false}},
     {0, 800},
     false,
     false,
     {},
     false,
     false},
    {"back too soon (fluxbox, busy, at start-up): the keyboard back within the settle, full screen stays",
     {{0, kOther, true, false}, {60, kViewer, true, false}},
     {0, 60},
     true,
     false,
     {},
     true,
     false},
    {"to a window of the manager's own: full screen stays, the return is followed",
     {{0, Keyboard::kManager, true, false}, {900, kViewer, true, false}},
     {0, 900},
     true,
     false,
     {"grab 1"},
     true,
     false},
    {"a manager that hides the viewer only after the settle: taken for the user gone to another window",
     {{0, kOther, true, false}, {kSettleMilliseconds + 50, kOther, false, false}},
     {0},
     true,
     false,
     {"toggle", "release", "iconify"},
     false,
     true},
    {"Alt+Tab away where full screen cannot be left: input let go, not iconified; back: the grab again",
     {{0, kOther, true, false}, {1000, kViewer, true, false}},
     {0, 1000},
     true,
     false,
     {"toggle", "release", "grab 1"},
     true,
     false,
     true},
    {"a minimize that leaves the keyboard with no one (fluxbox), back on sdl12-compat on one monitor of two: full "
     "screen anew for the window's size",
     {{0, Keyboard::kNoOne, false, false}, {1500, kViewer, true, false}},
     {0, 1500},
     true,
     true,
     {"toggle", "full screen", "grab 1"},
     true,
     false},
    {"a minimize that leaves the keyboard with no one, under classic SDL, which left full screen itself: back at "
     "once, with what came meanwhile",
     {{0, Keyboard::kNoOne, false, false}, {200, Keyboard::kNoOne, false, true}, {2000, kViewer, true, true}},
     {0, 300, 2000},
     true,
     false,
     {"keep closes", "toggle", "full screen", "grab 1"},
     true,
     false},
    {"hidden with the keyboard with no one: away until it is back, the window left as it is",
     {{0, Keyboard::kNoOne, false, false}},
     {0, 500},
     true,
     true,
     {},
     true,
     true},
    {"to no one: nothing happens",
     {{0, Keyboard::kNoOne, true, false}, {900, kViewer, true, false}},
     {0, 900},
     true,
     false,
     {},
     true,
     false},
};

TEST(KeyboardFollow, FollowsTheKeyboardAwayAndBackInFullScreen) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeSteps steps(c.script, c.fullScreen, c.staleSize);
    steps.SetGrabbed(kGrabbed);
    if (c.togglesFail) steps.SetTogglesFail();
    KeyboardFollowState state;
    for (const int at : c.changes) {
      steps.MoveTo(at);
      FollowKeyboardWith(steps, state);
    }
    EXPECT_EQ(steps.calls, c.calls);
    EXPECT_EQ(steps.fullScreen(), c.fullScreenAfter);
    EXPECT_EQ(state.away, c.awayAfter);
  }
}

}  // namespace
