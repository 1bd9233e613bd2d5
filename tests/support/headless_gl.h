#pragma once

#include <string>

// A compatibility-profile GL context on Mesa's surfaceless EGL platform,
// current on this thread for the object's lifetime: real GL, no display.
class HeadlessGL {
 public:
  HeadlessGL(int width, int height);
  ~HeadlessGL();
  HeadlessGL(const HeadlessGL&) = delete;
  HeadlessGL& operator=(const HeadlessGL&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  void* display_ = nullptr;
  void* surface_ = nullptr;
  void* context_ = nullptr;
  std::string error_;
};
