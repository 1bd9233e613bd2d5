#include "texture_decoder.h"

#include <QGuiApplication>

#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <sstream>
#include <thread>

#include "image_files.h"
#include "temp_dir.h"
#include "texture_bytes.h"
#include "texture_cases.h"
#include "wait.h"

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

// Processor time from /proc/PID/stat, in seconds: what pid has used
// itself (utime and stime), or with children what it has had from the
// children it has waited for (cutime and cstime); -1 once it is gone.
double CpuSeconds(pid_t pid, bool children = false) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t name = stat.rfind(')');  // past the name, which may hold spaces
  if (name == std::string::npos) return -1;
  std::istringstream fields(stat.substr(name + 1));
  std::string field;
  const int first = children ? 16 : 14;
  long ticks = 0;
  for (int i = 3; i <= first + 1 && fields >> field; ++i)
    if (i >= first) ticks += std::atol(field.c_str());
  return !fields ? -1 : static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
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

// Each bound ends the load with its own reason, and names it: a reader kept
// busy by the processor-time limit, also on a machine that gives it only a
// third of a core (then past the wall-clock bound for workers that wait); a
// reader given a tenth of a core by the bound for a worker still working;
// a worker that waits instead of working by the wall clock. Either way the
// worker is gone after, and the next load is served.
//
// Which bound comes first for a working reader is the machine's to decide,
// not the test's: one so busy that the reader gets less than its processor
// time within the working bound ends it by that bound, rightly. The
// processor time the worker had is read from the decoder's children's
// times (the decoder waits for its worker), and only a worker that had
// less than its mark may end by the wall clock.
TEST_F(TextureDecoderTest, EachBoundEndsTheLoadWithItsOwnReason) {
  dir_.Write("slow.jpg", GreyJpeg(8000, 8000, true, 50000));
  enum class Worker { Free, Throttled, Starved, Stopped };
  const std::string processorReason = "decoding took more than 4 s of processor time";
  const std::string workingReason = "decoding took longer than 30 s";
  const std::string waitingReason = "decoding took longer than 10 s";
  const struct {
    const char* name;
    Worker worker;
  } cases[] = {
      {"a reader kept busy (50000 scans)", Worker::Free},
      {"the same, a third of the time stopped", Worker::Throttled},
      {"a worker stopped (SIGSTOP)", Worker::Stopped},
      // Working, but given a tenth of a core: the bound for a worker still
      // working ends it, and is the one named (it said 10 s).
      {"the same, 9 parts in 10 stopped", Worker::Starved},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    auto load = std::async(std::launch::async, [&] {
      return DecodeTexture(QString::fromStdString(dir_.File("slow.jpg")), kMaxTextureSide);
    });
    const pid_t worker = WaitForWorker();
    ASSERT_GT(worker, 0);
    const double before = CpuSeconds(TextureDecoderPid(), true);
    ASSERT_GE(before, 0) << "no decoder to read the worker's times from";
    if (c.worker == Worker::Stopped) kill(worker, SIGSTOP);
    std::atomic<bool> done{false};
    std::thread throttle;
    if (c.worker == Worker::Throttled || c.worker == Worker::Starved) {
      // Starved: 4 s of processor time would take 40 s; each half second
      // the viewer looks, the worker has run for a while.
      const auto stopped = std::chrono::milliseconds(c.worker == Worker::Throttled ? 200 : 360);
      const auto running = std::chrono::milliseconds(c.worker == Worker::Throttled ? 100 : 40);
      throttle = std::thread([&done, worker, stopped, running] {
        while (!done) {
          kill(worker, SIGSTOP);
          std::this_thread::sleep_for(stopped);
          kill(worker, SIGCONT);
          std::this_thread::sleep_for(running);
        }
      });
    }
    const TextureImage slow = load.get();
    const double seconds = SecondsSince(start);
    done = true;
    if (throttle.joinable()) throttle.join();
    const double used = CpuSeconds(TextureDecoderPid(), true) - before;
    std::printf("%s: \"%s\" after %.3f s, %.2f s of processor time\n", c.name, slow.error.toStdString().c_str(),
                seconds, used);
    EXPECT_TRUE(slow.pixels.isNull());
    EXPECT_EQ(slow.width, 0);
    const std::string reason = slow.error.toStdString();
    if (c.worker == Worker::Stopped) {
      EXPECT_TRUE(Has(slow.error, waitingReason)) << reason;
    } else if (c.worker == Worker::Starved) {
      // The working bound, named; on a machine so busy that the viewer sees
      // the worker make no progress in one of its half-second looks (0.75 s
      // of processor time in 29.7 s, with every core busy), the waiting one.
      EXPECT_TRUE(Has(slow.error, workingReason) || Has(slow.error, waitingReason)) << reason;
      EXPECT_LT(used, kDecodeCpuSeconds) << "a starved worker had its processor time";
    } else if (Has(slow.error, workingReason)) {
      // The times a reaped worker leaves its parent fall short of what the
      // limit counted (by up to 0.6 s with every core busy), never over.
      std::printf("%s: the machine gave the worker %.2f s of processor time in %.1f s\n", c.name, used, seconds);
      EXPECT_LT(used, kDecodeCpuSeconds) << "ended by the wall clock with its processor time had";
    } else {
      EXPECT_TRUE(Has(slow.error, processorReason)) << reason;
    }
    EXPECT_TRUE(ChildrenOf(TextureDecoderPid()).empty()) << "the worker outlived its load";

    const TextureImage next = DecodeTexture(SHIPPED_TEXTURE, kMaxTextureSide);
    EXPECT_TRUE(next.error.isEmpty()) << next.error.toStdString();
    EXPECT_EQ(next.width, 256);
  }
}

