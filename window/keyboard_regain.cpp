#include "keyboard_regain.h"

#include <algorithm>

namespace {

// How often the window is shown anew before the keyboard is given up on.
const int kShowRounds = 3;

// How often the window system is asked again while waiting.
const int kPollMilliseconds = 10;

// Milliseconds from now until deadline, 0 once it has passed (right across
// the clock's wrap).
int Until(std::uint32_t now, std::uint32_t deadline) {
  const std::int32_t left = static_cast<std::int32_t>(deadline - now);
  return left > 0 ? left : 0;
}

// Polls done() until it holds or deadline passes; whether it held.
template <typename Done>
bool WaitUntil(KeyboardRegainSteps& steps, std::uint32_t deadline, Done done) {
  for (;;) {
    if (done()) return true;
    const int left = Until(steps.Now(), deadline);
    if (left == 0) return false;
    steps.Sleep(std::min(kPollMilliseconds, left));
  }
}

}  // namespace

bool RegainKeyboard(KeyboardRegainSteps& steps, int firstWait, int budget) {
  const std::uint32_t start = steps.Now();
  const std::uint32_t end = start + static_cast<std::uint32_t>(std::max(budget, 0));
  const auto keyboard = [&] { return steps.HasKeyboard(); };
  const std::uint32_t first = start + static_cast<std::uint32_t>(std::clamp(firstWait, 0, std::max(budget, 0)));
  if (WaitUntil(steps, first, keyboard)) return true;

  for (int round = 1; round <= kShowRounds; ++round) {
    const std::uint32_t now = steps.Now();
    const int left = Until(now, end);
    if (left == 0) return false;
    // Each round gets an equal share of what is left, the last one all of
    // it: a busy compositor that takes its time over one round still has
    // time for the next.
    const std::uint32_t roundEnd = now + static_cast<std::uint32_t>(left / (kShowRounds - round + 1));
    if (!steps.Withdraw()) return false;
    WaitUntil(steps, roundEnd, [&] { return steps.Released(); });
    steps.Show();
    if (WaitUntil(steps, roundEnd, keyboard)) return true;
  }
  return false;
}
