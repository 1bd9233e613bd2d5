#include "texture_decoder.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <sstream>
#include <thread>

#include "image_files.h"
#include "temp_dir.h"

namespace {

// The children of pid, from /proc.
std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> children;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      const pid_t p = static_cast<pid_t>(std::atoi(e->d_name));
      if (p <= 0) continue;
      const std::string stat = ReadFile("/proc/" + std::to_string(p) + "/stat");
      const size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 1));
      char state;
      pid_t parent = 0;
      if (rest >> state >> parent && parent == pid) children.push_back(p);
    }
    closedir(d);
  }
  return children;
}

// The worker of the load now running: the decoder's one child.
pid_t WaitForWorker() {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < end) {
    for (pid_t decoder : ChildrenOf(getpid()))
      for (pid_t worker : ChildrenOf(decoder)) return worker;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

class TextureDecoderTest : public ::testing::Test {
 protected:
  // Each test runs in a process of its own (ctest), with no thread yet.
  void SetUp() override { ASSERT_TRUE(StartTextureDecoder()); }
  TempDir dir_;
};

TEST_F(TextureDecoderTest, GivesTheSamePictureAsDecodingInProcess) {
  const TextureImage here = LoadTextureImage(SHIPPED_TEXTURE, kMaxTextureSide);
  const TextureImage there = DecodeTexture(SHIPPED_TEXTURE, kMaxTextureSide);
  ASSERT_TRUE(there.error.isEmpty()) << there.error.toStdString();
  EXPECT_EQ(there.width, here.width);
  EXPECT_EQ(there.height, here.height);
  ASSERT_EQ(there.pixels.size(), here.pixels.size());
  const size_t bytes = static_cast<size_t>(here.pixels.sizeInBytes());
  EXPECT_EQ(std::memcmp(there.pixels.constBits(), here.pixels.constBits(), bytes), 0);
}

// Thousands of scans would keep a reader busy for minutes; the load is cut
// off, the worker killed, and the next load is served as usual.
TEST_F(TextureDecoderTest, ASlowFileIsCutOffAndTheNextLoadWorks) {
  dir_.Write("slow.jpg", GreyJpeg(8000, 8000, true, 50000));
  const auto start = std::chrono::steady_clock::now();
  const TextureImage slow = DecodeTexture(QString::fromStdString(dir_.File("slow.jpg")), kMaxTextureSide);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(slow.pixels.isNull());
  EXPECT_EQ(slow.width, 0);
  EXPECT_NE(slow.error.toStdString().find("decoding took"), std::string::npos) << slow.error.toStdString();
  EXPECT_LT(seconds, 60.0) << "a watchdog only";
  std::printf("cut off after %.3f s\n", seconds);
  EXPECT_TRUE(ChildrenOf(ChildrenOf(getpid()).at(0)).empty()) << "the worker outlived its load";

  const TextureImage next = DecodeTexture(SHIPPED_TEXTURE, kMaxTextureSide);
  EXPECT_TRUE(next.error.isEmpty()) << next.error.toStdString();
  EXPECT_EQ(next.width, 256);
}

// A reader that aborts costs only its worker; the reason names the signal.
// (SIGABRT: a sanitizer build's runtime takes SIGSEGV over and exits.)
TEST_F(TextureDecoderTest, AWorkerThatCrashesIsReportedByItsSignal) {
  dir_.Write("slow.jpg", GreyJpeg(8000, 8000, true, 50000));
  auto load = std::async(std::launch::async, [&] {
    return DecodeTexture(QString::fromStdString(dir_.File("slow.jpg")), kMaxTextureSide);
  });
  const pid_t worker = WaitForWorker();
  ASSERT_GT(worker, 0);
  kill(worker, SIGABRT);
  const TextureImage result = load.get();
  EXPECT_TRUE(result.pixels.isNull());
  EXPECT_NE(result.error.toStdString().find("ended by signal 6"), std::string::npos) << result.error.toStdString();
}

// With the decoder gone, loads say so instead of waiting or crashing.
TEST_F(TextureDecoderTest, ADecoderThatIsGoneIsReported) {
  const std::vector<pid_t> decoders = ChildrenOf(getpid());
  ASSERT_EQ(decoders.size(), 1u);
  kill(decoders[0], SIGKILL);
  waitpid(decoders[0], nullptr, 0);
  const TextureImage result = DecodeTexture(SHIPPED_TEXTURE, kMaxTextureSide);
  EXPECT_TRUE(result.pixels.isNull());
  EXPECT_NE(result.error.toStdString().find("not running"), std::string::npos) << result.error.toStdString();
}

TEST(DescribeWorkerEnd, NamesHowTheWorkerEnded) {
  const struct {
    int status;
    const char* says;
  } cases[] = {
      {-1, "could not start"},
      {3 << 8, "ended with status 3"},
      {SIGSEGV, "ended by signal 11 (Segmentation fault)"},
      {SIGKILL, "ended by signal 9"},
      {SIGXCPU, "took more than 4 s of processor time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    EXPECT_NE(DescribeWorkerEnd(c.status).toStdString().find(c.says), std::string::npos)
        << DescribeWorkerEnd(c.status).toStdString();
  }
}

// The picture's own size on the size line: the header's when the reader
// scaled, else what came out; never more than the limit a side.
TEST(ReadTextureImage, ReportsThePicturesOwnSizeAndKeepsToTheLimit) {
  TempDir dir;
  ASSERT_TRUE(WritePng(dir.File("big.png"), 5000, 1000, 8, false));
  dir.Write("icon.ico", IcoHolding(ReadFile(dir.File("big.png"))));  // says 16 x 16
  const struct {
    const char* file;
    int limit;
    QSize own, pixels;
  } cases[] = {
      {"big.png", 4096, {5000, 1000}, {4096, 819}},
      {"big.png", 1000, {5000, 1000}, {1000, 200}},
      {"icon.ico", 4096, {5000, 1000}, {4096, 819}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " within " + std::to_string(c.limit));
    const TextureImage image = LoadTextureImage(QString::fromStdString(dir.File(c.file)), c.limit);
    ASSERT_TRUE(image.error.isEmpty()) << image.error.toStdString();
    EXPECT_EQ(QSize(image.width, image.height), c.own);
    EXPECT_EQ(image.pixels.size(), c.pixels);
  }
}

}  // namespace
