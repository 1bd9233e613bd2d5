#include "texture_decoder.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <sstream>
#include <thread>

#include "image_files.h"
#include "temp_dir.h"
#include "texture_bytes.h"
#include "texture_cases.h"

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

// The plain-typed form the GL set-up reads: the same size, bytes and
// reason, the bytes still there once the call has returned, for a picture
// and for a missing file.
TEST_F(TextureDecoderTest, BytesForGlAreTheDecodedPictureInPlainTypes) {
  const TextureImage image = DecodeTexture(SHIPPED_TEXTURE, kMaxTextureSide);
  ASSERT_TRUE(image.error.isEmpty()) << image.error.toStdString();
  TextureBytes bytes = DecodeTextureBytes(SHIPPED_TEXTURE, kMaxTextureSide);
  EXPECT_EQ(bytes.error, "");
  EXPECT_EQ(bytes.width, image.width);
  EXPECT_EQ(bytes.height, image.height);
  ASSERT_EQ(bytes.pixelWidth, image.pixels.width());
  ASSERT_EQ(bytes.pixelHeight, image.pixels.height());
  ASSERT_NE(bytes.bits, nullptr);
  const TextureBytes kept = bytes;  // a copy shares the pixels
  bytes = TextureBytes();
  EXPECT_EQ(std::memcmp(kept.bits, image.pixels.constBits(), static_cast<size_t>(image.pixels.sizeInBytes())), 0);

  const TextureBytes missing = DecodeTextureBytes(dir_.File("absent.png").c_str(), kMaxTextureSide);
  EXPECT_EQ(missing.error, "no such file");
  EXPECT_EQ(missing.width, 0);
  EXPECT_EQ(missing.pixelWidth, 0);
  EXPECT_EQ(missing.bits, nullptr);
}

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

bool Has(const QString& text, const std::string& part) { return text.toStdString().find(part) != std::string::npos; }

// An SVG picture whose <image> names another file.
std::string SvgNaming(const std::string& href) {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"64\" "
         "height=\"48\"><rect width=\"64\" height=\"48\" fill=\"#c84\"/><image x=\"0\" y=\"0\" width=\"64\" "
         "height=\"48\" xlink:href=\"" +
         href + "\"/></svg>\n";
}

