#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

// How long the window system has to answer the opening of the viewer's
// window: SDL's start of video, then the full-screen mode.
constexpr int kOpenSeconds = 10;
// A process still at work past kOpenSeconds (at least kOpenWorkingShare
// seconds of processor time a second) is waited for up to this.
constexpr int kOpenSecondsWorking = 300;
constexpr double kOpenWorkingShare = 0.1;

// Bounds the opening of the window, from a thread of its own for as long
// as the object lives. A window system that never answers leaves SDL
// waiting for good: SDL 2.32's Wayland driver under kwin 6.3 waits in poll
// inside SDL_SetVideoMode for a configure that never comes, and a quit
// request then only sets a flag no one reads. Past kOpenSeconds, once the
// process is no longer at work (a process that waits on the window system
// uses no processor; one under valgrind does, for minutes), the watch
// writes "<stage>: the window system did not answer within 10 s (SDL video
// driver "<name>")" ("SDL video driver not yet chosen" while SDL is still
// trying its drivers) and ends the process with the stage's status; a quit
// request (quitRequested, when given) ends it with status 0 at once.
//
// Where no thread can be started (a process limit), there is no watch.
class OpenWatch {
 public:
  explicit OpenWatch(bool (*quitRequested)());
  ~OpenWatch();
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  // What is being waited for now: the start of video ("Unable to initialize
  // SDL", status 1) or the mode ("Unable to create OpenGL screen", 2).
  void Stage(const char* prefix, int status);

 private:
  void Run();

  bool (*quitRequested_)();
  std::atomic<const char*> prefix_{"Unable to initialize SDL"};
  std::atomic<int> status_{1};
  std::mutex mutex_;
  std::condition_variable done_;
  bool over_ = false;
  std::thread thread_;
};
