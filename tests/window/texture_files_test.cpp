// Every file of the texture table (texture_cases/texture_cases.cpp) at
// "Texture.png" in a real run of the viewer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "real_run.h"
#include "texture_cases.h"
#include "viewer.h"
#include "xvfb.h"

namespace {

// What every run of the viewer may hold at its peak, all its processes
// counted (the largest of them: each one's figure comes through wait4).
const long kPeakCeilingKb = 600 * 1024;

// The tests run as root, whom permissions do not stop: the viewer then runs
// without the two capabilities that pass over them (its bounding set drops
// them, so its exec cannot bring them back).
std::vector<std::string> DenyingPrefix() {
  if (geteuid() != 0) return {};
  return {"setpriv", "--bounding-set", "-dac_override,-dac_read_search", "--"};
}

class TextureFileTest : public ::testing::TestWithParam<size_t> {
 protected:
  static void SetUpTestSuite() { AdoptOrphans(); }
};

// Whatever the file, the run ends one of two ways: the texture (scaled
// down if large) and nothing said, or the size line "0 0", the tube
// untextured and one line on stderr saying why, and nothing else there.
// Either way the tube is drawn, Escape ends the run normally, nothing of
// it is left behind, and it stays under the memory ceiling.
TEST_P(TextureFileTest, TexturedOrRefusedWithinTheMemoryCeiling) {
  SCOPED_TRACE(Cell());
  const TextureCase& c = TextureCases()[GetParam()];
  if (!HaveReader(c.format)) GTEST_SKIP() << "no " << c.format << " reader here";
  TempDir dir;
  ASSERT_TRUE(c.make(dir.path())) << "could not write the file";
  ViewerOptions options;
  if (c.deniedReading) {
    options.wrapper = DenyingPrefix();
    std::vector<std::string> probe = options.wrapper;
    probe.insert(probe.end(), {"cat", dir.File("Texture.png")});
    ASSERT_NE(RunCommand(probe, 10), 0) << "reading is not really denied here";
  }

  // The size line comes once the load has ended, which the viewer bounds
  // at 30 s for a decode still at work on a busy machine
  // (kDecodeSecondsWorking): wait past that.
  options.readySeconds = 45;
  Viewer viewer(dir, options);
  ASSERT_TRUE(viewer.started()) << viewer.why();
  // The first frame after a 4096 x 4096 upload may take a while on a busy
  // machine: wait for the tube (a watchdog, not a timing).
  EXPECT_TRUE(WaitForTube(15)) << "no tube on the screen";
  ASSERT_TRUE(XDo({"key", "Escape"}));
  ASSERT_TRUE(viewer.WaitExit(20)) << "still running after Escape";
  EXPECT_EQ(viewer.status(), 0) << viewer.err();
  EXPECT_EQ(Joined(StrayProcesses(5)), "");

  EXPECT_EQ(viewer.out(), c.sizeLine);
  const std::vector<std::string> reports = TextureReports(viewer.err());
  if (c.reasons.empty()) {
    EXPECT_TRUE(reports.empty()) << viewer.err();
  } else {
    ASSERT_EQ(reports.size(), 1u) << viewer.err();
    // The viewer's own words are the whole reason; a reader's may sit in a
    // longer text.
    const bool whole = c.kind == CaseKind::NotAPlainFile;
    bool named = false;
    for (const std::string& reason : c.reasons)
      named =
          named || reports[0].find(whole ? "\": " + reason + "; drawing without texture" : reason) != std::string::npos;
    EXPECT_TRUE(named) << reports[0];
  }
  // Nothing but that line: what the readers print stays in the worker.
  size_t lines = 0;
  std::istringstream err(viewer.err());
  for (std::string line; std::getline(err, line);) lines += !line.empty();
  EXPECT_EQ(lines, reports.size()) << viewer.err();
  EXPECT_GT(viewer.peakKb(), 0);
  EXPECT_LT(viewer.peakKb(), kPeakCeilingKb) << "peak " << viewer.peakKb() / 1024 << " MB";
  RecordProperty("peak_kb", std::to_string(viewer.peakKb()));
}

std::vector<size_t> AllCases() {
  std::vector<size_t> indices;
  for (size_t i = 0; i < TextureCases().size(); ++i) indices.push_back(i);
  return indices;
}

INSTANTIATE_TEST_SUITE_P(Files, TextureFileTest, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<size_t>& info) { return TextureCases()[info.param].name; });

}  // namespace