// Ctrl+Z in the middle of a load, fg 32 s later: a wall-clock bound that
// ran on while everything was stopped would refuse the picture. Here
// the viewer and its decoder are stopped for longer than the bound with
// the worker (which stays stopped a moment longer, so that it cannot
// simply finish before the viewer looks at the clock): the picture comes.
TEST_F(TextureDecoderTest, AStoppedViewerDoesNotSpendItsLoadsBound) {
  dir_.Write("big.jpg", GreyJpeg(16000, 16000, false));  // about a second to decode here
  auto load = std::async(std::launch::async,
                         [&] { return DecodeTexture(QString::fromStdString(dir_.File("big.jpg")), kMaxTextureSide); });
  const pid_t worker = WaitForWorker();
  ASSERT_GT(worker, 0);
  kill(worker, SIGSTOP);
  const pid_t viewer = getpid();
  const pid_t decoder = TextureDecoderPid();
  const auto start = Clock::now();
  // What a shell's job control does, from outside: only calls that are
  // safe in a child of a threaded process.
  const pid_t control = fork();
  if (control == 0) {
    kill(decoder, SIGSTOP);
    kill(viewer, SIGSTOP);
    const timespec stopped = {static_cast<time_t>(kDecodeSeconds) + 1, 0};
    nanosleep(&stopped, nullptr);
    kill(decoder, SIGCONT);
    kill(viewer, SIGCONT);
    const timespec later = {2, 0};
    nanosleep(&later, nullptr);
    kill(worker, SIGCONT);
    _exit(0);
  }
  ASSERT_GT(control, 0);
  const TextureImage image = load.get();
  waitpid(control, nullptr, 0);
  std::printf("\"%s\" after %.3f s\n", image.error.toStdString().c_str(), SecondsSince(start));
  EXPECT_TRUE(image.error.isEmpty()) << image.error.toStdString();
  EXPECT_EQ(image.width, 16000);
}

// The SVG reader opens whatever an <image> names: a device would keep the
// worker waiting until the wall clock ended it, and the picture itself
// would have it recurse until it crashed. A worker reads only the file it
// was handed: the open fails, and the load ends at once saying so.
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

