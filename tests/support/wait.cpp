#include "wait.h"

#include <chrono>
#include <thread>

void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool WaitFor(const std::function<bool()>& condition, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    Pause(50);
  }
}

bool WaitForSteady(const std::function<bool()>& condition, double seconds, double steadySeconds) {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  const auto steady = std::chrono::duration<double>(steadySeconds);
  auto since = Clock::time_point::max();  // when it began to hold
  for (;;) {
    const auto now = Clock::now();
    if (!condition()) {
      since = Clock::time_point::max();
    } else if (since == Clock::time_point::max()) {
      since = now;
    } else if (now - since >= steady) {
      return true;
    }
    if (now > end) return false;
    Pause(50);
  }
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}
