#include "open_watch.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "SDL.h"

OpenWatch::OpenWatch(bool (*quitRequested)()) : quitRequested_(quitRequested) {
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    // No thread to spare: the opening goes unwatched (no bound, and no quit
    // while it waits).
  }
}

OpenWatch::~OpenWatch() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    over_ = true;
  }
  done_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void OpenWatch::Stage(const char* prefix, int status) {
  status_ = status;
  prefix_ = prefix;
}

namespace {
// The processor time the whole process has had, in seconds.
double ProcessSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}
}  // namespace

void OpenWatch::Run() {
  using Clock = std::chrono::steady_clock;
  auto end = Clock::now() + std::chrono::seconds(kOpenSeconds);
  const auto last = Clock::now() + std::chrono::seconds(kOpenSecondsWorking);
  double used = ProcessSeconds();
  std::unique_lock<std::mutex> lock(mutex_);
  while (!over_) {
    // A tenth of a second between looks: a quit request waits no longer.
    const auto next = std::min(end, Clock::now() + std::chrono::milliseconds(100));
    if (done_.wait_until(lock, next, [this] { return over_; })) return;
    if (quitRequested_ != nullptr && quitRequested_()) _exit(0);
    if (Clock::now() < end) continue;
    // A process that waits on a window system that does not answer uses
    // no processor; one still at work opening the window (under valgrind,
    // the GL driver compiling its shaders on a busy machine) is given
    // another second, up to kOpenSecondsWorking.
    const double now = ProcessSeconds();
    const bool working = now - used >= kOpenWorkingShare;
    used = now;
    if (working && Clock::now() < last) {
      end = std::min(last, Clock::now() + std::chrono::seconds(1));
      continue;
    }
    // The driver SDL took, once video has started; before, the one asked
    // for. SDL is not called while its start may still be under way.
    char driver[64] = "";
    if (status_ == 2) SDL_VideoDriverName(driver, sizeof driver);
    if (driver[0] == '\0') {
      const char* asked = std::getenv("SDL_VIDEODRIVER");
      if (asked != nullptr) std::snprintf(driver, sizeof driver, "%s", asked);
    }
    char which[96] = "SDL video driver not yet chosen";
    if (driver[0] != '\0') std::snprintf(which, sizeof which, "SDL video driver \"%s\"", driver);
    std::fprintf(stderr, "%s: the window system did not answer within %d s (%s)\n", prefix_.load(), kOpenSeconds,
                 which);
    std::fflush(stderr);
    _exit(status_);
  }
}
