#include "frame_pacer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

struct Call {
  std::uint32_t tick;
  bool draws;
  float angleAfter;
};

struct PacingCase {
  const char* name;
  std::vector<Call> calls;
};

TEST(FramePacer, DrawsOnceTenMillisecondsHavePassedSinceTheLastDrawnFrame) {
  const std::uint32_t wrapStart = 0xFFFFFFF6u;  // 10 ticks before the counter wraps
  const PacingCase cases[] = {
      {"the first call only starts the clock", {{5000, false, 0.0f}}},
      {"9 ticks: nothing; 10 ticks: 0.9 degrees",
       {{100, false, 0.0f}, {110, true, 0.9f}, {119, false, 0.9f}, {120, true, 1.8f}}},
      {"every 4 ticks: every third call draws, 1.08 degrees each",
       {{0, false, 0.0f},
        {4, false, 0.0f},
        {8, false, 0.0f},
        {12, true, 1.08f},
        {16, false, 1.08f},
        {20, false, 1.08f},
        {24, true, 2.16f}}},
      {"a box open for 61.23 s: the next frame turns by all of it, within one turn",
       {{0, false, 0.0f}, {10, true, 0.9f}, {61240, true, std::fmod(0.9f + 61.23f * 90.0f, 360.0f)}}},
      {"a 7 s pause: three quarters of a turn past one whole turn, at 270 degrees",
       {{0, false, 0.0f}, {7000, true, 270.0f}}},
      {"the counter wraps",
       {{wrapStart, false, 0.0f}, {wrapStart + 10u, true, 0.9f}, {4u, false, 0.9f}, {10u, true, 1.8f}}},
      {"a counter that steps back draws nothing", {{1000, false, 0.0f}, {1010, true, 0.9f}, {900, false, 0.9f}}},
  };
  for (const PacingCase& c : cases) {
    SCOPED_TRACE(c.name);
    FramePacer pacer;
    for (size_t i = 0; i < c.calls.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "call " << i << " at tick " << c.calls[i].tick);
      EXPECT_EQ(pacer.Tick(c.calls[i].tick), c.calls[i].draws);
      EXPECT_NEAR(pacer.Angle(), c.calls[i].angleAfter, 1e-4f);
    }
  }
}

TEST(FramePacer, IntervalCountsFromTheLastDrawnFrameNotTheLastCall) {
  FramePacer pacer;
  pacer.Tick(0);
  EXPECT_TRUE(pacer.Tick(10));
  for (std::uint32_t t = 11; t < 20; ++t) EXPECT_FALSE(pacer.Tick(t));
  EXPECT_EQ(pacer.LastFrame(), 10u);
  EXPECT_TRUE(pacer.Tick(20));
  EXPECT_EQ(pacer.LastFrame(), 20u);
}

TEST(FramePacer, AfterFourSecondsTheTubeStandsAsItStarted) {
  FramePacer pacer;
  pacer.Tick(0);
  for (std::uint32_t t = 10; t <= 4000; t += 10) ASSERT_TRUE(pacer.Tick(t));
  const float a = pacer.Angle();
  // 400 float additions of 0.9: within a hundredth of a degree of a full turn.
  EXPECT_LT(std::min(a, 360.0f - a), 0.01f) << a;
}

// A float angle left to grow loses its steps' fraction after hours, and
// the tube freezes at 2^24 degrees (47 hours at 100 frames a second).
TEST(FramePacer, AngleDoesNotFreezeOnLongRuns) {
  FramePacer pacer;
  std::uint32_t t = 0x7FFFFF00u;  // crosses the signed and the unsigned wrap on the way
  pacer.Tick(t);
  float before = pacer.Angle();
  for (int frame = 0; frame < 10000000; ++frame) {
    t += 10;
    ASSERT_TRUE(pacer.Tick(t));
    const float after = pacer.Angle();
    float step = after - before;
    if (step < 0) step += 360.0f;
    ASSERT_NEAR(step, 0.9f, 0.001f) << "frame " << frame;
    ASSERT_GE(after, 0.0f);
    ASSERT_LE(after, 360.0f);
    before = after;
  }
}

TEST(FramePacer, AnHourLongPauseStaysWithinOneTurn) {
  FramePacer pacer;
  pacer.Tick(0);
  ASSERT_TRUE(pacer.Tick(3600u * 1000u + 7u));
  const float a = pacer.Angle();
  EXPECT_FALSE(std::isnan(a));
  EXPECT_GE(a, 0.0f);
  EXPECT_LT(a, 360.0f);
  EXPECT_NEAR(a, std::fmod(3600.007 * 90.0, 360.0), 1e-3);
  ASSERT_TRUE(pacer.Tick(3600u * 1000u + 17u));
  EXPECT_NEAR(pacer.Angle(), a + 0.9f, 1e-3f);
}

}  // namespace
