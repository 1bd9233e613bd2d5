#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <tuple>

#include "image_files.h"
#include "real_run.h"
#include "viewer.h"
#include "wait.h"
#include "xvfb.h"

namespace {

using Clock = std::chrono::steady_clock;

#ifdef TWISTVIEW_SANITIZED
const bool kSanitized = true;
#else
const bool kSanitized = false;
#endif

const char kShippedLine[] = "QImage loaded 256 256 \n";

// The viewer as a process: what it leaves behind shows up as a child of
// this program (a run uses the SDL 1.2 this test program runs on).
class ProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { AdoptOrphans(); }
  // Escape, a normal end, and nothing of the run left behind.
  void QuitAndCheck(Viewer& viewer) {
    ASSERT_TRUE(XDo({"key", "Escape"}));
    ASSERT_TRUE(viewer.WaitExit(20)) << "still running after Escape";
    EXPECT_EQ(viewer.status(), 0) << viewer.err();
    EXPECT_EQ(Joined(StrayProcesses(5)), "");
  }
};

using StandardStreams = ProcessTest;

// Started with a standard stream closed, the viewer's first file or socket
// would take its number: with stdout closed the size line would go into it
// and the run hang with the input grabbed; with stderr closed it would end
// at start-up.
TEST_F(StandardStreams, ClosedAtStartTheViewerRunsNormally) {
  const struct {
    const char* name;
    std::vector<int> closed;
  } cases[] = {{"stdin", {0}}, {"stdout", {1}}, {"stderr", {2}}, {"all three", {0, 1, 2}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.Copy(SHIPPED_TEXTURE, "Texture.png");
    ViewerOptions options;
    options.closeFds = c.closed;
    const bool stdoutOpen = std::find(c.closed.begin(), c.closed.end(), 1) == c.closed.end();
    if (!stdoutOpen) options.ready = ViewerOptions::Ready::Tube;
    Viewer viewer(dir, options);
    ASSERT_TRUE(viewer.started()) << viewer.why();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(viewer.Running());
    // Each stream it started without is /dev/null in it, so that no file or
    // socket it opens takes that number.
    for (int fd : c.closed) {
      char target[256] = {};
      const std::string link = "/proc/" + std::to_string(viewer.pid()) + "/fd/" + std::to_string(fd);
      EXPECT_GT(readlink(link.c_str(), target, sizeof target - 1), 0) << "descriptor " << fd << " is not open";
      EXPECT_STREQ(target, "/dev/null") << "descriptor " << fd;
    }
    QuitAndCheck(viewer);
    if (stdoutOpen) {
      EXPECT_EQ(viewer.out(), kShippedLine);
    }
    EXPECT_TRUE(TextureReports(viewer.err()).empty()) << viewer.err();
  }
}

// `twistview | head -1`, then resizes: each resize prints the size line
// again into a pipe nobody reads, where SIGPIPE would end the viewer.
TEST_F(StandardStreams, AGoneReaderOfStdoutCostsNothing) {
  TempDir dir;
  dir.Copy(SHIPPED_TEXTURE, "Texture.png");
  const std::string report = dir.File("report");
  ViewerOptions options;
  options.env = {Preload(RESIZE_STORM), {"STORM_COUNT", "40"}, {"STORM_REPORT", report}};
  // The pipeline's status is the viewer's: 141 if SIGPIPE ended it.
  options.wrapper = {"bash", "-c", "\"$@\" | head -n 1; exit ${PIPESTATUS[0]}", "pipeline"};
  Viewer run(dir, options);
  ASSERT_TRUE(run.started()) << run.why();
  ASSERT_TRUE(run.WaitExit(120)) << "still running long after the resizes";
  EXPECT_EQ(run.status(), 0) << run.err();
  EXPECT_EQ(run.out(), kShippedLine);  // all head read before it left
  EXPECT_NE(ReadFile(report).find("viewport 0 0 800 600\n"), std::string::npos) << "the resizes did not all come";
  EXPECT_EQ(Joined(StrayProcesses(5)), "");
}

using Environment = ProcessTest;

// What the environment may hold that is not the viewer's business: with
// XDG_RUNTIME_DIR unset (sudo, su, cron), Qt would print "QStandardPaths:
// XDG_RUNTIME_DIR not set, defaulting to ..." and create that folder
// (under TMPDIR); with TWISTVIEW_DECODER left set by a wrapper, the viewer
// must not take the decoder's role and end at once (status 0, no window,
// no word), for a stale value or for one naming its starter and a
// descriptor it really has; with no /proc (a chroot, a container without
// it) a load must not say "the decoder process is not running". Each runs
// textured, says nothing, and writes nothing.
TEST_F(Environment, UnsetOrStrayVariablesChangeNothing) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> unset;
    std::vector<std::string> wrapper = {};
  } cases[] = {
      // An empty folder over /proc, in a mount namespace of the run's own.
      // Only /proc is made private there: in a chroot the root is no mount
      // point, and unshare's own private propagation, which changes the
      // root's, fails ("cannot change root filesystem propagation").
      {"no /proc",
       {},
       {},
       {"unshare", "-m", "--propagation", "unchanged", "sh", "-c",
        "mount --make-rprivate /proc && mount -t tmpfs none /proc && exec \"$@\"", "noproc"}},
      {"XDG_RUNTIME_DIR unset", {}, {"XDG_RUNTIME_DIR"}},
      {"TWISTVIEW_DECODER stale", {{"TWISTVIEW_DECODER", "3:1"}}, {}},
      {"TWISTVIEW_DECODER naming the starter and its stdin",
       {{"TWISTVIEW_DECODER", "0:" + std::to_string(getpid())}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.Copy(SHIPPED_TEXTURE, "Texture.png");
    const std::string tmp = dir.File("tmp");
    ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
    ViewerOptions options;
    options.env = c.env;
    options.env.push_back({"TMPDIR", tmp});
    options.unsetEnv = c.unset;
    options.wrapper = c.wrapper;
    if (!c.wrapper.empty() && geteuid() != 0) {
      std::printf("%s: not tried, it needs root to mount\n", c.name);
      continue;
    }
    // AddressSanitizer's runtime reads /proc/self at start and ends the
    // process without it: the row is for the viewer as built.
    if (!c.wrapper.empty() && kSanitized) {
      std::printf("%s: not tried, a sanitized build cannot run without /proc\n", c.name);
      continue;
    }
    Viewer viewer(dir, options);
    ASSERT_TRUE(viewer.started()) << viewer.why();
    EXPECT_TRUE(WaitForTube(15)) << "no tube on the screen";
    QuitAndCheck(viewer);
    EXPECT_EQ(viewer.out(), kShippedLine);
    EXPECT_EQ(viewer.err(), "");
    std::string written;
    EXPECT_EQ(RunCommand({"find", tmp, "-mindepth", "1"}, 10, &written), 0);
    EXPECT_EQ(written, "") << "written under TMPDIR";
  }
}

using DecoderProcess = ProcessTest;

// One decoder process waits beside the viewer; a worker lives only while a
// load runs; at the end nothing is left.
TEST_F(DecoderProcess, OneIdleHelperWhileRunningAndNothingAfter) {
  TempDir dir;
  dir.Copy(SHIPPED_TEXTURE, "Texture.png");
  Viewer viewer(dir, ViewerOptions{});
  ASSERT_TRUE(viewer.started()) << viewer.why();
  std::vector<std::string> helpers;
  // Some SDL or driver may start a short-lived helper of its own: wait for
  // the steady state.
  EXPECT_TRUE(WaitFor([&] { return (helpers = ChildrenOf(viewer.pid())).size() == 1; }, 5)) << Joined(helpers);
  if (helpers.size() == 1) {
    const pid_t decoder = static_cast<pid_t>(std::atoi(helpers[0].c_str()));
    EXPECT_EQ(Joined(ChildrenOf(decoder)), "") << "a worker outlived its load";
  }
  QuitAndCheck(viewer);
}

// A viewer in dir just started on a slow load: a progressive JPEG of 50000
// scans, which the decoder's bound on processor time ends after 4 s.
std::unique_ptr<Viewer> StartOnASlowLoad(const TempDir& dir) {
  dir.Write("Texture.png", GreyJpeg(8000, 8000, true, 50000));
  ViewerOptions options;
  options.ready = ViewerOptions::Ready::Started;
  return std::make_unique<Viewer>(dir, options);
}

// Killed outright in the middle of a slow load, the viewer takes the
// decoder and its worker with it, also where the one that would notice
// cannot: stopped, each uses no processor time, so its own limit cannot
// end it (however long the check below takes on a busy machine), and a
// stopped decoder reads no end of its socket.
TEST_F(DecoderProcess, EndsWithAViewerKilledMidLoad) {
  for (const bool stopDecoder : {false, true}) {
    SCOPED_TRACE(stopDecoder ? "the decoder stopped" : "the worker stopped");
    TempDir dir;
    const auto started = StartOnASlowLoad(dir);
    Viewer& viewer = *started;
    pid_t decoder = -1, worker = -1;
    ASSERT_TRUE(WaitFor(
        [&] {
          for (const std::string& helper : ChildrenOf(viewer.pid()))
            for (const std::string& child : ChildrenOf(static_cast<pid_t>(std::atoi(helper.c_str())))) {
              decoder = static_cast<pid_t>(std::atoi(helper.c_str()));
              worker = static_cast<pid_t>(std::atoi(child.c_str()));
            }
          return worker > 0 || !viewer.Running();
        },
        20));
    ASSERT_GT(worker, 0) << "no worker seen; stderr: " << viewer.err();
    kill(stopDecoder ? decoder : worker, SIGSTOP);
    viewer.Signal(SIGKILL);
    ASSERT_TRUE(viewer.WaitExit(10));
    const std::vector<std::string> strays = StrayProcesses(5);
    EXPECT_EQ(Joined(strays), "");
    for (const std::string& stray : strays) kill(static_cast<pid_t>(std::atoi(stray.c_str())), SIGKILL);
  }
}

// A decoder whose viewer ended while it started (a quit request just as
// the viewer starts it) has no one to serve. Taken for a stray variable,
// it ran on as a viewer of its own, full screen, orphaned. Started here
// as such a decoder is (its socket pair made by a process that is not its
// parent), it ends at once, says nothing and shows no window.
TEST_F(DecoderProcess, OneWhoseViewerHasEndedEndsAtOnceAndShowsNoViewer) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
  ASSERT_EQ(fcntl(sv[1], F_SETFD, 0), 0);  // the decoder's end goes with it
  ViewerOptions options;
  options.env = {{"TWISTVIEW_DECODER", std::to_string(sv[1]) + ":" + std::to_string(getpid())}};
  // Its parent a shell, as an orphan's is not its viewer.
  options.wrapper = {"sh", "-c", "\"$@\" & wait $!", "decoder"};
  options.ready = ViewerOptions::Ready::Ended;
  options.readySeconds = 30;
  Viewer viewer(Viewer::Texture::Shipped, options);
  close(sv[1]);
  close(sv[0]);
  EXPECT_TRUE(viewer.started()) << "it ran on as a viewer: " << viewer.why() << viewer.out();
  if (!viewer.started()) {
    viewer.Signal(SIGKILL);
    viewer.WaitExit(10);
  }
  EXPECT_EQ(viewer.status(), 0) << viewer.err();
  EXPECT_EQ(viewer.out(), "");
  EXPECT_EQ(viewer.err(), "");
  const std::vector<std::string> strays = StrayProcesses(5);
  EXPECT_EQ(Joined(strays), "");
  for (const std::string& stray : strays) kill(static_cast<pid_t>(std::atoi(stray.c_str())), SIGKILL);
}

