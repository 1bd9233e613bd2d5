#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "process.h"
#include "temp_dir.h"

// A running twistview in a folder of its own.
class Viewer {
 public:
  enum class Texture { Shipped, None };

  // Starts the viewer and waits for its size line; retries a start that
  // failed only because this machine's X connection flaked.
  // prefix goes before the viewer on its command line (a tracer, say).
  explicit Viewer(Texture texture = Texture::Shipped,
                  std::vector<std::pair<std::string, std::string>> env = {},
                  std::vector<std::string> prefix = {});
  // For callers that prepare the folder themselves.
  Viewer(std::unique_ptr<TempDir> dir, std::vector<std::pair<std::string, std::string>> env);

  bool started() const { return started_; }
  ChildProcess& process() { return *process_; }
  const TempDir& dir() const { return *dir_; }

  // Waits until the viewer has ended, sending nothing.
  bool WaitExit(double seconds) { return process_->WaitExit(seconds); }
  int status() const { return process_->status(); }
  bool Running() { return process_->Running(); }

 private:
  void Start(std::vector<std::pair<std::string, std::string>> env, std::vector<std::string> prefix = {});

  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<ChildProcess> process_;
  bool started_ = false;
};

// Environment that keeps Qt's runtime-folder warning out of stderr.
std::vector<std::pair<std::string, std::string>> QuietEnv(const TempDir& dir);

// Share of the screen's pixels that are not black.
double LitShare(const std::string& rgb);
// Share of the pixels that differ between two screens.
double ChangedShare(const std::string& a, const std::string& b);
// The visible window whose title is exactly title; 0 if none within seconds.
unsigned long FindWindow(const std::string& title, double seconds);
bool WindowGone(const std::string& title, double seconds);
