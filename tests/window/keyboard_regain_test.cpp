#include "keyboard_regain.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

const int kFirstWait = 500;
const int kBudget = 2000;

// A window system on a clock of its own that moves only when slept on. The
// keyboard comes back at a given time, or after a given number of shows,
// or never; the manager lets go of a withdrawn window after a delay, or
// never.
struct Scripted {
  std::uint32_t start = 0;
  int keyboardAt = -1;      // ms after start, -1: never by itself
  int keyboardOnShow = -1;  // the show that brings it, -1: none
  int releaseAfter = 10;    // ms from a withdraw, -1: never
  bool managed = true;      // a managed window to withdraw
};

class FakeSteps : public KeyboardRegainSteps {
 public:
  explicit FakeSteps(const Scripted& s) : s_(s), now_(s.start) {}

  std::uint32_t Now() override { return now_; }
  void Sleep(int milliseconds) override {
    EXPECT_GT(milliseconds, 0);
    now_ += static_cast<std::uint32_t>(milliseconds);
  }
  bool HasKeyboard() override {
    if (s_.keyboardAt >= 0 && Elapsed() >= s_.keyboardAt) return true;
    return s_.keyboardOnShow > 0 && shows >= s_.keyboardOnShow && !withdrawn_;
  }
  bool Withdraw() override {
    if (!s_.managed) return false;
    EXPECT_FALSE(withdrawn_) << "withdrawn twice without a show between";
    ++withdraws;
    withdrawn_ = true;
    withdrawnAt_ = Elapsed();
    return true;
  }
  bool Released() override { return s_.releaseAfter >= 0 && Elapsed() - withdrawnAt_ >= s_.releaseAfter; }
  void Show() override {
    EXPECT_TRUE(withdrawn_) << "shown without being withdrawn";
    withdrawn_ = false;
    ++shows;
  }

  int Elapsed() const { return static_cast<int>(static_cast<std::int32_t>(now_ - s_.start)); }
  bool withdrawn() const { return withdrawn_; }

  int withdraws = 0;
  int shows = 0;

 private:
  Scripted s_;
  std::uint32_t now_;
  bool withdrawn_ = false;
  int withdrawnAt_ = 0;
};

struct Case {
  const char* name;
  Scripted script;
  bool regained;
  int shows;
  int minElapsed, maxElapsed;  // ms, on the script's clock
};

// One poll of slack past a deadline: the wait sleeps in steps of 10 ms.
const Case kCases[] = {
    {"the manager gives it back at once", {0, 0, -1, 10, true}, true, 0, 0, 0},
    {"the manager gives it back within the first wait", {0, 120, -1, 10, true}, true, 0, 120, 130},
    {"a new show gets it, as under weston", {0, -1, 1, 10, true}, true, 1, kFirstWait, kFirstWait + 30},
    {"the second show gets it", {0, -1, 2, 10, true}, true, 2, kFirstWait, kBudget},
    {"it never comes back: given up on when the budget is spent",
     {0, -1, -1, 10, true},
     false,
     3,
     kBudget,
     kBudget + 10},
    // Shown again at the end of the first round, a third of what the first
    // wait left: 1 s in.
    {"the manager never lets go of the window",
     {0, -1, 1, -1, true},
     true,
     1,
     kFirstWait + (kBudget - kFirstWait) / 3,
     kFirstWait + (kBudget - kFirstWait) / 3 + 10},
    {"no managed window to show anew: given up on after the first wait",
     {0, -1, -1, 10, false},
     false,
     0,
     kFirstWait,
     kFirstWait + 10},
    {"the clock wraps during the wait",
     {std::numeric_limits<std::uint32_t>::max() - 700, -1, -1, 10, true},
     false,
     3,
     kBudget,
     kBudget + 10},
};

TEST(KeyboardRegain, ReturnsOnceTheKeyboardIsBackOrTheBudgetIsSpent) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeSteps steps(c.script);
    EXPECT_EQ(RegainKeyboard(steps, kFirstWait, kBudget), c.regained);
    EXPECT_EQ(steps.shows, c.shows);
    EXPECT_EQ(steps.withdraws, steps.shows);
    EXPECT_FALSE(steps.withdrawn()) << "left withdrawn, so no manager shows it";
    EXPECT_GE(steps.Elapsed(), c.minElapsed);
    EXPECT_LE(steps.Elapsed(), c.maxElapsed);
  }
}

// Under a manager that never gives the keyboard back and is slow to let go
// of a window, the loop stays blocked for the budget at most: the user
// waits 2 s for the spin, not each round's full wait.
TEST(KeyboardRegain, ASlowManagerThatNeverGivesTheKeyboardBackCostsTwoSecondsAtMost) {
  FakeSteps steps(Scripted{0, -1, -1, 2900, true});
  EXPECT_FALSE(RegainKeyboard(steps, kFirstWait, kBudget));
  EXPECT_LE(steps.Elapsed(), kBudget + 10);
  EXPECT_FALSE(steps.withdrawn());
}

}  // namespace