// Escape, a close request or SIGTERM during a load gives the load up,
// kills its worker and ends the viewer at once, rather than wait for a
// file that never answers; the worker is stopped, so the load's own bound
// (10 s) is far away.
TEST_F(DecoderProcess, AQuitEndsTheViewerWhileALoadWaits) {
  const char* const ways[] = {"Escape", "a close request", "SIGTERM", "SIGINT"};
  for (const std::string how : ways) {
    SCOPED_TRACE(how);
    TempDir dir;
    const auto started = StartOnASlowLoad(dir);
    Viewer& viewer = *started;
    pid_t worker = -1;
    ASSERT_TRUE(WaitFor(
        [&] {
          for (const std::string& helper : ChildrenOf(viewer.pid()))
            for (const std::string& w : ChildrenOf(static_cast<pid_t>(std::atoi(helper.c_str()))))
              worker = static_cast<pid_t>(std::atoi(w.c_str()));
          return worker > 0 || !viewer.Running();
        },
        20));
    ASSERT_GT(worker, 0) << "no worker seen; stderr: " << viewer.err();
    kill(worker, SIGSTOP);  // a file that never answers
    const unsigned long window = ViewerWindow(10);
    ASSERT_NE(window, 0u);
    const auto sent = Clock::now();
    bool asked = true;
    if (how == "Escape") asked = XDo({"key", "Escape"});
    if (how == "a close request") asked = RequestClose(window);
    if (how == "SIGTERM") viewer.Signal(SIGTERM);
    if (how == "SIGINT") viewer.Signal(SIGINT);
    ASSERT_TRUE(asked);
    EXPECT_TRUE(viewer.WaitExit(3)) << "still running, waiting for the load";
    std::printf("%s: ended %.3f s later\n", how.c_str(), std::chrono::duration<double>(Clock::now() - sent).count());
    ASSERT_TRUE(viewer.WaitExit(30));
    EXPECT_EQ(viewer.status(), 0) << viewer.err();
    EXPECT_TRUE(TextureReports(viewer.err()).empty()) << viewer.err();
    EXPECT_EQ(Joined(StrayProcesses(5)), "");
  }
}

