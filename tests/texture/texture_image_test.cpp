/*
 * Runs FitWithin over a table of sizes and limits, comparing each result with an exact expected
 * size.
 */
#include "texture_image.h"

#include <gtest/gtest.h>

namespace {

TEST(FitWithin, KeepsAspectAndNeverExceedsTheLimit) {
  const struct {
    QSize in;
    int limit;
    // Fractions are not cut off: 3000 * 2048 / 5000 = 1228.8 must give 1229, and 1 * 4096 / 100000
    // must give 1, not 0. Empty and invalid sizes come back unchanged.
    QSize out;
  } cases[] = {
      {{256, 256}, 4096, {256, 256}},       {{4096, 4096}, 4096, {4096, 4096}}, {{16000, 16000}, 4096, {4096, 4096}},
      {{60000, 60000}, 4096, {4096, 4096}}, {{8000, 2000}, 4096, {4096, 1024}}, {{2000, 8000}, 4096, {1024, 4096}},
      {{100000, 1}, 4096, {4096, 1}},       {{5000, 3000}, 2048, {2048, 1229}}, {{0, 0}, 4096, {0, 0}},
      {{-1, -1}, 4096, {-1, -1}},
  };
  for (const auto& c : cases) {
    // Every row fails at the same EXPECT_EQ, so the trace tells which input it was.
    SCOPED_TRACE(testing::Message() << c.in.width() << " x " << c.in.height() << " within " << c.limit);
    EXPECT_EQ(FitWithin(c.in, c.limit), c.out);
  }
}

}  // namespace
