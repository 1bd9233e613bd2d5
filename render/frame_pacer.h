#pragma once

#include <cstdint>

// Milliseconds of a monotonic clock (not the settable system time, not
// processor time), truncated to 32 bits: the pacer's tick source.
std::uint32_t MonotonicMillis();

// When to draw and how far to turn, fed millisecond ticks; no GL here.
//
// A frame is due once 10 ms have passed since the last drawn frame (the
// interval is measured from the last drawn frame, not the last call); the
// spin then advances by 90 degrees per elapsed second. The first tick only
// starts the clock. Tick differences are taken modulo 2^32, so the counter
// may wrap.
class FramePacer {
 public:
  static constexpr double kSecondsPerTick = 0.001;
  static constexpr double kMinInterval = 0.01;  // seconds: at most 100 frames/s
  static constexpr double kDegreesPerSecond = 90.0;

  // True when a frame is due at now; the angle has then been advanced.
  bool Tick(std::uint32_t now);

  // Spin angle in degrees, kept within one turn: [0, 360].
  float Angle() const { return angle_; }
  std::uint32_t LastFrame() const { return last_; }
  bool Started() const { return started_; }

 private:
  bool started_ = false;
  std::uint32_t last_ = 0;
  float angle_ = 0.0f;
};