// A killed decoder left as a zombie, or a stopped one waited on, would
// leave every later load untextured. The resize after either is served,
// textured, by a new decoder, and the run ends normally.
TEST_F(DecoderProcess, AKilledOrStoppedDecoderIsReplacedAtTheNextResize) {
  for (int sig : {SIGKILL, SIGSTOP}) {
    SCOPED_TRACE(strsignal(sig));
    TempDir dir;
    dir.Copy(SHIPPED_TEXTURE, "Texture.png");
    ViewerOptions options;
    options.env = {
        Preload(RESIZE_STORM), {"STORM_COUNT", "1"}, {"STORM_QUIT", "0"}, {"STORM_WAIT_FILE", dir.File("go")}};
    Viewer viewer(dir, options);
    ASSERT_TRUE(viewer.started()) << viewer.why();
    std::vector<std::string> helpers;
    ASSERT_TRUE(WaitFor([&] { return (helpers = ChildrenOf(viewer.pid())).size() == 1; }, 5)) << Joined(helpers);
    const pid_t decoder = static_cast<pid_t>(std::atoi(helpers[0].c_str()));
    kill(decoder, sig);
    dir.Write("go", "");
    const auto sent = Clock::now();
    const std::string twice = std::string(kShippedLine) + kShippedLine;
    EXPECT_TRUE(viewer.WaitForOutput(twice, 30)) << viewer.out();
    std::printf("after %s: the resize's size line %.3f s later\n", strsignal(sig),
                std::chrono::duration<double>(Clock::now() - sent).count());
    EXPECT_EQ(viewer.out(), twice);
    EXPECT_TRUE(TextureReports(viewer.err()).empty()) << viewer.err();
    QuitAndCheck(viewer);
  }
}

