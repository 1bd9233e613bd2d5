#include "frame_pacer.h"

#include <chrono>
#include <cmath>

std::uint32_t MonotonicMillis() {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  return static_cast<std::uint32_t>(ms);
}

bool FramePacer::Tick(std::uint32_t now) {
  if (!started_) {
    last_ = now;
    started_ = true;
  }
  // Unsigned subtraction, then read as signed: right across the wrap.
  const std::int32_t ticks = static_cast<std::int32_t>(now - last_);
  const double elapsed = static_cast<double>(ticks) * kSecondsPerTick;
  if (elapsed < kMinInterval) return false;

  // Reduced to one turn: a float angle left to grow loses its fraction after
  // hours and stops moving at 2^24 degrees; modulo 360 the picture is the same.
  double angle = static_cast<double>(angle_) + elapsed * kDegreesPerSecond;
  if (angle >= 360.0) angle = std::fmod(angle, 360.0);
  angle_ = static_cast<float>(angle);
  last_ = now;
  return true;
}
