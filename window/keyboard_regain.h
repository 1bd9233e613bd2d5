#pragma once

#include <cstdint>

// The wait for the keyboard after the box closes, apart from X: what is
// asked of the window system, and when, within one budget of time. The
// viewer drives it with X and SDL's clock; the tests with a clock of their
// own.
class KeyboardRegainSteps {
 public:
  virtual ~KeyboardRegainSteps() = default;
  virtual std::uint32_t Now() = 0;  // milliseconds, any origin, wrapping
  virtual void Sleep(int milliseconds) = 0;
  virtual bool HasKeyboard() = 0;
  // Asks the manager to let go of the window (withdraws it), false when
  // there is no managed window to withdraw; Released() tells when the
  // manager has let go (the window has lost its WM_STATE).
  virtual bool Withdraw() = 0;
  virtual bool Released() = 0;
  // Shows the window again: a newly shown window gets the keyboard.
  virtual void Show() = 0;
};

// Waits for the keyboard to come back, at most firstWait milliseconds;
// then, while it stays away, shows the window anew, up to three times,
// waiting for the manager to let go of it and then for the keyboard. It
// returns once the window has the keyboard (true), or when budget
// milliseconds have gone in all (false): the viewer then goes back to full
// screen without it rather than keep the user waiting. A window withdrawn is
// always shown again, even when time is up; with no window to withdraw it
// gives up after the first wait.
bool RegainKeyboard(KeyboardRegainSteps& steps, int firstWait, int budget);