// Started with SIGCHLD ignored (some launchers do), a load would say "the
// decoder could not start a worker"; with every signal blocked, a busy
// reader would end by the wall clock ("ended by signal 9"), and SIGTERM
// would stay pending for good; with SIGTERM ignored, kill would not end
// it. The viewer and its decoder take their own signal state, but for
// SIGQUIT, which a shell ignores for its background jobs (a script's
// `twistview &`): it stays ignored, and the SIGQUIT sent before SIGTERM
// must not end the run.
TEST_F(DecoderProcess, TheStartersSignalStateChangesNothing) {
  const struct {
    const char* name;
    int ignored;  // 0: every signal blocked instead
  } cases[] = {
      {"SIGCHLD ignored", SIGCHLD},
      {"every signal blocked", 0},
      {"SIGTERM ignored", SIGTERM},
      {"SIGQUIT ignored", SIGQUIT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The child takes this thread's mask and the process's dispositions.
    sigset_t all, before;
    sigfillset(&all);
    struct sigaction ignore = {}, old = {};
    ignore.sa_handler = SIG_IGN;
    if (c.ignored == 0) pthread_sigmask(SIG_BLOCK, &all, &before);
    if (c.ignored != 0) sigaction(c.ignored, &ignore, &old);
    const auto started = StartOnASlowLoad(dir);
    if (c.ignored == 0) pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (c.ignored != 0) sigaction(c.ignored, &old, nullptr);
    Viewer& viewer = *started;
    ASSERT_TRUE(viewer.WaitForOutput("QImage loaded", 30)) << viewer.err();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto sent = Clock::now();
    if (c.ignored == SIGQUIT) viewer.Signal(SIGQUIT);
    viewer.Signal(SIGTERM);
    ASSERT_TRUE(viewer.WaitExit(20)) << "still running long after SIGTERM";
    std::printf("ended %.3f s after SIGTERM\n", std::chrono::duration<double>(Clock::now() - sent).count());
    EXPECT_EQ(viewer.status(), 0) << viewer.err();
    EXPECT_EQ(viewer.out(), "QImage loaded 0 0 \n");
    const std::vector<std::string> reports = TextureReports(viewer.err());
    ASSERT_EQ(reports.size(), 1u) << viewer.err();
    EXPECT_NE(reports[0].find("decoding took more than 4 s of processor time"), std::string::npos) << reports[0];
    EXPECT_EQ(Joined(StrayProcesses(5)), "");
  }
}

using Limits = ProcessTest;

// A user id of this run's own, so that no other run's processes count
// against its process limit.
uid_t OwnUserId() { return static_cast<uid_t>(61000 + getpid() % 4000); }

// Another program of user uid, holding threads threads in all until it is
// destroyed.
class ThreadsOfUser {
 public:
  ThreadsOfUser(uid_t uid, int threads) : threads_(threads) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // Each thread waits for the end of the pipe, which comes when the
      // test closes its end (or ends).
      close(fds[1]);
      if (setgid(uid) != 0 || setuid(uid) != 0) _exit(1);
      static int read_end;
      read_end = fds[0];
      const auto wait = [](void*) -> void* {
        char c;
        while (read(read_end, &c, 1) > 0) {
        }
        return nullptr;
      };
      for (int i = 1; i < threads; ++i) {
        pthread_t t;
        if (pthread_create(&t, nullptr, wait, nullptr) != 0) _exit(1);
      }
      wait(nullptr);
      _exit(0);
    }
    close(fds[0]);
    write_ = fds[1];
  }
  ~ThreadsOfUser() {
    if (write_ >= 0) close(write_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  ThreadsOfUser(const ThreadsOfUser&) = delete;
  ThreadsOfUser& operator=(const ThreadsOfUser&) = delete;

  // Until all its threads run.
  bool Holding() const {
    return pid_ > 0 && WaitFor(
                           [&] {
                             const std::string status = ReadFile("/proc/" + std::to_string(pid_) + "/status");
                             return status.find("\nThreads:\t" + std::to_string(threads_) + "\n") != std::string::npos;
                           },
                           10);
  }

 private:
  int threads_;
  pid_t pid_ = -1;
  int write_ = -1;
};

// The viewer under a process (-u), address-space (-v) or descriptor (-n)
// limit, run as a user without the capabilities that pass over them (root
// ignores -u). Below what it needs it ends at once with status 2, naming
// the limit; else it runs textured and ends on Escape. Left to the
// libraries, at -u 1 to 17 the first frame never comes and neither Escape
// nor SIGTERM ends the viewer; with glibc's and the driver's reservations
// it crashes at -v 1 GB in the GL driver or the toolkit, and aborts at
// 300 MB in QApplication; at -n 4 to 9 SDL gives reasons that name no
// limit, or GLib ends it by SIGTRAP.
//
// At the figures: the viewer's own 7 threads and processes besides its
// first (-u 8 leaves room for exactly those, one less for -u 7), 524288 kB
// (-v) and 32 descriptors (-n). Threads the same user has in other
// programs count against -u as well (a busy desktop): with 8 held
// elsewhere, -u 12 leaves too little.
TEST_F(Limits, TheViewerRunsOrEndsNamingTheLimit) {
  const struct {
    const char* limit;
    bool runs;
    // A picture over 4096 px a side from a reader that cannot scale while
    // reading (a run-length BMP of 6000 x 6000): its scaling waits for
    // good on a pool thread that cannot start, unless one is running.
    bool large = false;
    int held = 0;  // threads of the same user in another process
  } cases[] = {
      {"-u 1", false},
      {"-u 4", false},
      {"-u 7", false},
      {"-u 8", true},
      {"-u 8", true, true},
      {"-u 17", true},
      {"-u 30", true},
      {"-u 30", true, true},
      {"-u 12", false, false, 8},
      {"-v 1048576", true},
      {"-v 524288", true},
      {"-v 524287", false},
      // Below the least, which Debian 13's stack sets: at 400 MB it aborts
      // now and then (the toolkit's plug-in, or std::bad_alloc).
      {"-v 409600", false},
      {"-v 307200", false},
      // With no descriptor free the dynamic loader itself cannot open the
      // libraries (127): at -n 3 here, -n 4 under this test's wrapper.
      {"-n 5", false},
      {"-n 9", false},
      {"-n 31", false},
      {"-n 32", true},
      {"-n 64", true},
  };
  const uid_t uid = OwnUserId();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("ulimit ") + c.limit + (c.large ? ", a 6000 x 6000 BMP" : "") +
                 (c.held ? ", " + std::to_string(c.held) + " threads held" : ""));
    // AddressSanitizer reserves terabytes of address space for its shadow:
    // no address-space limit holds a sanitized build.
    if (kSanitized && c.limit[1] == 'v') continue;
    TempDir dir;
    if (c.large)
      dir.Write("Texture.png", BmpHeaderOnly(6000, 6000, true));
    else
      dir.Copy(SHIPPED_TEXTURE, "Texture.png");
    // A copy of the viewer the other user can reach: a build under root's
    // home (mode 700) is not.
    dir.Copy(TWISTVIEW_BINARY, "twistview");
    ASSERT_EQ(chmod(dir.File("twistview").c_str(), 0755), 0);
    ViewerOptions options;
    options.ready = ViewerOptions::Ready::Started;
    const std::string id = std::to_string(uid);
    options.wrapper = {"setpriv",
                       "--reuid=" + id,
                       "--regid=" + id,
                       "--clear-groups",
                       "--",
                       "bash",
                       "-c",
                       std::string("ulimit ") + c.limit + " && exec \"$@\"",
                       "limited"};
    options.binary = dir.File("twistview");
    // The leak check at exit needs a thread of its own, which a process
    // limit refuses; it is not what this test is about.
    if (const char* asan = std::getenv("ASAN_OPTIONS"); kSanitized && asan != nullptr)
      options.env.push_back({"ASAN_OPTIONS", std::string(asan) + ":detect_leaks=0"});
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    QuietEnv(dir);  // makes the runtime folder, which must be the other user's
    ASSERT_EQ(chown(dir.File("runtime").c_str(), uid, uid), 0);
    std::unique_ptr<ThreadsOfUser> held;
    if (c.held > 0) {
      held = std::make_unique<ThreadsOfUser>(uid, c.held);
      ASSERT_TRUE(held->Holding()) << "the other process of the user did not start its threads";
    }
    Viewer viewer(dir, options);
    if (!c.runs) {
      ASSERT_TRUE(viewer.WaitExit(20)) << "still running";
      EXPECT_EQ(viewer.status(), 2) << viewer.err();
      EXPECT_NE(viewer.err().find(std::string("(ulimit ") + c.limit + ")"), std::string::npos) << viewer.err();
      EXPECT_EQ(viewer.out(), "");
      continue;
    }
    ASSERT_TRUE(viewer.WaitForOutput("QImage loaded", 30)) << viewer.err();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(viewer.Running()) << viewer.err();
    const std::string threads = ReadFile("/proc/" + std::to_string(viewer.pid()) + "/status");
    const size_t at = threads.find("Threads:");
    std::printf("ulimit %s: %s\n", c.limit,
                at == std::string::npos ? "?" : threads.substr(at, threads.find('\n', at) - at).c_str());
    const auto sent = Clock::now();
    ASSERT_TRUE(XDo({"key", "Escape"}));
    ASSERT_TRUE(viewer.WaitExit(20)) << "still running after Escape";
    std::printf("ulimit %s: ended %.3f s after Escape\n", c.limit,
                std::chrono::duration<double>(Clock::now() - sent).count());
    EXPECT_EQ(viewer.status(), 0) << viewer.err();
    EXPECT_EQ(viewer.out(), c.large ? "QImage loaded 6000 6000 \n" : kShippedLine);
    EXPECT_TRUE(TextureReports(viewer.err()).empty()) << viewer.err();
  }
}