// SVG pictures a user would have. One with <text> (a logo, a label) needs
// an application object for the toolkit's font database in the decoder
// ("the decoder ended by signal 11" without one), and fontconfig's cache
// opened before the worker is confined. Each gives the very pixels
// the toolkit draws in a process of its own with an application object,
// text included.
TEST(TextureDecoderSvg, DrawsWhatTheToolkitDrawsHereTextIncluded) {
  if (!HaveReader("svg")) GTEST_SKIP() << "no SVG reader here";
  ASSERT_TRUE(StartTextureDecoder());
  static int argc = 1;
  static char name[] = "texture_tests";
  static char* argv[] = {name, nullptr};
  TempDir dir;
  ASSERT_EQ(mkdir(dir.File("runtime").c_str(), 0700), 0);
  setenv("XDG_RUNTIME_DIR", dir.File("runtime").c_str(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  const QGuiApplication app(argc, argv);
  dir.Copy(SHIPPED_TEXTURE, "small.png");
  const std::string png = ReadFile(dir.File("small.png"));
  const std::string head =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"64\" "
      "height=\"48\"><rect width=\"64\" height=\"48\" fill=\"#fff\"/>";
  const struct {
    const char* name;
    std::string body;
    bool text;
  } cases[] = {
      {"text", "<text x=\"2\" y=\"30\" font-size=\"24\" fill=\"#000\">Hi!</text>", true},
      {"a font named by family",
       "<text x=\"2\" y=\"30\" style=\"font-family: 'URW Gothic', serif; font-weight: bold\" font-size=\"24\" "
       "fill=\"#000\">Ab</text>",
       true},
      {"gradients",
       "<defs><linearGradient id=\"l\"><stop offset=\"0\" stop-color=\"#f00\"/><stop offset=\"1\" "
       "stop-color=\"#00f\"/></linearGradient><radialGradient id=\"r\"><stop offset=\"0\" stop-color=\"#ff0\"/>"
       "<stop offset=\"1\" stop-color=\"#0f0\" stop-opacity=\"0\"/></radialGradient></defs><rect width=\"64\" "
       "height=\"24\" fill=\"url(#l)\"/><circle cx=\"32\" cy=\"36\" r=\"12\" fill=\"url(#r)\"/>",
       false},
      {"an embedded PNG",
       "<image width=\"64\" height=\"48\" xlink:href=\"data:image/png;base64," +
           QByteArray::fromStdString(png).toBase64().toStdString() + "\"/>",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir.Write("picture.svg", head + c.body + "</svg>\n");
    const QString path = QString::fromStdString(dir.File("picture.svg"));
    const TextureImage there = DecodeTexture(path, kMaxTextureSide);
    ASSERT_TRUE(there.error.isEmpty()) << there.error.toStdString();
    const TextureImage here = LoadTextureImage(path, kMaxTextureSide);
    ASSERT_TRUE(here.error.isEmpty()) << here.error.toStdString();
    EXPECT_EQ(QSize(there.width, there.height), QSize(64, 48));
    ASSERT_EQ(there.pixels.size(), here.pixels.size());
    EXPECT_EQ(
        std::memcmp(there.pixels.constBits(), here.pixels.constBits(), static_cast<size_t>(here.pixels.sizeInBytes())),
        0)
        << "not what the toolkit draws";
    if (c.text) {
      size_t dark = 0;
      const uchar* p = there.pixels.constBits();
      for (qsizetype i = 0; i < there.pixels.sizeInBytes(); i += 4) dark += p[i] < 128;
      EXPECT_GT(dark, 20u) << "no text drawn";
    }
  }
}

// Opening a FIFO at the picture's path (even without waiting) lets a writer
// waiting in its own open() through, as a serial line's open changes its
// modem lines: its type is looked at first. A path that is no regular file
// is never opened, in the decoder or in this process.
TEST_F(TextureDecoderTest, APathThatIsNoRegularFileIsNeverOpened) {
  const std::string fifo = dir_.File("fifo.png");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  std::atomic<bool> writerThrough{false};
  std::thread writer([&] {
    const int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // waits for a reader
    writerThrough = true;
    if (fd >= 0) close(fd);
  });
  const struct {
    const char* name;
    TextureImage (*load)(const QString&, int);
  } cases[] = {{"in the decoder", DecodeTexture}, {"in this process", LoadTextureImage}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TextureImage image = c.load(QString::fromStdString(fifo), kMaxTextureSide);
    EXPECT_EQ(image.error.toStdString(), "it is a FIFO");
    EXPECT_FALSE(WaitFor([&] { return writerThrough.load(); }, 1)) << "the FIFO was opened";
  }
  // Let the writer go.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  writer.join();
  if (reader >= 0) close(reader);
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

// Whether text holds a control character (C0, DEL, C1) that a terminal
// would act on.
bool HoldsControlCharacters(const QString& text) {
  for (const QChar c : text)
    if (c.unicode() < 0x20 || (c.unicode() >= 0x7f && c.unicode() < 0xa0)) return true;
  return false;
}

// An SVG picture whose <image>s hold these pictures (data: URLs).
std::string SvgHolding(const std::vector<std::pair<std::string, std::string>>& pictures) {
  std::string svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"64\" "
      "height=\"48\">";
  for (const auto& [type, bytes] : pictures)
    svg += "<image width=\"64\" height=\"48\" xlink:href=\"data:" + type + ";base64," +
           QByteArray::fromStdString(bytes).toBase64().toStdString() + "\"/>";
  return svg + "</svg>\n";
}

// An SVG picture holding an XPM whose colour table carries escape codes
// (text turned red, a new window title, a C1 CSI): the XPM reader quotes
// them in its warning, and the reason, which quotes the reader, turned the
// terminal's text red. Every byte of the reason is printable.
TEST_F(TextureDecoderTest, AReadersWordsReachTheReasonPrintable) {
  if (!HaveReader("svg")) GTEST_SKIP() << "no SVG reader here";
  const std::string xpm =
      "/* XPM */\nstatic char *x[] = {\n\"2 2 2 1\",\n\"a c #ff0000\",\n\"b \x1b[31mred\x1b]0;title\x07\x9b"
      "31m\",\n\"ab\",\n\"ba\"};\n";
  // Then a picture that keeps the reader busy long enough to end the worker
  // while it reads: the reason quotes what the reader wrote first.
  dir_.Write("escapes.svg", SvgHolding({{"image/x-xpm", xpm}, {"image/jpeg", GreyJpeg(8000, 8000, true, 50000)}}));
  auto load = std::async(std::launch::async, [&] {
    return DecodeTexture(QString::fromStdString(dir_.File("escapes.svg")), kMaxTextureSide);
  });
  const pid_t worker = WaitForWorker();
  ASSERT_GT(worker, 0);
  // Well into the JPEG: the XPM's warning is written by then.
  EXPECT_TRUE(WaitFor([&] { return CpuSeconds(worker) > 0.5; }, 10));
  kill(worker, SIGABRT);
  const QString reason = load.get().error;
  std::printf("reason: \"%s\"\n", reason.toStdString().c_str());
  // Qt's own words, then the file's bytes, escaped.
  EXPECT_TRUE(Has(reason, "the reader wrote \"QImage: XPM color ")) << reason.toStdString();
  EXPECT_TRUE(Has(reason, " is missing: \\x1b[31mred\\x1b]0;title\\x07")) << reason.toStdString();
  EXPECT_FALSE(HoldsControlCharacters(reason)) << reason.toStdString();
}

// A decoder killed, or stopped, is replaced: the next load gets a new
// decoder and is served; a stopped one costs that one load one bounded
// wait, and the load after keeps the new decoder.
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

// A decoder with misbehaving_reader.c preloaded; this process keeps its
// own libraries.
bool StartDecoderWithMisbehavingReader() {
  std::string preload = MISBEHAVING_READER;
  if (const char* before = std::getenv("LD_PRELOAD"); before != nullptr && *before != '\0')
    preload = std::string(before) + ":" + preload;
  setenv("LD_PRELOAD", preload.c_str(), 1);
  return StartTextureDecoder();
}

// Readers gone wrong (misbehaving_reader.c, preloaded into the decoder),
// each as some reader has been. One that goes on working after its open
// was refused is ended a second after the refusal, and the reason names
// the file, not the processor-time limit; one that aborts right after a
// failed allocation, or says one failed and gives up, reads as a picture
// too large, not as a crash or bad data; one that prints past the cap on
// its standard error loads, rather than being killed (SIGXFSZ).
TEST(TextureDecoderReaders, EachEndsTheLoadWithItsOwnReason) {
  ASSERT_TRUE(StartDecoderWithMisbehavingReader());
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
      // Ended at its grace, it never gets to exit by itself past it.
      {"opens another file, works on past the grace, then exits", 1005,
       "the reader tried to open another file (\"misbehaving-reader-wants-this\")"},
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

// Ctrl+Z while a worker waits for its one thread to start, fg 3 s later.
// The worker gave the thread 2 s of the clock, which the stop spent, and
// then refused the picture ("the decoder could not start a thread"). The
// preload stops the worker as that thread starts: the picture comes.
TEST(TextureDecoderReaders, AStopWhileTheWorkerStartsItsThreadDoesNotRefuseThePicture) {
  TempDir dir;
  setenv("MISBEHAVING_STOP_MARK", dir.File("stop").c_str(), 1);
  ASSERT_TRUE(StartDecoderWithMisbehavingReader());
  dir.Write("stop", "");
  auto load = std::async(std::launch::async, [] { return DecodeTexture(SHIPPED_TEXTURE, kMaxTextureSide); });
  pid_t worker = -1;
  const bool stopped = WaitFor(
      [&] {
        for (pid_t decoder : ChildrenOf(getpid()))
          for (pid_t w : ChildrenOf(decoder)) {
            const std::string stat = ReadFile("/proc/" + std::to_string(w) + "/stat");
            const size_t name = stat.rfind(')');
            if (name != std::string::npos && stat.compare(name + 1, 3, " T ") == 0) worker = w;
          }
        return worker > 0;
      },
      30);
  std::remove(dir.File("stop").c_str());
  if (!stopped) {
    EXPECT_TRUE(stopped) << "no worker stopped as its thread started";
  } else {
    std::this_thread::sleep_for(std::chrono::seconds(3));  // the stop itself
    kill(worker, SIGCONT);
  }
  const TextureImage image = load.get();
  unsetenv("MISBEHAVING_STOP_MARK");
  EXPECT_TRUE(image.error.isEmpty()) << image.error.toStdString();
  EXPECT_EQ(image.width, 256);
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

// Started with SIGCHLD ignored, a load would say the decoder could not
// start a worker (the kernel reaps it first); with every signal blocked,
// SIGXCPU would be held back and a busy reader end by the wall clock with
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

// A filter on this process that refuses close_range with ENOSYS, as Linux
// before 5.9 and some container filters do; the decoder inherits it.
bool RefuseCloseRange() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close_range, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// The descriptors pid has open, as "N -> target" lines.
std::string OpenDescriptors(pid_t pid) {
  std::string list;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char target[256] = {};
      readlink((folder + "/" + e->d_name).c_str(), target, sizeof target - 1);
      list += std::string(e->d_name) + " -> " + target + "\n";
    }
    closedir(d);
  }
  return list;
}

// Where close_range is refused, a descriptor the starter left open would
// stay open in the decoder and in every worker. None reaches the decoder
// (which keeps its socket, 3, and the standard streams), with close_range
// or without.
class TextureDecoderDescriptors : public ::testing::TestWithParam<bool> {};

TEST_P(TextureDecoderDescriptors, NoneTheStarterLeftOpenReachesTheDecoder) {
  if (GetParam()) {
    ASSERT_TRUE(RefuseCloseRange());
    ASSERT_EQ(syscall(SYS_close_range, 1000, 1000, 0), -1);
    ASSERT_EQ(errno, ENOSYS);
  }
  TempDir dir;
  dir.Write("left-open", "");
  const int left = open(dir.File("left-open").c_str(), O_RDONLY);  // no O_CLOEXEC, as a starter's
  ASSERT_GE(left, 0);
  const int high = fcntl(left, F_DUPFD, 200);
  ASSERT_TRUE(StartTextureDecoder());
  const TextureImage image = DecodeTexture(SHIPPED_TEXTURE, kMaxTextureSide);  // the decoder is set up by then
  EXPECT_TRUE(image.error.isEmpty()) << image.error.toStdString();
  const std::string open = OpenDescriptors(TextureDecoderPid());
  EXPECT_EQ(open.find("left-open"), std::string::npos) << open;
  close(left);
  close(high);
}

INSTANTIATE_TEST_SUITE_P(CloseRange, TextureDecoderDescriptors, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Refused" : "Available");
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
      // A reader's words are shown printable: C0, DEL and C1 escaped.
      {SIGSEGV,
       "read \x1b[31mred\x1b]0;title\x07 \x7f \xc2\x9b"
       "31m\n",
       "the reader wrote \"read \\x1b[31mred\\x1b]0;title\\x07 \\x7f \\x9b31m\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    const QString reason = DescribeWorkerEnd(c.status, QString::fromUtf8(c.log));
    const std::string said = reason.toStdString();
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    EXPECT_FALSE(HoldsControlCharacters(reason)) << said;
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