// The processor time a process has had, in seconds; -1 once it is gone.
double ProcessorSeconds(pid_t pid) {
  std::istringstream stat(ReadFile("/proc/" + std::to_string(pid) + "/stat"));
  std::string field;
  // Past the name, which may hold spaces, in parentheses.
  if (!std::getline(stat, field, ')')) return -1;
  long ticks[2] = {0, 0};
  for (int i = 3; i <= 15 && stat >> field; ++i)
    if (i >= 14) ticks[i - 14] = std::atol(field.c_str());
  return !stat ? -1 : static_cast<double>(ticks[0] + ticks[1]) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Each bound ends the load with its own reason: a reader kept busy by the
// processor-time limit, also on a machine that gives it only a third of a
// core (then past the wall-clock bound, which is for workers that wait); a
// worker that waits instead of working by the wall clock. Either way the
// worker is gone after, and the next load is served.
//
// Which bound comes first is the machine's to decide, not the test's: a
// machine so busy that a working reader gets less than its processor time
// within the working bound (kDecodeSecondsWorking) ends it by the wall
// clock, rightly. So the reason expected follows the processor time the
// worker was seen to have had.
TEST_F(TextureDecoderTest, EachBoundEndsTheLoadWithItsOwnReason) {
  dir_.Write("slow.jpg", GreyJpeg(8000, 8000, true, 50000));
  enum class Worker { Free, Throttled, Stopped };
  const std::string processorReason = "decoding took more than 4 s of processor time";
  const std::string wallReason = "decoding took longer than 10 s";
  const struct {
    const char* name;
    Worker worker;
  } cases[] = {
      {"a reader kept busy (50000 scans)", Worker::Free},
      {"the same, a third of the time stopped", Worker::Throttled},
      {"a worker stopped (SIGSTOP)", Worker::Stopped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    auto load = std::async(std::launch::async, [&] {
      return DecodeTexture(QString::fromStdString(dir_.File("slow.jpg")), kMaxTextureSide);
    });
    const pid_t worker = WaitForWorker();
    ASSERT_GT(worker, 0);
    if (c.worker == Worker::Stopped) kill(worker, SIGSTOP);
    std::atomic<bool> done{false};
    std::atomic<double> used{0};
    // The worker's processor time, last seen while it lived.
    std::thread watch([&done, &used, worker] {
      while (!done) {
        const double seconds = ProcessorSeconds(worker);
        if (seconds > used) used = seconds;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    std::thread throttle;
    if (c.worker == Worker::Throttled) {
      throttle = std::thread([&done, worker] {
        while (!done) {
          kill(worker, SIGSTOP);
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          kill(worker, SIGCONT);
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      });
    }
    const TextureImage slow = load.get();
    const double seconds = SecondsSince(start);
    done = true;
    watch.join();
    if (throttle.joinable()) throttle.join();
    std::printf("%s: \"%s\" after %.3f s, %.2f s of processor time\n", c.name, slow.error.toStdString().c_str(),
                seconds, used.load());
    EXPECT_TRUE(slow.pixels.isNull());
    EXPECT_EQ(slow.width, 0);
    // The processor-time limit ends the worker at its mark; one seen short
    // of it by more than the watch's step was ended by the wall clock.
    const bool starved = used < kDecodeCpuSeconds - 0.2;
    if (c.worker == Worker::Stopped) {
      EXPECT_TRUE(Has(slow.error, wallReason)) << slow.error.toStdString();
    } else if (starved) {
      std::printf("%s: the machine gave the worker %.2f s of processor time in %.1f s\n", c.name, used.load(), seconds);
      EXPECT_TRUE(Has(slow.error, wallReason)) << slow.error.toStdString();
    } else {
      EXPECT_TRUE(Has(slow.error, processorReason)) << slow.error.toStdString();
    }
    EXPECT_TRUE(ChildrenOf(TextureDecoderPid()).empty()) << "the worker outlived its load";

    const TextureImage next = DecodeTexture(SHIPPED_TEXTURE, kMaxTextureSide);
    EXPECT_TRUE(next.error.isEmpty()) << next.error.toStdString();
    EXPECT_EQ(next.width, 256);
  }
}

// The SVG reader opens whatever an <image> names: a device kept the worker
// waiting until the wall clock ended it, and the picture itself had it
// recurse until it crashed. A worker reads only the file it was handed:
// the open fails, and the load ends at once saying so.
TEST_F(TextureDecoderTest, AReaderThatOpensAnotherPathIsRefusedAtOnce) {
  if (!HaveReader("svg")) GTEST_SKIP() << "no SVG reader here";
  const std::string self = dir_.File("self.svg");
  dir_.Copy(SHIPPED_TEXTURE, "other.png");
  const struct {
    const char* name;
    std::string file, href;
  } cases[] = {
      {"a device", "device.svg", "/dev/ptmx"},
      {"the picture itself", "self.svg", self},
      {"another picture", "other.svg", dir_.File("other.png")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.Write(c.file, SvgNaming(c.href));
    const auto start = Clock::now();
    const TextureImage image = DecodeTexture(QString::fromStdString(dir_.File(c.file)), kMaxTextureSide);
    const double seconds = SecondsSince(start);
    std::printf("%s: \"%s\" after %.3f s\n", c.name, image.error.toStdString().c_str(), seconds);
    EXPECT_TRUE(image.pixels.isNull());
    // Ended at the refusal, not by a bound: the reason says which.
    EXPECT_TRUE(Has(image.error, "the reader tried to open another file (\"" + c.href + "\")"))
        << image.error.toStdString();
  }
  const TextureImage next = DecodeTexture(SHIPPED_TEXTURE, kMaxTextureSide);
  EXPECT_TRUE(next.error.isEmpty()) << next.error.toStdString();
}

// A reader that aborts costs only its worker; the reason names the signal.
// (SIGABRT: a sanitizer build's runtime takes SIGSEGV over and exits.)
TEST_F(TextureDecoderTest, AWorkerThatCrashesIsReportedByItsSignal) {
  dir_.Write("slow.jpg", GreyJpeg(8000, 8000, true, 50000));
  auto load = std::async(std::launch::async,
                         [&] { return DecodeTexture(QString::fromStdString(dir_.File("slow.jpg")), kMaxTextureSide); });
  const pid_t worker = WaitForWorker();
  ASSERT_GT(worker, 0);
  kill(worker, SIGABRT);
  const TextureImage result = load.get();
  EXPECT_TRUE(result.pixels.isNull());
  EXPECT_NE(result.error.toStdString().find("ended by signal 6"), std::string::npos) << result.error.toStdString();
}

// A decoder killed stayed a zombie and every later load was untextured; a
// stopped one froze the next load for 13 s, and every later one too. The
// next load now gets a new decoder and is served; a stopped one costs that
// one load one bounded wait, and the load after keeps the new decoder.
TEST_F(TextureDecoderTest, AGoneOrStoppedDecoderIsReplacedAndTheLoadServed) {
  for (int sig : {SIGKILL, SIGSTOP}) {
    SCOPED_TRACE(strsignal(sig));
    const pid_t old = TextureDecoderPid();
    ASSERT_GT(old, 0);
    kill(old, sig);
    const auto start = Clock::now();
    const TextureImage image = DecodeTexture(SHIPPED_TEXTURE, kMaxTextureSide);
    const double seconds = SecondsSince(start);
    std::printf("after %s: served in %.3f s\n", strsignal(sig), seconds);
    EXPECT_TRUE(image.error.isEmpty()) << image.error.toStdString();
    EXPECT_EQ(image.width, 256);
    const pid_t replacement = TextureDecoderPid();
    EXPECT_NE(replacement, old);
    EXPECT_EQ(ReadFile("/proc/" + std::to_string(old) + "/stat"), "") << "the old decoder was not reaped";

    EXPECT_TRUE(DecodeTexture(SHIPPED_TEXTURE, kMaxTextureSide).error.isEmpty());
    EXPECT_EQ(TextureDecoderPid(), replacement) << "replaced again";
  }
}

// Readers gone wrong (misbehaving_reader.c, preloaded into the decoder),
// each as some reader has been. One that goes on working after its open
// was refused ran on to the processor-time limit, and the reason named
// that instead of the file; one that aborted right after a failed
// allocation, or said one failed and gave up, read as a crash or as bad
// data instead of a picture too large; one that printed past the cap on
// its standard error was killed (SIGXFSZ) instead of loading.
TEST(TextureDecoderReaders, EachEndsTheLoadWithItsOwnReason) {
  std::string preload = MISBEHAVING_READER;
  if (const char* before = std::getenv("LD_PRELOAD"); before != nullptr && *before != '\0')
    preload = std::string(before) + ":" + preload;
  setenv("LD_PRELOAD", preload.c_str(), 1);  // for the decoder; this process has its libraries
  ASSERT_TRUE(StartTextureDecoder());
  const struct {
    const char* name;
    std::uint32_t width;  // what the preload goes by
    const char* says;     // nullptr: the picture loads
  } cases[] = {
      {"opens another file, then goes on working", 1001,
       "the reader tried to open another file (\"misbehaving-reader-wants-this\")"},
      {"aborts with errno at ENOMEM", 1002, "the picture is too large to decode"},
      {"says an allocation failed, then gives up", 1003, "the picture is too large to decode"},
      {"prints 2 MB on its standard error", 1004, nullptr},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
#ifdef TWISTVIEW_SANITIZED
    // AddressSanitizer's runtime, as the aborting thread faults, asks for
    // its stack (pthread_getattr_np reads /proc/self/maps), which the
    // confined worker cannot open, and exits with status 1 instead.
    if (c.width == 1002) continue;
#endif
    const std::string file = dir.File(std::to_string(c.width) + ".png");
    ASSERT_TRUE(WritePng(file, c.width, 8, 8, false));
    const auto start = Clock::now();
    const TextureImage image = DecodeTexture(QString::fromStdString(file), kMaxTextureSide);
    std::printf("%s: \"%s\" after %.3f s\n", c.name, image.error.toStdString().c_str(), SecondsSince(start));
    if (c.says == nullptr) {
      EXPECT_TRUE(image.error.isEmpty()) << image.error.toStdString();
      EXPECT_EQ(image.width, static_cast<int>(c.width));
    } else {
      EXPECT_TRUE(image.pixels.isNull());
      EXPECT_TRUE(Has(image.error, c.says)) << image.error.toStdString();
    }
  }
}

// What a reader writes on its standard error (libpng's "IDAT: incorrect
// data check", the SVG reader's complaint about an <image> with no name) goes
// nowhere near the viewer's: this process's stderr, which the decoder
// inherits, stays empty.
TEST(TextureDecoderStderr, WhatReadersPrintStaysOutOfTheViewersStderr) {
  TempDir dir;
  std::string png = ReadFile(SHIPPED_TEXTURE);
  png[png.size() - 20] ^= 0x55;  // a chunk whose CRC no longer matches
  dir.Write("crc.png", png);
  dir.Write("noname.svg", SvgNaming(""));
  const int saved = dup(2);
  const std::string log = dir.File("stderr");
  const int captured = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(captured, 0);
  dup2(captured, 2);
  close(captured);
  const bool started = StartTextureDecoder();
  std::vector<std::string> reasons;
  for (const char* file : {"crc.png", "noname.svg"})
    reasons.push_back(DecodeTexture(QString::fromStdString(dir.File(file)), kMaxTextureSide).error.toStdString());
  dup2(saved, 2);
  close(saved);
  ASSERT_TRUE(started);
  for (const std::string& reason : reasons) std::printf("reason: \"%s\"\n", reason.c_str());
  EXPECT_EQ(ReadFile(log), "");
}

// Started with SIGCHLD ignored, every load said the decoder could not start
// a worker (the kernel reaped it first); with every signal blocked,
// SIGXCPU was held back and a busy reader ended by the wall clock with
// signal 9. The decoder starts with default dispositions and no mask.
class TextureDecoderStarter : public ::testing::TestWithParam<const char*> {};

TEST_P(TextureDecoderStarter, LeavesTheDecoderItsOwnSignals) {
  const std::string state = GetParam();
  if (state == "SIGCHLD ignored") signal(SIGCHLD, SIG_IGN);
  sigset_t all;
  sigfillset(&all);
  if (state == "every signal blocked") sigprocmask(SIG_BLOCK, &all, nullptr);
  ASSERT_TRUE(StartTextureDecoder());
  const TextureImage good = DecodeTexture(SHIPPED_TEXTURE, kMaxTextureSide);
  EXPECT_TRUE(good.error.isEmpty()) << good.error.toStdString();
  TempDir dir;
  dir.Write("slow.jpg", GreyJpeg(8000, 8000, true, 50000));
  const TextureImage slow = DecodeTexture(QString::fromStdString(dir.File("slow.jpg")), kMaxTextureSide);
  EXPECT_TRUE(Has(slow.error, "of processor time")) << slow.error.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Starters, TextureDecoderStarter, ::testing::Values("SIGCHLD ignored", "every signal blocked"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name;
                           for (const char* p = info.param; *p; ++p)
                             if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                           return name;
                         });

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

// The lines readers wrote before they ended, as found here: an allocation
// failure reads as a picture too large to decode, whatever signal followed;
// any other end names its signal and quotes the first line.
TEST(DescribeWorkerEnd, ReadsWhatTheReaderWroteBeforeItEnded) {
  const struct {
    int status;
    const char* log;
    const char* says;
  } cases[] = {
      {SIGABRT, "terminate called after throwing an instance of 'std::bad_alloc'\n  what():  std::bad_alloc\n",
       "too large to decode"},
      {SIGILL, "./lib/jxl/base/padded_bytes.cc:44: JXL_CHECK: bytes_.get()\n", "too large to decode"},
      {SIGABRT, "Failed to allocate image buffer (2147483648 bytes)\n", "too large to decode"},
      {1 << 8, "QImage: out of memory, returning null image\n", "too large to decode"},
      {SIGSEGV, "LoadRAS() unsupported image length in file header 12\n",
       "ended by signal 11 (Segmentation fault); the reader wrote \"LoadRAS() unsupported image length in file "
       "header 12\""},
      {SIGABRT, "----------\n  ==== \nrow 3 has no data\n",
       "ended by signal 6 (Aborted); the reader wrote \"row 3 has no data\""},
      {SIGSEGV, "", "ended by signal 11 (Segmentation fault)"},
      {SIGXCPU, "QImage: out of memory, returning null image\n", "of processor time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    const std::string said = DescribeWorkerEnd(c.status, QString::fromUtf8(c.log)).toStdString();
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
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