std::string SignalParamName(const ::testing::TestParamInfo<int>& info) { return sigabbrev_np(info.param); }

class Signals : public ::testing::TestWithParam<int> {
 protected:
  static void SetUpTestSuite() { AdoptOrphans(); }
};

// SDL's own crash handler shuts SDL down inside the signal handler and now
// and then hangs there for good, full screen, holding keyboard and pointer.
// Each fatal signal must end the process by that signal, every time, and
// the desktop must get its input back; SIGTERM and SIGINT stay SDL's quit
// requests (status 0). Sent by another process, a fatal signal is no
// fault of the viewer's: classic SDL is shut down once (through the loop's
// quit, not in the handler, where it may wait on Xlib's lock);
// sdl12-compat has the default action end it.
TEST_P(Signals, EndTheViewerAndGiveTheInputBack) {
  const int sig = GetParam();
  const bool quitRequest = sig == SIGTERM || sig == SIGINT;
  const bool throughTheLoop = quitRequest || !OnSdl12Compat();
  std::mt19937 random(static_cast<unsigned>(sig));
  for (int run = 0; run < 4; ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    Viewer viewer(Viewer::Texture::Shipped, Observing());
    ASSERT_TRUE(viewer.started()) << viewer.why();
    std::string held;
    // Full screen, the viewer holds the pointer at least: the probe must see that.
    ASSERT_TRUE(WaitFor([&] { return !CanGrabInput(&held); }, 10)) << held;
    // Now and then in a frame, now and then between frames.
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 400));
    const auto sent = Clock::now();
    viewer.Signal(sig);
    ASSERT_TRUE(viewer.WaitExit(20)) << "still running long after " << strsignal(sig);
    const double seconds = std::chrono::duration<double>(Clock::now() - sent).count();
    std::printf("%s: ended after %.3f s\n", strsignal(sig), seconds);
    // A sanitizer build's runtime takes SIGSEGV, SIGBUS and SIGFPE to report
    // them and exits with 1; where the viewer installs no handler of its own
    // (sdl12-compat) that is how such a run ends.
    const bool sanitizerEnds = kSanitized && OnSdl12Compat() && (sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE);
    EXPECT_EQ(viewer.status(), quitRequest ? 0 : sanitizerEnds ? 1 : 128 + sig) << viewer.err();
    EXPECT_EQ(viewer.Observations("sdl quit").size(), throughTheLoop ? 1u : 0u) << viewer.ObservedLog();
    std::string free;
    EXPECT_TRUE(WaitFor([&] { return CanGrabInput(&free); }, 5)) << free;
    EXPECT_EQ(Joined(StrayProcesses(5)), "");
  }
}

