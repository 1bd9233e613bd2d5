#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "viewer.h"
#include "wait.h"
#include "xvfb.h"

namespace {

long ResidentKb(pid_t pid) {
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

// A thousand resize events of assorted sizes (0 high, 1 x 1, 4096 x 4096
// among them) fed into the real loop; the last is 800 x 600. The viewer
// must live through them, and earlier textures must be gone from GL.
TEST(ResizeStorm, ThousandResizesLeaveTheLastViewportAndOneTexture) {
  TempDir dir;
  dir.Copy(SHIPPED_TEXTURE, "Texture.png");
  const std::string report = dir.File("report");
  Viewer v(dir, WithEnv({Preload(RESIZE_STORM), {"STORM_COUNT", "1000"}, {"STORM_REPORT", report}}));
  ASSERT_TRUE(v.started()) << v.process().err();
  ASSERT_TRUE(v.WaitExit(240)) << "still running long after the storm";
  EXPECT_EQ(v.status(), 0) << v.process().err();
  EXPECT_EQ(Count(v.process().out(), "QImage loaded 256 256 \n"), 1001u);  // start-up, then one a resize
  const std::string figures = ReadFile(report);
  EXPECT_NE(figures.find("viewport 0 0 800 600\n"), std::string::npos) << figures;
  // 1001 textures made; none of the earlier ones alive; the current one is.
  EXPECT_NE(figures.find("textures 1001 0 1\n"), std::string::npos) << figures;
}

// A real minute of spinning: what the viewer holds does not grow.
TEST(LongRun, ResidentMemoryAfterAMinuteStaysWithinTwoMegabytesOfFiveSeconds) {
  Viewer v;
  ASSERT_TRUE(v.started()) << v.process().err();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const long early = ResidentKb(v.process().pid());
  std::this_thread::sleep_for(std::chrono::seconds(55));
  const long late = ResidentKb(v.process().pid());
  ASSERT_GT(early, 0);
  std::printf("resident after 5 s: %ld kB, after 60 s: %ld kB\n", early, late);
  RecordProperty("rss_5s_kb", std::to_string(early));
  RecordProperty("rss_60s_kb", std::to_string(late));
  EXPECT_LE(late - early, 2048);
  EXPECT_TRUE(v.Running());
  ASSERT_TRUE(XDo({"key", "Escape"}));
  ASSERT_TRUE(v.WaitExit(10));
  EXPECT_EQ(v.status(), 0);
}

}  // namespace