// Whether pid ignores sig, from /proc.
bool Ignores(pid_t pid, int sig) {
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("SigIgn:");
  return at != std::string::npos && (std::stoull(status.substr(at + 7), nullptr, 16) >> (sig - 1) & 1) != 0;
}

// SIGTERM 0.06 s after start would end the viewer by the signal (status
// 143) before SDL's handler, which makes it a quit request, is in place.
// From the moment the process set-up is under way (it
// ignores SIGPIPE; the dynamic loader's few milliseconds before are no
// code of the viewer's), each quit request, at once or later in the
// start-up, ends the viewer with status 0.
TEST(QuitRequestsAtStartUp, EndTheViewerWithStatus0) {
  const struct {
    int sig;
    int delayMs;  // after SIGPIPE is ignored
  } cases[] = {{SIGTERM, 0}, {SIGTERM, 30}, {SIGTERM, 150}, {SIGINT, 0}, {SIGINT, 30}, {SIGINT, 150}};
  AdoptOrphans();
  for (const auto& c : cases) {
    for (int run = 0; run < 3; ++run) {
      SCOPED_TRACE(std::string(strsignal(c.sig)) + " " + std::to_string(c.delayMs) + " ms into the set-up, run " +
                   std::to_string(run + 1));
      TempDir dir;
      dir.Copy(SHIPPED_TEXTURE, "Texture.png");
      ViewerOptions options;
      options.ready = ViewerOptions::Ready::Started;
      Viewer viewer(dir, options);
      const auto underWay = Clock::now() + std::chrono::seconds(10);
      while (!Ignores(viewer.pid(), SIGPIPE) && viewer.Running() && Clock::now() < underWay) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(c.delayMs));
      viewer.Signal(c.sig);
      ASSERT_TRUE(viewer.WaitExit(20)) << "still running long after " << strsignal(c.sig);
      EXPECT_EQ(viewer.status(), 0) << viewer.err();
      EXPECT_EQ(Joined(StrayProcesses(5)), "");
    }
  }
}

// A fatal signal that comes while the box is up: the loop, blocked in the
// box, never gets to quit; the process must end all the same. (That a quit
// request waits for the box is Desktop.CloseRequestWhileTheBoxIsUp..., in
// every cell.)
using SignalsWhileTheBoxIsUp = Signals;

TEST_P(SignalsWhileTheBoxIsUp, EndTheViewer) {
  const int sig = GetParam();
  ViewerOptions options;
  TempDir dir;
  dir.Copy(SHIPPED_TEXTURE, "Texture.png");
  Viewer viewer(dir, options);
  ASSERT_TRUE(viewer.started()) << viewer.why();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(XDo({"key", "space"}));
  ASSERT_NE(FindWindow("asdfads", 10), 0u) << "no box";
  viewer.Signal(sig);
  ASSERT_TRUE(viewer.WaitExit(20)) << "still running long after " << strsignal(sig);
  EXPECT_EQ(viewer.status(), 128 + sig) << viewer.err();
  std::string free;
  EXPECT_TRUE(WaitFor([&] { return CanGrabInput(&free); }, 5)) << free;
  EXPECT_EQ(Joined(StrayProcesses(5)), "");
}

INSTANTIATE_TEST_SUITE_P(Each, Signals,
                         ::testing::Values(SIGQUIT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTERM, SIGINT),
                         SignalParamName);

INSTANTIATE_TEST_SUITE_P(Fatal, SignalsWhileTheBoxIsUp, ::testing::Values(SIGQUIT), SignalParamName);

struct Fault {
  const char* kind;  // as fault_inject takes it
  int sig;
};
const Fault kFaults[] = {{"segv", SIGSEGV}, {"bus", SIGBUS}, {"fpe", SIGFPE}, {"ill", SIGILL}, {"abrt", SIGABRT}};

class RealFaults : public ::testing::TestWithParam<std::tuple<Fault, bool>> {
 protected:
  static void SetUpTestSuite() { AdoptOrphans(); }
};

// The viewer's own main thread faults in the middle of its run, in its
// own code or inside an X request waiting for its reply (where shutting SDL
// down from the handler waits for good): the process ends by that signal
// all the same and the input comes back.
TEST_P(RealFaults, EndTheViewerByTheirSignalAndGiveTheInputBack) {
  const Fault fault = std::get<0>(GetParam());
  ViewerOptions options;
  options.env = {Preload(FAULT_INJECT), {"FAULT", fault.kind}, {"FAULT_IN_XLIB", std::get<1>(GetParam()) ? "1" : "0"}};
  TempDir dir;
  dir.Copy(SHIPPED_TEXTURE, "Texture.png");
  Viewer viewer(dir, options);
  ASSERT_TRUE(viewer.started()) << viewer.why();
  ASSERT_TRUE(viewer.WaitExit(20)) << "still running long after the fault";
  const bool sanitizerEnds =
      kSanitized && OnSdl12Compat() && (fault.sig == SIGSEGV || fault.sig == SIGBUS || fault.sig == SIGFPE);
  EXPECT_EQ(viewer.status(), sanitizerEnds ? 1 : 128 + fault.sig) << viewer.err();
  std::string free;
  EXPECT_TRUE(WaitFor([&] { return CanGrabInput(&free); }, 5)) << free;
  EXPECT_EQ(Joined(StrayProcesses(5)), "");
}

INSTANTIATE_TEST_SUITE_P(Each, RealFaults, ::testing::Combine(::testing::ValuesIn(kFaults), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<Fault, bool>>& info) {
                           return std::string(std::get<0>(info.param).kind) +
                                  (std::get<1>(info.param) ? "_InsideXlib" : "");
                         });

}  // namespace
